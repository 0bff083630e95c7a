/*
 * -G: fetch one firmware build from the update server into the store.
 */
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "BirdFile.h"
#include "FlintorApplication.h"
#include "FlintorStore.h"
#include "Log.h"
#include "ServerComm.h"

namespace {

/* Handed to the worker thread, which owns it. */
struct DownloadTask {
    // The caller that waits on the future owns the application, the promise and out, and they must
    // outlive the worker thread.
    FlintorApplication* application;
    std::promise<bool>* promise;
    uint32_t serial;
    std::string firmwareTag;
    std::string build;
    // The worker writes the server's Base64 reply here.
    std::string* out;
    // Holds 0 or 1 and is passed to GetBuild as a bool.
    uint8_t noCalibration;
};

// Runs GetBuild on the worker thread. A std::exception counts as a failed download, so the promise
// still gets a value and the waiting loop ends.
void Download_Thread(std::unique_ptr<DownloadTask> task)
{
    bool result = false;
    try {
        result = ServerCommClass::GetBuild(task->serial, task->firmwareTag.c_str(),
                                           task->build.c_str(), task->out,
                                           task->application->serverUrl().c_str(),
                                           task->noCalibration != 0);
    } catch (const std::exception& e) {
        Log_Debug(DEBUG_APP, "Download_Thread: %s\n", e.what());
        result = false;
    }
    // The value is set once, and it wakes the caller's wait_for loop.
    task->promise->set_value(result);
}

} // namespace

// Returns true only when the server's list for serial has a key that parses to build. Keys that do
// not parse are logged and skipped. If fetching the list fails, it returns false, and problem
// holds whatever GetBuildList put there.
bool FlintorApplication::Validate_Build(uint32_t serial, uint32_t build, const char* serverUrl,
                                        std::string* problem)
{
    std::map<std::string, std::string> builds;
    if (!ServerCommClass::GetBuildList(serial, &builds, serverUrl, problem))
        return false;
    for (const auto& kv : builds) {
        uint32_t value = 0;
        if (!parseBuildNumber(kv.first, &value)) {
            Log_Debug(DEBUG_Flintor, "Error: Could not convert %s to int.\n", kv.first.c_str());
            continue;
        }
        if (value == build)
            return true;
    }
    return false;
}

// Returns the stored build number, or 0 when it stops early. It checks the input, pings the server
// and locks the device's store directory. It then queries the latest build and firmware tag and
// validates the build unless override is set. Next it downloads on a worker thread while a spinner
// runs, decodes the Base64 reply, checks it as a BIRD file, writes it, and records the download in
// the device attributes.
uint32_t FlintorApplication::Download_Firmware(uint32_t serial, std::string build, bool override,
                                               bool noCalibration)
{
    FlintorDisplayInterface* display = m_display;
    const char* url = m_serverUrl.c_str();

    uint32_t buildNumber = 0;
    // An empty build means the latest the server offers, while a non-empty one must parse as a
    // number.
    if (!build.empty() && !parseBuildNumber(build, &buildNumber)) {
        display->print(1, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    if (serial == 0) {
        display->print(1, "Serial Number must be non-zero");
        return 0;
    }
    if (!ServerCommClass::ping(url)) {
        display->print(1, "Server request failed for %s", redactUrl(m_serverUrl).c_str());
        return 0;
    }

    std::unique_ptr<FlintorStore> store = Create_Store(display, m_workDirectory, "Download_Firmware");
    if (!store)
        return 0;

    /* Another run must not change this device's directory meanwhile. */
    std::string lockProblem;
    // lock lives until the function returns.
    StoreLock lock = store->lockDevice(serial, display, &lockProblem);
    if (!lock.held()) {
        display->print(1, "Could not lock the store for device %08X: %s", serial,
                       lockProblem.c_str());
        return 0;
    }

    /* A new device's directory is made only once there is a file to put in
     * it, so a download that fails or is interrupted leaves none behind; one
     * made here is taken away again when the write fails. */
    StoreItem item;
    bool known = store->FindDevice(serial, &item);
    bool madeDirectory = false;
    if (!known) {
        Log_Debug(DEBUG_APP, "Could not find device in our update history.\n");
    } else if (!item.attributes.readable()) {
        display->print(1, "Cannot use %s: %s", item.attributes.fileName().c_str(),
                       item.attributes.problem().c_str());
        return 0;
    }
    // The exits that call fail() remove the directory made by this call. While madeDirectory is
    // false, fail() only returns 0.
    auto fail = [&]() -> uint32_t {
        if (madeDirectory)
            store->removeEmptyDevice(item);
        return 0;
    };

    std::string latest, firmwareTag;
    // The firmwareTag from this query is used for the download even when the user named the build.
    if (!ServerCommClass::QueryBuild(serial, &latest, &firmwareTag, url)) {
        display->print(1, "No build information for device");
        return fail();
    }
    // With no build given, the server's latest is used, so "1234" gives 1234. A latest that cannot
    // be parsed ends as 0 and stops here.
    if (buildNumber == 0) {
        if (!parseBuildNumber(latest, &buildNumber)) {
            Log_Debug(DEBUG_Flintor, "Error: Could not convert %s to int.\n", latest.c_str());
            buildNumber = 0;
        }
        if (buildNumber == 0) {
            /* 0 is no build: asking the server for it cannot succeed. */
            display->print(1, "No build information for device");
            return fail();
        }
    }

    display->print(0, "Retrieving build %u", buildNumber);
    if (!override) {
        display->print(0, "Validating build %u with server", buildNumber);
        std::string problem;
        if (!Validate_Build(serial, buildNumber, url, &problem)) {
            if (problem.empty())
                display->print(1, "No valid build %u", buildNumber);
            else
                display->print(1, "No valid build %u: %s", buildNumber, problem.c_str());
            return fail();
        }
        display->print(0, "Build %u is valid", buildNumber);
    } else {
        display->print(0, "Override specified, skipping validation of build %u", buildNumber);
    }

    // build is rewritten from the number, so the request and the file name use its plain decimal
    // form.
    build = std::to_string(buildNumber);
    std::string out;
    std::promise<bool> promise;
    std::future<bool> future = promise.get_future();
    // The task holds promise and out by address. Both stay valid because the worker is joined
    // before they leave scope, and no return comes between thread start and join.
    std::unique_ptr<DownloadTask> task(new DownloadTask{
        this, &promise, serial, firmwareTag, build, &out, (uint8_t)(noCalibration ? 1 : 0)});
    std::thread worker(Download_Thread, std::move(task));

    display->spinner(true, "Downloading");
    // The spinner is refreshed every 100 ms until the worker sets the promise.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        display->spinner(true, "Downloading");
    display->spinner(false, "Downloading");

    bool ok = future.get();
    worker.join();
    if (!ok)
        display->print(1, "Download failed");
    // An empty reply counts as a failure even when GetBuild reported success.
    if (!ok || out.empty()) {
        display->print(1, "Failed to retrieve a valid BIRD file");
        return fail();
    }

    std::string fileName = build + ".bird";
    uint32_t length = 0;
    // base64Decode takes a 32-bit length, so a longer reply is refused rather than cut.
    if (out.size() > UINT32_MAX) {
        display->print(1, "Failed to retrieve a valid BIRD file: the reply is too large");
        return fail();
    }
    // The decoded buffer is released with free when bytes leaves scope. A null result means the
    // reply was not valid Base64.
    std::unique_ptr<uint8_t, decltype(&free)> bytes(
        base64Decode(out.data(), (uint32_t)out.size(), &length), &free);
    if (!bytes) {
        display->print(1, "Failed to retrieve a valid BIRD file: the reply is not valid Base64");
        return fail();
    }

    // The content is checked before a new device's directory is made.
    if (!BirdFile::checkBytes(bytes.get(), length)) {
        display->print(1, "Failed to retrieve a valid BIRD file: build %u is not a BIRD file",
                       buildNumber);
        return 0;
    }
    if (!known) {
        try {
            item = store->deviceDirectory(serial);
            madeDirectory = true;
        } catch (const std::runtime_error& e) {
            Log_Debug(DEBUG_APP, "%s\n", e.what());
            display->print(1, "Could not create directory for storing BIRD file");
            return 0;
        }
    }

    // The timestamp is taken before the write, so it records when storing began.
    std::string when = Attributes::timeText();
    std::string target = pathJoin(item.fullPath().c_str(), fileName.c_str(), nullptr);
    // aErrMedia means the file was written but may not be on disk yet. That case falls through, so
    // the download is still recorded.
    aErr err = store->writeBird(item, fileName.c_str(), bytes.get(), length);
    if (err == aErrMedia) {
        /* In place, so it is recorded; the user learns it may not last a crash. */
        display->print(1, "Stored %s, but it may not be safely on disk yet: %s", target.c_str(),
                       store->lastError().c_str());
    } else if (err != aErrNone) {
        display->print(1, "Failed to write file %s: %s", target.c_str(),
                       store->lastError().c_str());
        return fail();
    }

    item.attributes.set("LATEST_DOWNLOAD", fileName);
    item.attributes.set("LAST_DOWNLOAD_DATE", when);
    // As with the file, aErrMedia from save is only a warning, and the build number is still
    // returned.
    err = item.attributes.save(nullptr);
    if (err == aErrMedia) {
        display->print(1, "Recorded the download in %s, but it %s", item.attributes.fileName().c_str(),
                       item.attributes.problem().c_str());
    } else if (err != aErrNone) {
        display->print(1, "Failed to record the download in %s: %s",
                       item.attributes.fileName().c_str(), item.attributes.problem().c_str());
        return 0;
    }
    return buildNumber;
}
