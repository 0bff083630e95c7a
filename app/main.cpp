/*
 * flintor: start-up, store root, and the fixed order of the commands.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "ApplicationParameters.h"
#include "CLI_Display.h"
#include "FlintorApplication.h"
#include "Log.h"
#include "Recovery.h"
#include "Usage.h"
#include "aDirectory.h"
#include "aError.h"

namespace {

const char kNoticeLine[] = "Tessal device firmware maintenance for Linux. Use -h for full usage.";
/* -N and a recovery name no port: both talk to a boot-loader on one. */
const char kNoPort[] = "Must specify the serial port used for connecting";

// sRun prints this before any usage text or command output of its own, including on the
// parse-failure path.
void sBanner(FlintorDisplayInterface& display)
{
    display.print(0, "%s (%s)", FLINTOR_PROGRAM_NAME, FLINTOR_VERSION_TEXT);
}

/* The store root: the -i directory, else ~/.quenlor, then "flintor".  0 on
 * success, else the exit code. */
int sResolveStoreRoot(FlintorDisplayInterface& display, const ApplicationParameters& params,
                      std::string* root)
{
    // base receives the home directory, joined the parent of the root and path the root itself,
    // each bounded by PATH_MAX.
    char base[PATH_MAX];
    char joined[PATH_MAX];
    char path[PATH_MAX];
    if (params.storeDirectory.empty()) {
        aErr err = aDirectory_GetHomeDirectory(base, sizeof base);
        if (err != aErrNone) {
            Log_Debug(DEBUG_APP, "Flintor: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            display.print(1, "Could not find the home directory (%s); set HOME or give -i",
                          aError_GetErrorDescription(err));
            return 1;
        }
        if (aDirectory_JoinPath(joined, sizeof joined, base, ".quenlor") != aErrNone) {
            display.print(1, "Could not find flintor directory at %s/.quenlor", base);
            return 1;
        }
    } else if (params.storeDirectory.size() >= sizeof joined) {
        display.print(1, "Could not find flintor directory at %s",
                      params.storeDirectory.c_str());
        return 1;
    } else {
        snprintf(joined, sizeof joined, "%s", params.storeDirectory.c_str());
    }
    if (aDirectory_JoinPath(path, sizeof path, joined, "flintor") != aErrNone) {
        display.print(1, "Could not find flintor directory at %s/flintor", joined);
        return 1;
    }
    // A root that exists as a regular file (or anything but a directory)
    // is as unusable as one that cannot be made.
    if (aDirectory_Ensure(path, 0755) != aErrNone || !aDirectory_Exists(path)) {
        display.print(1, "Could not find flintor directory at %s", path);
        return 1;
    }
    *root = path;
    return 0;
}

// Parses the arguments, prints the banner, and shows usage when help is asked for or no command
// flag is set; the store root is resolved only after that. Fingerprint and get run first and only
// record status unless they stop the run. Discover, update, build list, local list and JWT are
// then tested in that order, and the first one set returns its own code, so at most one of them
// runs.
int sRun(int argc, char** argv, ApplicationParameters& params, CLI_Display& display)
{
    if (Parse_Arguments(&display, argc, argv, &params) != 0) {
        sBanner(display);
        display.print(0, "%s", kNoticeLine);
        Print_ShortUsage();
        return 1;
    }
    sBanner(display);
    // Help wins over any command flag given with it, and the run then ends with 0.
    if ((params.flags & FLAG_HELP) != 0 || (params.flags & FLAG_ANY_COMMAND) == 0) {
        display.print(0, "%s", kNoticeLine);
        Print_Usage(params.extendedUsage != 0, params.helpRequested != 0);
        return 0;
    }

    std::string root;
    int rc = sResolveStoreRoot(display, params, &root);
    if (rc != 0)
        return rc;
    FlintorApplication app(params.serverUrl.c_str(), root.c_str(), &display);

    int status = 0;
    // Fingerprinting needs a serial port; a missing one ends the run before any later command.
    if (params.flags & FLAG_FINGERPRINT) {
        if (params.serialPort.empty()) {
            display.print(1, "%s", kNoPort);
            return 1;
        }
        uint32_t fingerprint[4] = {0, 0, 0, 0};
        if (app.Get_Fingerprint(fingerprint, params.serialPort, kRecoverySerial,
                                params.firmwareFile, params.baudRate, true)) {
            display.print(0, "[ %08X %08X %08X %08X ]", fingerprint[0], fingerprint[1],
                          fingerprint[2], fingerprint[3]);
            status = 0;
        } else {
            display.print(1, "Got no response from chip");
            status = 1;
        }
    }
    // A zero serial number ends the run before anything is fetched.
    if (params.flags & FLAG_GET) {
        if (params.serialNumber == 0) {
            display.print(1, "-G must specify a specific device via -d");
            display.print(1, "--help for usage information");
            return 1;
        }
        display.print(0, "Retrieving firmware for device with serial number %08X",
                      params.serialNumber);
        if (params.build.empty()) {
            display.print(0, "No build specified");
            display.print(0, "Using Latest build");
        } else {
            display.print(0, "Retrieving firmware build %s", params.build.c_str());
        }
        // A return of 0 is taken as failure; any other value is the number of the build just
        // stored.
        uint32_t build = app.Download_Firmware(params.serialNumber, params.build,
                                               params.override_ != 0, false);
        if (build != 0) {
            // A following -U installs exactly the build just stored.
            params.build = std::to_string(build);
            status = 0;
        } else {
            status = 1;
            // -G -U asks for the build just downloaded: without it, the
            // update would install another build and end as a success.
            if (params.flags & FLAG_UPDATE) {
                display.print(1, "The download failed: the device is not updated");
                return 1;
            }
        }
    }

    // Discover returns 0 after printing its list, so no later command runs alongside it.
    if (params.flags & FLAG_DISCOVER) {
        // 0 stands for no transport chosen, and a recover transport counts as none. With a router
        // serial the 0 is passed on as it is, while direct discovery below falls back to USB.
        linkType transport = 0;
        if (params.transportGiven && params.transport != TRANSPORT_RECOVER)
            transport = params.transport;
        if (params.routerSerialNumber != 0) {
            display.print(0, "Searching for Tessal Network devices connected to %08X",
                          params.routerSerialNumber);
            FlintorApplication::Print_Devices(
                &display, app.Discover_Network(params.routerSerialNumber, transport), transport);
        } else {
            display.print(0, "Searching for Tessal devices");
            if (transport == 0)
                transport = linkTypeUSB;
            FlintorApplication::Print_Devices(&display, app.Discover_Devices(transport), transport);
        }
        return 0;
    }
    if (params.flags & FLAG_UPDATE) {
        app.m_useUEIData = params.useUEIData;
        // strtoul in base 10 turns an empty or non-numeric build into 0. After a successful get,
        // build holds the number just downloaded.
        uint32_t build = params.build.empty() ? 0 : (uint32_t)strtoul(params.build.c_str(), nullptr, 10);
        // Recovery over a serial port needs that port; without it nothing is attempted.
        if (params.transport == TRANSPORT_RECOVER && params.serialPort.empty()) {
            display.print(1, "%s", kNoPort);
            return 1;
        }
        // Recovery does not require a serial number; the one given, possibly 0, is passed through
        // with the port, baud rate and firmware file.
        if (params.transport == TRANSPORT_RECOVER)
            return app.Recover_Firmware(params.serialPort, build, params.baudRate,
                                        params.serialNumber, params.firmwareFile)
                       ? 0
                       : 1;
        // Every other update must name the device by serial number.
        if (params.serialNumber == 0) {
            display.print(1, "Must specify the specific device to be updated");
            return 1;
        }
        return app.Update_Firmware(params.serialNumber, build, params.firmwareFile, 0,
                                   params.routerSerialNumber, params.override_ != 0)
                   ? 0
                   : 1;
    }
    // The build list, local list and JWT commands each require a serial number, and each falls
    // through to the next test only when its own flag is clear.
    if (params.flags & FLAG_BUILDS) {
        if (params.serialNumber == 0) {
            display.print(1, "Error must supply a serial number for the List Builds command");
            Print_ShortUsage();
            return 1;
        }
        FlintorApplication::Print_BuildList(&display, app.Get_BuildList(params.serialNumber),
                                            params.serialNumber);
        return 0;
    }
    if (params.flags & FLAG_LOCAL) {
        if (params.serialNumber == 0) {
            display.print(1, "Error must supply a serial number for the List Local Builds command");
            Print_ShortUsage();
            return 1;
        }
        FlintorApplication::Print_BuildList(&display, app.Get_BuildListLocal(params.serialNumber),
                                            params.serialNumber);
        return 0;
    }
    if (params.flags & FLAG_JWT) {
        if (params.serialNumber == 0) {
            display.print(1, "Error must supply a serial number for the Get JWT command");
            Print_ShortUsage();
            return 1;
        }
        FlintorApplication::Print_Message(&display, app.Get_DeviceJWT(params.serialNumber));
        return 0;
    }
    // Reached only when none of the later commands is set. status then holds the result of
    // whichever of fingerprint and get ran last, or 0 if neither ran.
    return status;
}

}  // namespace

// curl's global setup and cleanup bracket sRun, which reports every outcome through its return
// value, so cleanup runs on each path.
int main(int argc, char** argv)
{
    ApplicationParameters params;
    CLI_Display display;
    Log_SetFile(stderr);
    // libcurl's global state is set up once, before any thread runs.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = sRun(argc, argv, params, display);
    params.clearTexts();
    curl_global_cleanup();
    return rc;
}
