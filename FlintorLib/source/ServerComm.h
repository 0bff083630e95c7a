/*
 * Update-server client: one HTTP GET per operation, plain-text replies whose
 * first line begins with "ok".  Also the Base64 decoder for downloaded
 * builds, the build-list ordering and the path-joining helper.
 */
#ifndef FLINTOR_SERVER_COMM_H
#define FLINTOR_SERVER_COMM_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

/* The update server used when no -u is given. */
#define SERVERCOMM_DEFAULT_URL "http://update.quenlor.com/cgi/u"

/* Largest reply body accepted; a longer one fails the request. */
#define FLINTOR_MAX_REPLY_BYTES (64u * 1024u * 1024u)
/* Most builds one build list may hold; a longer list is refused. */
#define FLINTOR_MAX_BUILDS 65536u

typedef std::map<std::string, std::string> BuildList;
typedef std::vector<std::pair<std::string, std::string>> SortedBuildList;
typedef std::map<std::string, std::string> RequestParameters;

struct HttpResult {
    std::string url;
    long httpCode = 0;
    std::string body;
    /* Set for replies that carry secrets: their bytes never reach the log. */
    bool sensitive = false;
    /* Set when the body grew past FLINTOR_MAX_REPLY_BYTES. */
    bool overflow = false;
};

/* Percent-encodes one query key or value: [A-Za-z0-9._-] stay, every other
 * byte becomes %XX (upper-case hex). */
std::string urlEncode(const std::string& text);
/* The base URL with "key=value&" per entry in key order (keys and values
 * percent-encoded) added to its query: after "?" when the base has no query,
 * after "&" when it has one (nothing more when it ends in "?" or "&").  A
 * fragment ("#...") of the base goes to the end.  Without entries, the base
 * as it is. */
std::string buildRequestUrl(const std::string& base, const RequestParameters& params);
/* How a text that is echoed (printed or logged) holds URLs. */
enum class UrlText {
    /* The text is one URL, read as the request reads it (a missing scheme
     * is guessed): the -u value, a request URL.  A "scheme://" URL inside
     * it is treated as in Embedded too. */
    Whole,
    /* Any text, such as a command-line argument: each "scheme://" in it
     * begins a URL that runs to the next blank or control character; the
     * rest of the text is no URL. */
    Embedded,
};
/* The one rule for echoing a URL.  What counts as the user information of
 * a URL is what libcurl's URL API reads there.  A password is hidden
 * ("user:***@host"); a user name that stands without a password (or with
 * an empty one) is hidden with it ("***@host").  Every other byte stays as
 * written.  A URL that libcurl refuses, yet holds an "@", is hidden from
 * after its "scheme://" (or from its start) up to its last "@": what it
 * would mean cannot be known.  Text outside URLs, file and port paths among
 * it, is never changed. */
std::string redactUrl(const std::string& text, UrlText kind = UrlText::Whole);

/* One GET; throws std::runtime_error on any transport failure. */
HttpResult httpGet(const char* url, const RequestParameters& params, bool sensitive = false);
size_t rcv_data(void* data, size_t size, size_t count, void* user);

/* Reply parsers, shared by ServerCommClass and the tests.  Lines are cut at
 * "\n" (empty lines vanish) and lose one trailing "\r". */
namespace ServerReply {
std::vector<std::string> splitLines(const std::string& body);
/* The same, keeping at most `maxLines` lines; *more (when given) tells
 * whether further non-empty lines follow.  Lines past the limit cost
 * nothing. */
std::vector<std::string> splitLines(const std::string& body, size_t maxLines, bool* more);
/* True when line 1 exists and begins with "ok". */
bool isOk(const std::vector<std::string>& lines);
void parseQueryBuild(const std::vector<std::string>& lines, std::string* build, std::string* tag);
void parseGetBuild(const std::vector<std::string>& lines, std::string* data);
void parseBuildList(const std::vector<std::string>& lines, BuildList* builds);
bool parseDeviceJWT(const std::vector<std::string>& lines, std::string* token);
void parseRecoveryInfo(const std::vector<std::string>& lines, uint32_t* serial, uint32_t* build);
}

class ServerCommClass {
public:
    static bool ping(const char* url);
    static bool QueryBuild(uint32_t serial, std::string* build, std::string* firmwareTag,
                           const char* url);
    static bool GetBuild(uint32_t serial, const char* fw, const char* bld, std::string* data,
                         const char* url, bool noCal);
    /* A list of more than FLINTOR_MAX_BUILDS builds is refused (false, with
     * the reason in *problem when given). */
    static bool GetBuildList(uint32_t serial, BuildList* builds, const char* url,
                             std::string* problem = nullptr);
    static bool GetDeviceJWT(uint32_t serial, std::string* token, const char* url);
    static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t* serial, uint32_t* build,
                                const char* url);

    /* Transfer limits: connect time-out, and the time a transfer may stay
     * below 1 byte/s.  Defaults 15000 ms and 30 s.  Only tests change them. */
    static void setTimeouts(long connectTimeoutMs, long lowSpeedTimeSeconds);
    static void resetTimeouts();
    static long connectTimeoutMs();
    static long lowSpeedTimeSeconds();
};

/* Returns a malloc'd buffer (free it) with a NUL after the bytes, or NULL
 * for a length that is not a multiple of 4, a character outside the Base64
 * alphabet, misplaced padding, or no memory. */
uint8_t* base64Decode(const char* text, uint32_t length, uint32_t* outLength);

SortedBuildList sortBuildList(const BuildList& builds);
std::vector<std::string> splitString(const std::string& version);
bool _sortVersion(const std::pair<std::string, std::string>& a,
                  const std::pair<std::string, std::string>& b);

/* Joins parts (NULL-terminated) with "/", never doubling a separator. */
std::string pathJoin(const char* first, ...);

/* A build number from text (the server's, the store's or -b's): decimal with
 * the strtoul rules (leading blanks accepted, stops at the first non-digit).
 * False without a digit, for a negative number, or when it does not fit in
 * 32 bits. */
bool parseBuildNumber(const std::string& text, uint32_t* value);

#endif
