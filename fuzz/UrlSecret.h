/*
 * Where a URL password can stand in a text the program echoes (an argument,
 * a URL, a mistyped switch), worked out on its own from the shape of a URL
 * rather than from the redaction under test, for the fuzz targets that check
 * that no password is ever shown.
 *
 * A text is read as a URL from several offsets: from its start, and after
 * each possible switch prefix (one or more "-", then letters, then an
 * optional "=": "-u", "-url=", "--u=").  From an offset the URL either begins
 * with a scheme (a letter, then letters, digits, "+", "-" or "."; then
 * "://"), and its userinfo begins after the "//", or has no scheme (as
 * libcurl takes "user:pw@host"), and its userinfo begins at the offset; a
 * reading without a scheme whose first ":" begins "://" is a scheme reading
 * instead and is left out.  The userinfo ends at an "@" (the last one at the
 * latest: a password may hold a raw "@").  Its password begins after its
 * first ":".
 */
#ifndef FLINTOR_FUZZ_URL_SECRET_H
#define FLINTOR_FUZZ_URL_SECRET_H

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace urlsecret {

inline bool isSchemeChar(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

/* Length of a scheme followed by "://" at `from`, 0 when there is none. */
inline size_t schemeLength(const std::string& t, size_t from)
{
    if (from >= t.size() || !isalpha((unsigned char)t[from]))
        return 0;
    size_t i = from + 1;
    while (i < t.size() && isSchemeChar(t[i]))
        ++i;
    return t.compare(i, 3, "://") == 0 ? i - from : 0;
}

/* The first position at which some reading of `t` has a non-empty password
 * (std::string::npos when none has one).  A password ends at the last "@"
 * at the latest: the bytes from the result up to the last "@" are secret. */
inline size_t passwordStart(const std::string& t)
{
    const size_t npos = std::string::npos;
    size_t at = t.rfind('@');
    if (at == npos)
        return npos;
    /* Offsets at which a URL may begin: 0 and after switch prefixes. */
    std::vector<size_t> starts{0};
    size_t dashes = 0;
    while (dashes < t.size() && t[dashes] == '-')
        ++dashes;
    if (dashes > 0) {
        size_t i = dashes;
        starts.push_back(i);
        while (i < t.size() && isalpha((unsigned char)t[i]))
            starts.push_back(++i);
        if (i < t.size() && t[i] == '=')
            starts.push_back(i + 1);
    }
    size_t best = npos;
    for (size_t o : starts) {
        if (o > at)
            continue;
        size_t scheme = schemeLength(t, o);
        size_t colon;
        if (scheme > 0) {
            colon = t.find(':', o + scheme + 3);
        } else {
            colon = t.find(':', o);
            if (colon != npos && t.compare(colon, 3, "://") == 0)
                continue;
        }
        if (colon == npos || colon + 1 >= at)
            continue;  /* no password before the last "@" */
        best = std::min(best, colon + 1);
    }
    return best;
}

/* True when `shown` is `text` with every secret byte hidden: `shown` is a
 * prefix of `text` that ends at or before the password, then "***", then a
 * suffix of `text` that begins at or after its last "@". */
inline bool hidesPassword(const std::string& text, const std::string& shown)
{
    size_t first = passwordStart(text);
    if (first == std::string::npos)
        return true;
    size_t at = text.rfind('@');
    for (size_t p = shown.find("***"); p != std::string::npos; p = shown.find("***", p + 1)) {
        if (p > first || text.compare(0, p, shown, 0, p) != 0)
            continue;
        size_t tail = shown.size() - p - 3;
        if (tail > text.size() - at)
            continue;
        if (text.compare(text.size() - tail, tail, shown, p + 3, tail) == 0)
            return true;
    }
    return false;
}

} // namespace urlsecret

#endif
