/*
 * libFuzzer target: the command line.  The input, cut at its NUL bytes, is
 * argv after the program name; Parse_Arguments reads it with every debug
 * line on (written to memory), and its messages go to a display that keeps
 * them.  Checked:
 *  - a failed parse says why: the result is 1 exactly when an error message
 *    was printed (the "-X" unprocessed-characters line excepted, which never
 *    fails the parse); a help row ends the parse with 0;
 *  - the record holds only what the parser may store (flags, transport,
 *    baud rate, build text);
 *  - no URL password reaches a message or a debug line: when every "`"
 *    of argv stands inside what libcurl reads as a URL's secret
 *    (UrlSecret.h), no output holds one;
 *  - the same argv parses the same way twice;
 *  - Parse_HexNumber and Parse_DecNumber of each element match a plain
 *    conversion.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/CaptureDisplay.h"
#include "ApplicationParameters.h"
#include "Log.h"
#include "UrlSecret.h"

namespace {

constexpr size_t kMaxElements = 64;
const char kMaskLine[] = "Invalid format for \"-X\" parameter";

void fail(const char* what, const std::vector<std::string>& args)
{
    fprintf(stderr, "cmdline: %s; argv:", what);
    for (const auto& a : args)
        fprintf(stderr, " [%s]", a.c_str());
    fprintf(stderr, "\n");
    abort();
}

struct Run {
    int result = 0;
    ApplicationParameters params;
    CaptureDisplay display;
    std::string log;
};

void parse(const std::vector<std::string>& args, Run* run)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("flintor"));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* text = nullptr;
    size_t length = 0;
    FILE* log = open_memstream(&text, &length);
    Log_SetFile(log);
    run->result = Parse_Arguments(&run->display, (int)argv.size() - 1, argv.data(), &run->params);
    Log_SetFile(nullptr);
    if (log != nullptr)
        fclose(log);
    if (text != nullptr)
        run->log.assign(text, length);
    free(text);
}

/* The whole-text conversion Parse_HexNumber and Parse_DecNumber promise. */
void checkNumber(const std::string& element, const std::vector<std::string>& args)
{
    for (int base : {10, 16}) {
        const char* digits = base == 16 ? "0123456789ABCDEFabcdef" : "0123456789";
        bool whole = true;
        uint64_t value = 0;
        for (char c : element) {
            if (strchr(digits, c) == nullptr) {
                whole = false;
                break;
            }
            int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * (uint64_t)base + (uint64_t)d;
            if (value > 0xFFFFFFFFull)
                value = 0x100000000ull;
        }
        uint32_t expected = !whole ? 0 : value > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)value;
        char* rest = reinterpret_cast<char*>(1);
        uint32_t got = base == 16 ? Parse_HexNumber(element.c_str(), &rest)
                                  : Parse_DecNumber(element.c_str(), &rest);
        if (got != expected)
            fail("number conversion", args);
        if (whole ? rest != element.c_str() + element.size() : rest != reinterpret_cast<char*>(1))
            fail("number conversion rest", args);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    /* Every debug line on from the start (the mask only ever grows). */
    Log_SetMask(0xFFFFFFFFu);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (args.size() < kMaxElements) {
        const char* nul = static_cast<const char*>(memchr(p, '\0', (size_t)(end - p)));
        args.emplace_back(p, nul ? nul : end);
        if (nul == nullptr)
            break;
        p = nul + 1;
    }

    Run run;
    parse(args, &run);
    const ApplicationParameters& params = run.params;

    if (run.result != 0 && run.result != 1)
        fail("result neither 0 nor 1", args);
    if (!run.display.messages.empty())
        fail("a parse message not on the error level", args);
    size_t errors = 0;
    for (const auto& e : run.display.errors)
        if (e.compare(0, sizeof kMaskLine - 1, kMaskLine) != 0)
            errors++;
    if (params.helpRequested) {
        if (run.result != 0 || !(params.flags & FLAG_HELP))
            fail("help without result 0 and the help flag", args);
    } else {
        if ((run.result == 1) != (errors > 0))
            fail(run.result ? "failed without saying why" : "an error message, yet success", args);
        if (params.flags & FLAG_HELP)
            fail("help flag without help", args);
    }
    if (params.flags & ~(FLAG_ANY_COMMAND | FLAG_HELP))
        fail("unknown flag bits", args);
    if (params.transport != TRANSPORT_USB && params.transport != TRANSPORT_TCPIP &&
        params.transport != TRANSPORT_RECOVER &&
        !(params.transport == 0 && params.transportGiven && (run.result == 1 || params.helpRequested)))
        fail("transport", args);
    if (params.baudRate == 0 || params.baudRate > 230400)
        fail("baud rate", args);
    if (!params.build.empty() &&
        (params.build[0] == '0' || params.build.find_first_not_of("0123456789") != std::string::npos))
        fail("build text", args);
    if (params.serverUrl.empty() || params.logFileName.empty())
        fail("an empty value taken", args);

    /* Secrets: when every "`" of argv stands in what libcurl reads as the
     * secret of a URL (a -u value, or a "scheme://" URL in any element),
     * no output holds one. */
    const char mark = '`';
    size_t marks = 0, secretMarks = 0;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        for (char c : a)
            marks += c == mark;
        /* A -u value is a URL, and may hold others; a reading that takes
         * in every mark of the element is enough. */
        const bool serverUrl = k > 0 && args[k - 1] == "-u" && (a.empty() || a[0] != '-');
        const std::string value = serverUrl ? a : a.compare(0, 3, "-u=") == 0 ? a.substr(3) : "";
        secretMarks += std::max(urlsecret::secretCountInside(a, mark),
                                value.empty() ? 0 : urlsecret::secretCount(value, mark));
    }
    if (marks > 0 && secretMarks == marks) {
        for (const auto& e : run.display.errors)
            if (e.find(mark) != std::string::npos)
                fail("a password in a message", args);
        if (run.log.find(mark) != std::string::npos)
            fail("a password in a debug line", args);
    }

    /* The same argv again: the same result, record and messages. */
    Run again;
    parse(args, &again);
    if (again.result != run.result || again.display.errors != run.display.errors ||
        again.params.flags != params.flags || again.params.serialNumber != params.serialNumber ||
        again.params.serverUrl != params.serverUrl || again.log != run.log)
        fail("not the same twice", args);

    for (const auto& a : args)
        checkNumber(a, args);
    return 0;
}
