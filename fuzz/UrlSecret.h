/*
 * What of an echoed text is secret, worked out from libcurl's own reading
 * of it rather than from the redaction under test, for the fuzz targets
 * that check that no URL password is ever shown.
 *
 * A URL is read as the request reads it (CURLOPT_URL: a missing scheme is
 * guessed, any scheme is parsed).  Its secret is what libcurl reads as its
 * password when that is not empty; else, when libcurl reads a user name
 * (with or without an empty password), its whole user information: user
 * name, options and ":" as written.  A URL libcurl refuses has no reading:
 * everything from after its "scheme://" (or its start) up to its last "@"
 * is secret.
 *
 * In any other echoed text (a command-line element), each "scheme://"
 * begins a URL (the scheme: the longest run of scheme characters in front
 * of "://", from its first letter) that runs to the next blank or control
 * character.
 */
#ifndef FLINTOR_FUZZ_URL_SECRET_H
#define FLINTOR_FUZZ_URL_SECRET_H

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace urlsecret {

struct Reading {
    bool accepted = false;
    bool hasUser = false, hasPassword = false, hasOptions = false;
    std::string scheme, user, password, options, host, port, path, query, fragment;
};

inline Reading read(const std::string& text)
{
    Reading r;
    if (text.find('\0') != std::string::npos)
        return r;
    CURLU* url = curl_url();
    if (url == nullptr)
        return r;
    r.accepted = curl_url_set(url, CURLUPART_URL, text.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    auto part = [&](CURLUPart which, std::string* value) {
        char* got = nullptr;
        if (curl_url_get(url, which, &got, 0) != CURLUE_OK || got == nullptr)
            return false;
        *value = got;
        curl_free(got);
        return true;
    };
    if (r.accepted) {
        part(CURLUPART_SCHEME, &r.scheme);
        r.hasUser = part(CURLUPART_USER, &r.user);
        r.hasPassword = part(CURLUPART_PASSWORD, &r.password);
        r.hasOptions = part(CURLUPART_OPTIONS, &r.options);
        part(CURLUPART_HOST, &r.host);
        part(CURLUPART_PORT, &r.port);
        part(CURLUPART_PATH, &r.path);
        part(CURLUPART_QUERY, &r.query);
        part(CURLUPART_FRAGMENT, &r.fragment);
    }
    curl_url_cleanup(url);
    return r;
}

/* The same place: every part but the user information. */
inline bool samePlace(const Reading& a, const Reading& b)
{
    return a.accepted && b.accepted && a.scheme == b.scheme && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

/* True when a non-empty password stands, and only it is secret. */
inline bool userStays(const Reading& r)
{
    return r.hasPassword && !r.password.empty();
}

/* The secret of an accepted reading, as written ("" when there is none). */
inline std::string secretOf(const Reading& r)
{
    if (userStays(r))
        return r.password;
    if (!r.hasUser)
        return std::string();
    std::string info = r.user;
    if (r.hasOptions)
        info += ";" + r.options;
    if (r.hasPassword)
        info += ":";
    return info;
}

inline bool isSchemeChar(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

/* Length of a "scheme://" the text begins with, 0 without one. */
inline size_t schemePrefix(const std::string& t)
{
    if (t.empty() || !isalpha((unsigned char)t[0]))
        return 0;
    size_t i = 1;
    while (i < t.size() && isSchemeChar(t[i]))
        ++i;
    return t.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

/* The URLs of an echoed text, as [begin, end) offsets. */
inline std::vector<std::pair<size_t, size_t>> urlSlices(const std::string& t)
{
    std::vector<std::pair<size_t, size_t>> slices;
    size_t floor = 0;
    for (size_t mark = t.find("://"); mark != std::string::npos; mark = t.find("://", mark + 1)) {
        if (mark < floor)
            continue;
        size_t begin = mark;
        while (begin > floor && isSchemeChar(t[begin - 1]))
            --begin;
        while (begin < mark && !isalpha((unsigned char)t[begin]))
            ++begin;
        if (begin == mark)
            continue;
        size_t end = mark + 3;
        while (end < t.size() && (unsigned char)t[end] > 0x20 && t[end] != 0x7f)
            ++end;
        slices.emplace_back(begin, end);
        floor = end;
    }
    return slices;
}

/* How often `c` stands in what is secret of the URL `url`. */
inline size_t secretCount(const std::string& url, char c)
{
    size_t count = 0;
    Reading r = read(url);
    if (r.accepted) {
        for (char s : secretOf(r))
            count += s == c;
        return count;
    }
    size_t at = url.rfind('@');
    if (at == std::string::npos)
        return 0;
    for (size_t i = schemePrefix(url); i < at; ++i)
        count += url[i] == c;
    return count;
}

/* The same for each URL inside an echoed text. */
inline size_t secretCountInside(const std::string& text, char c)
{
    size_t count = 0;
    for (const auto& slice : urlSlices(text))
        count += secretCount(text.substr(slice.first, slice.second - slice.first), c);
    return count;
}

} // namespace urlsecret

#endif
