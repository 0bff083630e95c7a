/*
 * libFuzzer target: the update-server reply parsers, the build-list ordering
 * and the Base64 decoder, fed with arbitrary reply bodies.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ServerComm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = ServerReply::splitLines(body);
    for (const auto& line : lines) {
        /* Lines are never empty and never hold a line feed (one trailing
         * carriage return is removed, a second one stays). */
        if (line.empty() || line.find('\n') != std::string::npos)
            abort();
    }
    (void)ServerReply::isOk(lines);

    std::string build, tag, payload, token;
    ServerReply::parseQueryBuild(lines, &build, &tag);
    ServerReply::parseGetBuild(lines, &payload);

    BuildList builds;
    ServerReply::parseBuildList(lines, &builds);
    SortedBuildList sorted = sortBuildList(builds);
    if (sorted.size() != builds.size())
        abort();
    for (size_t i = 0; i + 1 < sorted.size() && i < 64; i++)
        (void)_sortVersion(sorted[i], sorted[i + 1]);

    if (ServerReply::parseDeviceJWT(lines, &token) && token.size() < 8)
        abort();
    uint32_t serial = 0, bld = 0;
    ServerReply::parseRecoveryInfo(lines, &serial, &bld);

    /* Base64: the whole input and the reply's data line. */
    for (const std::string* text : {&body, &payload}) {
        uint32_t length = 0;
        uint8_t* bytes = base64Decode(text->data(), (uint32_t)text->size(), &length);
        if (bytes) {
            if (text->size() % 4 != 0 || length > text->size() / 4 * 3 ||
                length + 2 < text->size() / 4 * 3 || bytes[length] != 0)
                abort();
            free(bytes);
        }
    }
    return 0;
}
