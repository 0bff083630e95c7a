/*
 * libFuzzer target: URL redaction, on arbitrary texts, checked against
 * libcurl's own reading of them (UrlSecret.h).
 *
 * The text as one URL (the -u value, a request URL):
 *  - without an "@", or with no user information in libcurl's reading (or
 *    an empty one), it comes back unchanged;
 *  - else the result is the text with exactly its secret (the password, or
 *    the lone user information) replaced by "***": every other byte is kept,
 *    libcurl reads the result as the same place (scheme, host, port, path,
 *    query, fragment), with "***" as the password and the same user name,
 *    or with "***" as the user name and no password; the secret itself is
 *    nowhere in the result unless the text holds it elsewhere too;
 *  - a URL libcurl refuses is hidden from its authority up to its last "@".
 * The text as any echoed text: every URL in it is shown as the one-URL rule
 * shows it, and every byte outside them is kept.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServerComm.h"
#include "UrlSecret.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& shown)
{
    fprintf(stderr, "redaction: %s: [%s] -> [%s]\n", what, text.c_str(), shown.c_str());
    abort();
}

/* True when `shown` is `text` with text[i, j) replaced by "***" and
 * text[i, j) is `removed`; i and j returned.  Every "***" of `shown` is
 * tried. */
bool splice(const std::string& text, const std::string& shown, const std::string& removed,
            size_t* i, size_t* j)
{
    if (shown.size() < 3)
        return false;
    for (size_t p = shown.find("***"); p != std::string::npos; p = shown.find("***", p + 1)) {
        size_t tail = shown.size() - p - 3;
        if (p > text.size() || tail > text.size() - p)
            continue;
        size_t end = text.size() - tail;
        if (text.compare(0, p, shown, 0, p) != 0 ||
            text.compare(end, tail, shown, p + 3, tail) != 0)
            continue;
        if (end < p || text.compare(p, end - p, removed) != 0)
            continue;
        *i = p;
        *j = end;
        return true;
    }
    return false;
}

void checkWhole(const std::string& text)
{
    const std::string shown = redactUrl(text);
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        if (shown != text)
            fail("changed a text without '@'", text, shown);
        return;
    }
    const urlsecret::Reading reading = urlsecret::read(text);
    size_t i = 0, j = 0;
    if (!reading.accepted) {
        /* No reading: nothing from the authority to the last "@" shows. */
        const size_t last = text.rfind('@');
        const size_t tail = text.size() - last;
        i = shown.size() >= tail + 3 ? shown.size() - tail - 3 : text.size();
        if (i > urlsecret::schemePrefix(text) || shown.compare(0, i, text, 0, i) != 0 ||
            shown.compare(i, 3, "***") != 0 || shown.compare(i + 3, tail, text, last, tail) != 0)
            fail("a refused URL not hidden up to its last '@'", text, shown);
        return;
    }
    const std::string secret = urlsecret::secretOf(reading);
    if (secret.empty()) {
        if (shown != text)
            fail("changed a URL without user information", text, shown);
        return;
    }
    if (!splice(text, shown, secret, &i, &j))
        fail("not the text with its secret replaced", text, shown);
    const urlsecret::Reading after = urlsecret::read(shown);
    if (!urlsecret::samePlace(reading, after))
        fail("the result reads as another place", text, shown);
    if (urlsecret::userStays(reading)) {
        if (after.user != reading.user || after.hasOptions != reading.hasOptions ||
            after.options != reading.options || !after.hasPassword || after.password != "***")
            fail("the password is not what was hidden", text, shown);
    } else if (after.user != "***" || after.hasPassword || after.hasOptions) {
        fail("the lone user information is not what was hidden", text, shown);
    }
    /* Where the text holds the secret only once, and the secret has no "*"
     * that the mark could lend it, the result holds it nowhere. */
    if (secret.find('*') == std::string::npos && text.find(secret) == i &&
        text.find(secret, i + 1) == std::string::npos && shown.find(secret) != std::string::npos)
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
