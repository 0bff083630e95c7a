#include "ServerComm.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <curl/curl.h>

#include "Log.h"
#include "aVersion.h"

namespace {

const long kDefaultConnectTimeoutMs = 15000;
const long kDefaultLowSpeedTimeSeconds = 30;

std::atomic<long> g_connectTimeoutMs{kDefaultConnectTimeoutMs};
std::atomic<long> g_lowSpeedTimeSeconds{kDefaultLowSpeedTimeSeconds};

const char* effectiveUrl(const char* url) { return url ? url : SERVERCOMM_DEFAULT_URL; }

std::string serialText(uint32_t serial)
{
    char buffer[9];
    snprintf(buffer, sizeof buffer, "%08X", serial);
    return buffer;
}

/*
 * The frame every operation shares: request, status check, "ok" check.
 * Returns true with the reply's lines when the server answered "ok".
 */
bool request(const char* label, const char* url, const RequestParameters& params,
             std::vector<std::string>* lines, bool sensitive = false, size_t maxLines = 3,
             bool* more = nullptr)
{
    HttpResult result;
    try {
        result = httpGet(effectiveUrl(url), params, sensitive);
    } catch (const std::exception& e) {
        Log_Debug(DEBUG_ServerComm, "%s ==> [%s]\n", label, e.what());
        return false;
    }
    if (result.httpCode != 200) {
        const char* body = sensitive ? "(not shown)" : result.body.c_str();
        if (strcmp(label, "ping") == 0)
            Log_Debug(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)result.httpCode, body);
        else
            Log_Debug(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", label, (int)result.httpCode, body);
        return false;
    }
    /* Only the lines the operation reads are made; the body goes as the
     * request returns. */
    *lines = ServerReply::splitLines(result.body, maxLines, more);
    if (!ServerReply::isOk(*lines)) {
        Log_Debug(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", label,
                  redactUrl(result.url).c_str());
        return false;
    }
    return true;
}

/* strtok-style cutting: runs of separators count as one, no empty pieces. */
std::vector<std::string> tokenize(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return pieces;
}

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

/* ---- request layer ---------------------------------------------------- */

std::string urlEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string buildRequestUrl(const std::string& base, const RequestParameters& params)
{
    if (params.empty())
        return base;
    /* A fragment never reaches the server: it stays at the end, after the
     * parameters, so that they stay in the query.  Moving it keeps every
     * "@" of the base in the same order (the parameters hold none), so the
     * request URL is redacted as the base is. */
    const size_t hash = base.find('#');
    std::string url = base.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : base.substr(hash);
    /* The base's own query is kept; the parameters join it. */
    if (url.find('?') == std::string::npos)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    for (const auto& kv : params)
        url += urlEncode(kv.first) + "=" + urlEncode(kv.second) + "&";
    return url + fragment;
}

namespace {

/* How the request reads a URL: CURLOPT_URL guesses a missing scheme and
 * parses any scheme (the protocol list refuses it later). */
const unsigned kUrlReadFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

/* libcurl's reading of a URL, each part as written (not decoded). */
struct UrlReading {
    std::string scheme, user, password, options, host, port, path, query, fragment;
    bool hasUser = false, hasPassword = false, hasOptions = false;
};

bool readUrl(const std::string& text, UrlReading* reading)
{
    /* libcurl reads a C string: a text with a NUL is not what it reads. */
    if (text.find('\0') != std::string::npos)
        return false;
    CURLU* url = curl_url();
    if (url == nullptr)
        return false;
    bool accepted = curl_url_set(url, CURLUPART_URL, text.c_str(), kUrlReadFlags) == CURLUE_OK;
    auto part = [&](CURLUPart which, std::string* value) {
        char* got = nullptr;
        if (curl_url_get(url, which, &got, 0) != CURLUE_OK || got == nullptr)
            return false;
        *value = got;
        curl_free(got);
        return true;
    };
    if (accepted) {
        part(CURLUPART_SCHEME, &reading->scheme);
        reading->hasUser = part(CURLUPART_USER, &reading->user);
        reading->hasPassword = part(CURLUPART_PASSWORD, &reading->password);
        reading->hasOptions = part(CURLUPART_OPTIONS, &reading->options);
        part(CURLUPART_HOST, &reading->host);
        part(CURLUPART_PORT, &reading->port);
        part(CURLUPART_PATH, &reading->path);
        part(CURLUPART_QUERY, &reading->query);
        part(CURLUPART_FRAGMENT, &reading->fragment);
    }
    curl_url_cleanup(url);
    return accepted;
}

bool isSchemeChar(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

/* Length of "scheme://" at the start of the text, 0 without one. */
size_t schemePrefix(const std::string& url)
{
    if (url.empty() || !isalpha((unsigned char)url[0]))
        return 0;
    size_t i = 1;
    while (i < url.size() && isSchemeChar(url[i]))
        ++i;
    return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

/* A URL whose reading is unknown: from its authority to its last "@". */
std::string hideUpToLastAt(const std::string& url)
{
    const size_t at = url.rfind('@');
    if (at == std::string::npos)
        return url;
    const size_t from = schemePrefix(url);
    return url.substr(0, from) + "***" + url.substr(at);
}

/* One URL: its user information, as libcurl reads it, hidden in the text
 * as written. */
std::string hideUserInfo(const std::string& url)
{
    /* Without an "@" there is no user information, whatever the reading. */
    const size_t at = url.find('@');
    if (at == std::string::npos)
        return url;
    UrlReading reading;
    if (!readUrl(url, &reading))
        return hideUpToLastAt(url);
    if (!reading.hasUser && !reading.hasPassword)
        return url;
    /* Nothing before the authority (a scheme, ":" and slashes) holds an
     * "@", and an authority that libcurl takes holds one at most: the
     * first "@" ends the user information, which is written just before
     * it as libcurl read it. */
    std::string userInfo = reading.user;
    if (reading.hasOptions)
        userInfo += ";" + reading.options;
    if (reading.hasPassword)
        userInfo += ":" + reading.password;
    if (userInfo.size() > at || url.compare(at - userInfo.size(), userInfo.size(), userInfo) != 0)
        return hideUpToLastAt(url);
    const bool keepUser = reading.hasPassword && !reading.password.empty();
    const size_t hidden = keepUser ? reading.password.size() : userInfo.size();
    if (hidden == 0)
        return url; /* "@host": nothing to hide */
    std::string shown = url.substr(0, at - hidden) + "***" + url.substr(at);
    /* What is shown must read as the same URL with the secret replaced;
     * anything else means the text was not read as assumed. */
    UrlReading check;
    if (!readUrl(shown, &check) || check.scheme != reading.scheme ||
        check.host != reading.host || check.port != reading.port || check.path != reading.path ||
        check.query != reading.query || check.fragment != reading.fragment ||
        (keepUser ? (check.user != reading.user || check.options != reading.options ||
                     check.hasOptions != reading.hasOptions || check.password != "***")
                  : (check.user != "***" || check.hasPassword || check.hasOptions)))
        return hideUpToLastAt(url);
    return shown;
}

bool endsUrl(char c)
{
    return (unsigned char)c <= 0x20 || c == 0x7f;
}

} // namespace

std::string redactUrl(const std::string& text, UrlText kind)
{
    /* A URL's own user information first; then, as in any echoed text, a
     * "scheme://" URL inside it ("http:/h/p://u:pw@x" reads as a path to
     * libcurl, yet shows a password). */
    if (kind == UrlText::Whole)
        return redactUrl(hideUserInfo(text), UrlText::Embedded);
    /* Each "scheme://" begins a URL; it runs to the next blank or control
     * character.  The scheme is the longest run of scheme characters in
     * front of "://" that begins with a letter ("-uhttp://" holds the
     * scheme "uhttp", "-u=http://" the scheme "http"). */
    std::string shown;
    size_t copied = 0;
    size_t search = 0;
    for (size_t mark = text.find("://", search); mark != std::string::npos;
         mark = text.find("://", search)) {
        size_t begin = mark;
        while (begin > copied && isSchemeChar(text[begin - 1]))
            --begin;
        while (begin < mark && !isalpha((unsigned char)text[begin]))
            ++begin;
        if (begin == mark) {
            search = mark + 1;
            continue;
        }
        size_t end = mark + 3;
        while (end < text.size() && !endsUrl(text[end]))
            ++end;
        shown.append(text, copied, begin - copied);
        shown += hideUserInfo(text.substr(begin, end - begin));
        copied = search = end;
    }
    shown.append(text, copied, std::string::npos);
    return shown;
}

size_t rcv_data(void* data, size_t size, size_t count, void* user)
{
    HttpResult* result = static_cast<HttpResult*>(user);
    size_t bytes = size * count;
    if (result->sensitive) {
        Log_Debug(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100s]\n", (int)size,
                  (int)count, (unsigned)(uintptr_t)result, "(not shown)");
    } else {
        int shown = (int)std::min<size_t>(bytes, 100);
        Log_Debug(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n",
                  (int)size, (int)count, (unsigned)(uintptr_t)result, shown,
                  static_cast<const char*>(data));
    }
    size_t needed = result->body.size() + bytes;
    if (needed > FLINTOR_MAX_REPLY_BYTES) {
        result->overflow = true;
        return 0; /* libcurl ends the transfer with a write error */
    }
    /* Grow by doubling, but never past the cap: a body near the cap costs
     * the cap, not twice that. */
    if (needed > result->body.capacity())
        result->body.reserve(std::min<size_t>(std::max(needed, result->body.capacity() * 2),
                                              FLINTOR_MAX_REPLY_BYTES));
    result->body.append(static_cast<const char*>(data), bytes);
    Log_Debug(DEBUG_ServerComm, "rcv_data returns %d\n", (int)bytes);
    return bytes;
}

HttpResult httpGet(const char* url, const RequestParameters& params, bool sensitive)
{
    HttpResult result;
    result.url = buildRequestUrl(url ? url : "", params);
    result.sensitive = sensitive;

    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("Could not create curl instance");

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_WRITEFUNCTION, rcv_data);
    set(CURLOPT_WRITEDATA, &result);
    set(CURLOPT_URL, result.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYSTATUS, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    /* The download runs on a worker thread: no signals for time-outs. */
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, g_connectTimeoutMs.load());
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, g_lowSpeedTimeSeconds.load());

    if (code == CURLE_OK) {
        Log_Debug(DEBUG_ServerComm, "GET(%s)\n", redactUrl(result.url).c_str());
        code = curl_easy_perform(curl);
    }
    if (code == CURLE_OK)
        code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpCode);
    curl_easy_cleanup(curl);

    if (result.overflow)
        throw std::runtime_error("Reply larger than " + std::to_string(FLINTOR_MAX_REPLY_BYTES) +
                                 " bytes");
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
    return result;
}

/* ---- reply parsers ---------------------------------------------------- */

namespace ServerReply {

std::vector<std::string> splitLines(const std::string& body)
{
    return splitLines(body, body.size() + 1, nullptr);
}

std::vector<std::string> splitLines(const std::string& body, size_t maxLines, bool* more)
{
    /* A CRLF reply reads like its LF form: a line that held only "\r" is
     * an empty line, and empty lines vanish.  Lines are cut in place; only
     * those kept are copied. */
    std::vector<std::string> lines;
    if (more)
        *more = false;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos)
            end = body.size();
        size_t length = end - pos;
        if (length > 0 && body[pos + length - 1] == '\r')
            length--;
        if (length > 0) {
            if (lines.size() >= maxLines) {
                if (more)
                    *more = true;
                break;
            }
            lines.emplace_back(body, pos, length);
        }
        pos = end + 1;
    }
    return lines;
}

bool isOk(const std::vector<std::string>& lines)
{
    return !lines.empty() && lines[0].compare(0, 2, "ok") == 0;
}

void parseQueryBuild(const std::vector<std::string>& lines, std::string* build, std::string* tag)
{
    if (lines.size() > 1 && build)
        *build = lines[1];
    if (lines.size() > 2 && tag)
        *tag = lines[2].substr(0, lines[2].find_first_of("\r\n"));
}

void parseGetBuild(const std::vector<std::string>& lines, std::string* data)
{
    if (!data)
        return;
    data->clear();
    if (lines.size() > 1)
        *data = lines[1];
}

namespace {
/* As parseGetBuild, moving the (possibly very long) line instead of copying it. */
void takeGetBuild(std::vector<std::string>* lines, std::string* data)
{
    if (!data)
        return;
    data->clear();
    if (lines->size() > 1)
        *data = std::move((*lines)[1]);
}
} // namespace

void parseBuildList(const std::vector<std::string>& lines, BuildList* builds)
{
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line.size() <= 2)
            continue;
        Log_Debug(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::vector<std::string> pieces = tokenize(line, ";\r\n");
        if (pieces.empty())
            continue;
        std::string version = pieces.size() > 1 ? pieces[1] : std::string();
        if (builds)
            builds->emplace(pieces[0], version); /* a repeated build keeps its first version */
        Log_Debug(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", pieces[0].c_str(),
                  version.c_str());
    }
}

bool parseDeviceJWT(const std::vector<std::string>& lines, std::string* token)
{
    if (lines.size() < 2 || lines[1].size() <= 2)
        return false;
    const std::string& line = lines[1];
    /* The token itself never reaches the log. */
    Log_Debug(DEBUG_ServerComm, "%s processing entry: [%zu characters]\n", "GetDeviceJWT",
              line.size());
    std::string pieces[3];
    size_t pos = line.find_first_not_of('.');
    for (int i = 0; i < 2; i++) {
        if (pos == std::string::npos)
            return false;
        size_t end = line.find('.', pos);
        if (end == std::string::npos)
            end = line.size();
        pieces[i] = line.substr(pos, end - pos);
        pos = end < line.size() ? end + 1 : std::string::npos;
        if (i == 0 && pos != std::string::npos)
            pos = line.find_first_not_of('.', pos);
    }
    if (pos == std::string::npos || pos >= line.size())
        return false;
    size_t end = line.find_first_of("\r\n", pos);
    pieces[2] = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    for (const auto& piece : pieces) {
        if (piece.size() < 2)
            return false;
    }
    if (token)
        *token = pieces[0] + "." + pieces[1] + "." + pieces[2];
    return true;
}

void parseRecoveryInfo(const std::vector<std::string>& lines, uint32_t* serial, uint32_t* build)
{
    Log_Debug(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo",
              lines.size() > 0 ? lines[0].c_str() : "", lines.size() > 1 ? lines[1].c_str() : "",
              lines.size() > 2 ? lines[2].c_str() : "");
    if (lines.size() > 1 && serial)
        *serial = (uint32_t)strtoul(lines[1].c_str(), nullptr, 16);
    if (lines.size() > 2 && build)
        *build = (uint32_t)strtoul(lines[2].c_str(), nullptr, 0);
}

} // namespace ServerReply

/* ---- operations ------------------------------------------------------- */

bool ServerCommClass::ping(const char* url)
{
    std::vector<std::string> lines;
    return request("ping", url, {{"op", "hi"}, {"rv", "2"}}, &lines);
}

bool ServerCommClass::QueryBuild(uint32_t serial, std::string* build, std::string* firmwareTag,
                                 const char* url)
{
    std::vector<std::string> lines;
    if (!request("QueryBuild", url, {{"op", "qu"}, {"sn", serialText(serial)}}, &lines))
        return false;
    ServerReply::parseQueryBuild(lines, build, firmwareTag);
    return true;
}

bool ServerCommClass::GetBuild(uint32_t serial, const char* fw, const char* bld, std::string* data,
                               const char* url, bool noCal)
{
    std::vector<std::string> lines;
    RequestParameters params{{"bld", bld ? bld : ""},
                             {"fw", fw ? fw : ""},
                             {"no_cal", noCal ? "true" : "false"},
                             {"op", "bird"},
                             {"sn", serialText(serial)}};
    if (!request("GetBuild", url, params, &lines, false, 2))
        return false;
    ServerReply::takeGetBuild(&lines, data);
    return true;
}

bool ServerCommClass::GetBuildList(uint32_t serial, BuildList* builds, const char* url,
                                   std::string* problem)
{
    if (builds)
        builds->clear();
    std::vector<std::string> lines;
    bool more = false;
    if (!request("GetBuildList", url, {{"op", "builds"}, {"sn", serialText(serial)}}, &lines,
                 false, (size_t)FLINTOR_MAX_BUILDS + 1, &more))
        return false;
    if (more) {
        /* What a reply may cost stays bounded: a longer list is refused. */
        Log_Debug(DEBUG_ServerComm, "GetBuildList: more than %u builds, refused\n",
                  FLINTOR_MAX_BUILDS);
        if (problem)
            *problem = "the server listed more than " + std::to_string(FLINTOR_MAX_BUILDS) +
                       " builds";
        return false;
    }
    ServerReply::parseBuildList(lines, builds);
    return true;
}

bool ServerCommClass::GetDeviceJWT(uint32_t serial, std::string* token, const char* url)
{
    std::vector<std::string> lines;
    RequestParameters params{{"json", "false"}, {"op", "ent_jwt"}, {"sn", serialText(serial)}};
    if (!request("GetDeviceJWT", url, params, &lines, true))
        return false;
    return ServerReply::parseDeviceJWT(lines, token);
}

bool ServerCommClass::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t* serial,
                                      uint32_t* build, const char* url)
{
    char fp[64];
    /* Blanks between the words; the encoder sends them as %20. */
    snprintf(fp, sizeof fp, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    std::vector<std::string> lines;
    if (!request("GetRecoveryInfo", url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, &lines))
        return false;
    ServerReply::parseRecoveryInfo(lines, serial, build);
    return true;
}

void ServerCommClass::setTimeouts(long connectTimeoutMs, long lowSpeedTimeSeconds)
{
    g_connectTimeoutMs = connectTimeoutMs;
    g_lowSpeedTimeSeconds = lowSpeedTimeSeconds;
}

void ServerCommClass::resetTimeouts()
{
    setTimeouts(kDefaultConnectTimeoutMs, kDefaultLowSpeedTimeSeconds);
}

long ServerCommClass::connectTimeoutMs() { return g_connectTimeoutMs.load(); }
long ServerCommClass::lowSpeedTimeSeconds() { return g_lowSpeedTimeSeconds.load(); }

/* ---- Base64 ----------------------------------------------------------- */

uint8_t* base64Decode(const char* text, uint32_t length, uint32_t* outLength)
{
    if (outLength)
        *outLength = 0;
    if (length % 4 != 0 || (length > 0 && text == nullptr))
        return nullptr;
    uint32_t padding = 0;
    if (length > 0 && text[length - 1] == '=')
        padding++;
    if (length > 1 && text[length - 2] == '=')
        padding++;
    /* "=" only as the last one or two characters, and "x=x=" is no padding. */
    if (padding == 1 && length > 1 && text[length - 2] == '=')
        return nullptr;
    if (padding == 2 && text[length - 1] != '=')
        return nullptr;
    uint32_t size = length / 4 * 3 - padding;
    uint8_t* out = static_cast<uint8_t*>(malloc((size_t)size + 1));
    if (!out)
        return nullptr;
    uint32_t written = 0;
    for (uint32_t i = 0; i < length; i += 4) {
        uint32_t group = 0;
        for (uint32_t j = 0; j < 4; j++) {
            unsigned char c = (unsigned char)text[i + j];
            int value;
            if (c == '=' && i + j >= length - padding) {
                value = 0;
            } else {
                value = base64Value(c);
                if (value < 0) {
                    free(out);
                    return nullptr;
                }
            }
            group = (group << 6) | (uint32_t)value;
        }
        for (int shift = 16; shift >= 0 && written < size; shift -= 8)
            out[written++] = (uint8_t)(group >> shift);
    }
    out[size] = 0;
    if (outLength)
        *outLength = size;
    return out;
}

/* ---- build-list ordering ---------------------------------------------- */

std::vector<std::string> splitString(const std::string& version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos
                                                                        : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

namespace {
/* The three parts as stoi reads them; throws what stoi throws. */
void versionParts(const std::vector<std::string>& parts, int out[3])
{
    if (parts.size() != 3)
        throw std::invalid_argument("version has no three parts");
    for (int i = 2; i >= 0; i--)
        out[i] = std::stoi(parts[i]);
}

bool versionGreater(const int a[3], const int b[3])
{
    return !aVersion_IsAtLeastCompare((uint8_t)b[0], (uint8_t)b[1], (uint8_t)b[2], (uint8_t)a[0],
                                      (uint8_t)a[1], (uint8_t)a[2]);
}
} // namespace

bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b)
{
    std::vector<std::string> pa = splitString(a.second);
    std::vector<std::string> pb = splitString(b.second);
    if (pa.empty() && pb.empty())
        return false;
    int va[3], vb[3];
    try {
        versionParts(pa, va);
        versionParts(pb, vb);
    } catch (const std::exception& e) {
        Log_Debug(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                  e.what());
        return false;
    }
    return versionGreater(va, vb);
}

SortedBuildList sortBuildList(const BuildList& builds)
{
    /* _sortVersion is no strict weak ordering when some versions do not
     * convert, so only the versions that do are sorted (newest first, ties
     * in map order); the others follow in map order. */
    struct Entry {
        std::pair<std::string, std::string> pair;
        int parts[3];
    };
    std::vector<Entry> good;
    SortedBuildList rest;
    for (const auto& kv : builds) {
        Entry entry{kv, {0, 0, 0}};
        try {
            versionParts(splitString(kv.second), entry.parts);
            good.push_back(entry);
        } catch (const std::exception&) {
            rest.push_back(kv);
        }
    }
    std::stable_sort(good.begin(), good.end(), [](const Entry& a, const Entry& b) {
        return versionGreater(a.parts, b.parts);
    });
    SortedBuildList sorted;
    for (const auto& entry : good)
        sorted.push_back(entry.pair);
    sorted.insert(sorted.end(), rest.begin(), rest.end());
    return sorted;
}

/* ---- paths ------------------------------------------------------------ */

std::string pathJoin(const char* first, ...)
{
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    for (const char* part = va_arg(args, const char*); part != nullptr;
         part = va_arg(args, const char*)) {
        bool endsWith = !path.empty() && path.back() == '/';
        bool beginsWith = part[0] == '/';
        if (endsWith && beginsWith)
            path += part + 1;
        else if (endsWith || beginsWith)
            path += part;
        else
            path += std::string("/") + part;
    }
    va_end(args);
    return path;
}

bool parseBuildNumber(const std::string& text, uint32_t* value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || n > UINT32_MAX)
        return false;
    const char* p = begin;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    if (*p == '-' && n != 0)
        return false;
    *value = (uint32_t)n;
    return true;
}
