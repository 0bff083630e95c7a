#include "ApplicationParameters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "OptionParser.h"
#include "ServerComm.h"
#include "Usage.h"

namespace {

const char kOverrideSwitch[] = "-OVERRIDE";

const OptionRow kOptionTable[] = {
    {kOptionCommand, "-B", kArgumentNone},
    {kOptionCommand, "-L", kArgumentNone},
    {kOptionCommand, "-D", kArgumentNone},
    {kOptionCommand, "-G", kArgumentNone},
    {kOptionCommand, "-I", kArgumentNone},
    {kOptionCommand, "-U", kArgumentNone},
    {kOptionCommand, kOverrideSwitch, kArgumentNone},
    {kOptionCommand, "-N", kArgumentNone},
    {kOptionCommand, "-Y", kArgumentNone},
    {kOptionCommand, "-C", kArgumentNone},
    {kOptionCommand, "-J", kArgumentNone},
    {kOptionHelp, "-h", kArgumentNone},
    {kOptionHelp, "-H", kArgumentNone},
    {kOptionValue, "-n", kArgumentNone},
    {kOptionValue, "-X", kArgumentRequired},
    {kOptionValue, "-Z", kArgumentRequired},
    {kOptionValue, "-m", kArgumentRequired},
    {kOptionValue, "-i", kArgumentRequired},
    {kOptionValue, "-b", kArgumentRequired},
    {kOptionValue, "-d", kArgumentRequired},
    {kOptionValue, "-t", kArgumentRequired},
    {kOptionValue, "-f", kArgumentRequired},
    {kOptionValue, "-r", kArgumentRequired},
    {kOptionValue, "-s", kArgumentRequired},
    {kOptionValue, "-o", kArgumentRequired},
    {kOptionValue, "-e", kArgumentNone},
    {kOptionValue, "-l", kArgumentRequired},
    {kOptionValue, "-k", kArgumentRequired},
    {kOptionValue, "-u", kArgumentRequired},
    {kOptionHelp, "--help", kArgumentNone},
    {-1, nullptr, kArgumentNone},
};

/* A command-line element as it may be echoed.  Only URLs carry a password:
 * a "scheme://" URL anywhere in the element has its user information
 * hidden; paths and other values are shown as typed, "@" and all.  A switch
 * that only a slip keeps from being -u ("-uhttp://...", "-url=...",
 * "--u=...") holds a server URL, with or without a scheme, after its "="
 * or else right after its "u". */
std::string sShownElement(const std::string& element)
{
    size_t dashes = element.find_first_not_of('-');
    if (dashes != 0 && dashes != std::string::npos && element[dashes] == 'u') {
        size_t equals = element.find('=');
        size_t value = equals != std::string::npos ? equals + 1 : dashes + 1;
        return redactUrl(element.substr(0, value) + redactUrl(element.substr(value)),
                         UrlText::Embedded);
    }
    return redactUrl(element, UrlText::Embedded);
}

/* The part of an element from `from` on, as the whole element shows it: a
 * URL whose scheme stands before `from` ("0x1F584://user:pw@h" after its
 * number) still loses its password. */
std::string sShownTail(const std::string& element, size_t from)
{
    const std::string shown = sShownElement(element);
    if (from <= element.size() && shown.compare(0, from, element, 0, from) == 0)
        return shown.substr(from);
    return "***";
}

/* Converts the whole text in `base`.  False for an empty text, a character
 * that is not a digit of the base, or a value beyond 32 bits. */
bool sParseWhole(const char* text, const char* digits, int base, uint32_t* value)
{
    if (text[0] == '\0' || strspn(text, digits) != strlen(text))
        return false;
    uint64_t result = 0;
    for (const char* p = text; *p; ++p) {
        int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p | 0x20) - 'a' + 10;
        result = result * (uint64_t)base + (uint64_t)d;
        if (result > 0xFFFFFFFFull)
            return false;
    }
    *value = (uint32_t)result;
    return true;
}

uint32_t sParseSaturating(const char* text, char** rest, const char* digits, int base)
{
    if (strspn(text, digits) != strlen(text))
        return 0;
    uint64_t result = 0;
    for (const char* p = text; *p; ++p) {
        int d = (*p >= '0' && *p <= '9') ? *p - '0' : (*p | 0x20) - 'a' + 10;
        result = result * (uint64_t)base + (uint64_t)d;
        if (result > 0xFFFFFFFFull)
            result = 0xFFFFFFFFull + 1;  // keep saturated
    }
    if (rest != nullptr)
        *rest = const_cast<char*>(text + strlen(text));
    return result > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)result;
}

const char kHexDigits[] = "0123456789ABCDEFabcdef";
const char kDecDigits[] = "0123456789";

/* -d and -r: an optional 0x prefix, then a non-zero 32-bit hex number. */
bool sParseSerial(FlintorDisplayInterface* display, const std::string& argument,
                  const char* discardLine, const char* invalidFormat, uint32_t* out)
{
    const char* text = argument.c_str();
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log_Debug(DEBUG_Flintor, "%s", discardLine);
        text += 2;
    }
    uint32_t value = 0;
    if (!sParseWhole(text, kHexDigits, 16, &value) || value == 0) {
        display->print(1, invalidFormat, sShownTail(argument, text - argument.c_str()).c_str());
        return false;
    }
    *out = value;
    return true;
}

void sParseDebugMask(FlintorDisplayInterface* display, const std::string& argument,
                     ApplicationParameters* params)
{
    params->extendedUsage = 1;
    const char* text = argument.c_str();
    int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, base);
    if (errno == ERANGE || value > 0xFFFFFFFFull)
        value = 0xFFFFFFFFull;
    if (end != nullptr && *end != '\0') {
        display->print(1, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X",
                       sShownTail(argument, end - text).c_str());
        return;
    }
    params->debugMask = (uint32_t)value;
    Log_SetMask(params->debugMask);
}

void sReportParserError(FlintorDisplayInterface* display, const OptionParser& parser)
{
    // However a switch was mistyped ("-url=...", "-uhttp://..."), a URL in
    // it is never echoed with its password.
    const std::string shown = sShownElement(parser.option());
    const char* element = shown.c_str();
    switch (parser.error()) {
    case kOptionErrorAmbiguous:
        display->print(1, "Ambiguous option: [%s]", element);
        break;
    case kOptionErrorMissingArgument:
        display->print(1, "Missing argument for option: [%s]", element);
        break;
    case kOptionErrorUnexpectedArgument:
        display->print(1, "Option does not take an argument: [%s]", element);
        break;
    default:
        display->print(1, "Unknown option: [%s]", element);
        break;
    }
}

}  // namespace

void ApplicationParameters::clearTexts()
{
    serialPort.clear();
    firmwareFile.clear();
    historyMessage.clear();
    build.clear();
    serverUrl.clear();
    storeDirectory.clear();
    programName.clear();
    logFileName.clear();
}

uint32_t Parse_HexNumber(const char* text, char** rest)
{
    return sParseSaturating(text, rest, kHexDigits, 16);
}

uint32_t Parse_DecNumber(const char* text, char** rest)
{
    return sParseSaturating(text, rest, kDecDigits, 10);
}

int Parse_Arguments(FlintorDisplayInterface* display, int argc, char** argv,
                    ApplicationParameters* params)
{
    *params = ApplicationParameters();
    params->transport = TRANSPORT_USB;
    params->baudRate = 115200;
    params->serverUrl = FLINTOR_DEFAULT_SERVER_URL;
    params->logFileName = "Flintor.log";
    params->useUEIData = 1;
    params->extendedUsage = 1;
    if (argc > 0 && argv[0] != nullptr) {
        const char* name = argv[0];
        const char* slash = strrchr(name, '/');
        const char* backslash = strrchr(name, '\\');
        const char* last = slash > backslash ? slash : backslash;
        params->programName = last ? last + 1 : name;
    }

    bool failed = false;
    OptionParser parser;
    parser.Init(argc, argv, kOptionTable, 0);
    while (parser.Next()) {
        if (parser.error() != kOptionErrorNone) {
            sReportParserError(display, parser);
            failed = true;
            continue;
        }
        const std::string& option = parser.option();
        const std::string& argument = parser.argument();
        char key = option.size() > 1 ? option[1] : '\0';
        // An empty value is never taken as "not given": -f "" must not turn
        // into "the latest download".
        if (parser.hasArgument() && argument.empty()) {
            display->print(1, "Empty value for option: [%s]", option.c_str());
            failed = true;
            continue;
        }
        // The switch that skips the serial-number and model checks counts
        // only when written in full; "-O 9600" is a slip, not a request.
        if (option == kOverrideSwitch && parser.typed() != kOverrideSwitch) {
            display->print(1, "Option [%s] must be written in full: %s",
                           sShownElement(parser.typed()).c_str(), kOverrideSwitch);
            failed = true;
            continue;
        }

        if (parser.id() == kOptionHelp) {
            params->flags |= FLAG_HELP;
            params->helpRequested = 1;
            return 0;
        }
        if (parser.id() == kOptionCommand) {
            switch (key) {
            case 'B': params->flags |= FLAG_BUILDS; break;
            case 'L': params->flags |= FLAG_LOCAL; break;
            case 'D': params->flags |= FLAG_DISCOVER; break;
            case 'G': params->flags |= FLAG_GET; break;
            case 'I': params->flags |= FLAG_INFO; break;
            case 'U': params->flags |= FLAG_UPDATE; break;
            case 'N': params->flags |= FLAG_FINGERPRINT; break;
            case 'C': params->flags |= FLAG_CHECK; break;
            case 'J': params->flags |= FLAG_JWT; break;
            case 'O': params->override_ = 1; break;
            default:
                display->print(1, "Unhandled command: [%s]", sShownElement(option).c_str());
                failed = true;
                break;
            }
            continue;
        }

        uint32_t value = 0;
        switch (key) {
        case 'd':
            if (!sParseSerial(display, argument, "Discarding '0x' serial number prefix\n",
                              "Invalid serial number obtained from argument [%s]",
                              &params->serialNumber))
                failed = true;
            break;
        case 'r':
            if (!sParseSerial(display, argument, "Discarding '0x' router serial number prefix\n",
                              "Invalid router serial number obtained from argument [%s]",
                              &params->routerSerialNumber))
                failed = true;
            break;
        case 'b':
            // A build that is not a positive number must not quietly turn
            // into "the latest build".
            if (sParseWhole(argument.c_str(), kDecDigits, 10, &value) && value != 0) {
                params->build = std::to_string(value);
            } else {
                display->print(1, "Invalid build number obtained from argument [%s]",
                               sShownElement(argument).c_str());
                failed = true;
            }
            break;
        case 'o':
            // The serial stream's fastest rate is 230400; a faster request
            // must not quietly fall back to some other rate.
            if (sParseWhole(argument.c_str(), kDecDigits, 10, &value) && value != 0 &&
                value <= 230400) {
                params->baudRate = value;
            } else {
                display->print(1, "Invalid baud rate obtained from argument [%s]",
                               sShownElement(argument).c_str());
                failed = true;
            }
            break;
        case 't':
            params->transportGiven = 1;
            if (argument.compare(0, 3, "USB") == 0) {
                params->transport = TRANSPORT_USB;
            } else if (argument.compare(0, 3, "TCP") == 0) {
                params->transport = TRANSPORT_TCPIP;
            } else if (argument.compare(0, 7, "RECOVER") == 0) {
                params->transport = TRANSPORT_RECOVER;
            } else {
                display->print(1,
                               "Invalid transport type:[%s]\nMust be one of the following: USB, "
                               "TCPIP, RECOVER",
                               sShownElement(argument).c_str());
                params->transport = 0;
                failed = true;
            }
            break;
        case 'm':
            params->useUEIData =
                (argument.compare(0, 1, "1") == 0 || argument.compare(0, 4, "true") == 0) ? 1 : 0;
            break;
        case 'X': sParseDebugMask(display, argument, params); break;
        case 'Z': params->flags |= FLAG_Z; break;
        case 'n': params->noArgument = 1; break;
        case 'e': params->echo = 1; break;
        case 'i': params->storeDirectory = argument; break;
        case 'f': params->firmwareFile = argument; break;
        case 's': params->serialPort = argument; break;
        case 'l': params->historyMessage = argument; break;
        case 'k': params->logFileName = argument; break;
        case 'u': params->serverUrl = argument; break;
        default: break;
        }
    }

    Log_Debug(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    // No URL password reaches a debug line: the -u value is a URL with or
    // without a scheme (the element after "-u", or after "-u=").
    for (int i = 0; i < argc; ++i) {
        const bool serverUrl = i > 0 && strcmp(argv[i - 1], "-u") == 0 && argv[i][0] != '-';
        const std::string shown = serverUrl ? redactUrl(argv[i]) : sShownElement(argv[i]);
        Log_Debug(DEBUG_APP, "\t[%s]\n", shown.c_str());
    }
    return failed ? 1 : 0;
}
