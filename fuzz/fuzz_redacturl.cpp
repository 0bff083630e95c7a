/*
 * libFuzzer target: URL redaction, on arbitrary texts, checked against
 * libcurl's own reading of them (UrlSecret.h).
 *
 * The text as one URL (the -u value, a request URL):
 *  - without an "@", or with no user information in libcurl's reading (or
 *    an empty one), it comes back unchanged;
 *  - else its secret (the password, or the lone user information) is
 *    replaced by "***" where it is written: every other byte is kept, and
 *    libcurl reads the result as the same place (scheme, host, port, path,
 *    query, fragment), with "***" as the password and the same user name,
 *    or with "***" as the user name and no password;
 *  - a URL libcurl refuses is hidden from its authority up to its last "@";
 *  - then any "scheme://" URL inside it is treated as in any echoed text;
 *  - the secret itself is nowhere in the result unless the text holds it
 *    elsewhere too.
 * The text as any echoed text: every URL in it is shown as the one-URL rule
 * shows it, and every byte outside them is kept.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ServerComm.h"
#include "UrlSecret.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& shown)
{
    fprintf(stderr, "redaction: %s: [%s] -> [%s]\n", what, text.c_str(), shown.c_str());
    abort();
}

/* The text with its own user information hidden, before any URL inside it
 * is looked at, as libcurl's reading asks: for an accepted reading with a
 * secret, each place where the secret is written and whose replacement by
 * "***" reads as the same place, with "***" as the password and the same
 * user name, or with "***" as the user name and no password. */
std::vector<std::string> ownRedactions(const std::string& text)
{
    if (text.find('@') == std::string::npos)
        return {text};
    const urlsecret::Reading reading = urlsecret::read(text);
    if (!reading.accepted) {
        /* No reading: nothing from the authority to the last "@" shows. */
        return {text.substr(0, urlsecret::schemePrefix(text)) + "***" +
                text.substr(text.rfind('@'))};
    }
    const std::string secret = urlsecret::secretOf(reading);
    if (secret.empty())
        return {text};
    std::vector<std::string> candidates;
    for (size_t p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 1)) {
        const std::string candidate = text.substr(0, p) + "***" + text.substr(p + secret.size());
        const urlsecret::Reading after = urlsecret::read(candidate);
        if (!urlsecret::samePlace(reading, after))
            continue;
        if (urlsecret::userStays(reading)
                ? (after.user == reading.user && after.hasOptions == reading.hasOptions &&
                   after.options == reading.options && after.hasPassword &&
                   after.password == "***")
                : (after.hasUser && after.user == "***" && !after.hasPassword && !after.hasOptions))
            candidates.push_back(candidate);
    }
    return candidates;
}

void checkWhole(const std::string& text)
{
    const std::string shown = redactUrl(text);
    const std::vector<std::string> candidates = ownRedactions(text);
    if (candidates.empty())
        fail("no place in the text reads as the secret", text, shown);
    bool found = false;
    for (const std::string& candidate : candidates)
        found = found || shown == redactUrl(candidate, UrlText::Embedded);
    if (!found)
        fail("not the text with its secret hidden, then the URLs inside it", text, shown);
    /* Where the text holds the secret only once, and the secret has no "*"
     * that the mark could lend it, the result holds it nowhere. */
    const urlsecret::Reading reading = urlsecret::read(text);
    const std::string secret = reading.accepted ? urlsecret::secretOf(reading) : std::string();
    const size_t first = secret.empty() ? std::string::npos : text.find(secret);
    if (first != std::string::npos && secret.find('*') == std::string::npos &&
        text.find(secret, first + 1) == std::string::npos &&
        shown.find(secret) != std::string::npos)
        fail("the secret shows", text, shown);
}

void checkEmbedded(const std::string& text)
{
    const std::string shown = redactUrl(text, UrlText::Embedded);
    std::string expected;
    size_t copied = 0;
    for (const auto& slice : urlsecret::urlSlices(text)) {
        const std::string url = text.substr(slice.first, slice.second - slice.first);
        checkWhole(url);
        expected.append(text, copied, slice.first - copied);
        expected += redactUrl(url);
        copied = slice.second;
    }
    expected.append(text, copied, std::string::npos);
    if (shown != expected)
        fail("an echoed text not shown URL by URL", text, shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkWhole(text);
    checkEmbedded(text);
    return 0;
}
