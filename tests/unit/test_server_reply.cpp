/*
 * Reply parsing, Base64, query encoding, build-list ordering and path joining
 * of the update-server client: tables of cases, no network.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Log.h"
#include "ServerComm.h"

namespace {

using Lines = std::vector<std::string>;

TEST(ServerReply, SplitLinesDropsEmptyLinesAndOneTrailingCR)
{
    struct Case {
        std::string body;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n\n", {}},
        {"ok", {"ok"}},
        {"ok\n\n\nabc", {"ok", "abc"}},
        {"ok\r\n1234\r\n2.11.5\r\n", {"ok", "1234", "2.11.5"}},
        {"ok\r\r\nx", {"ok\r", "x"}},
        {"\r\n", {}},
        {"ok\n\r\nx\n", {"ok", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerReply::splitLines(c.body), c.lines) << "body [" << c.body << "]";
}

TEST(ServerReply, FirstLineMustBeginWithOk)
{
    struct Case {
        std::string body;
        bool ok;
    } cases[] = {
        {"ok\n", true},      {"okay\nx", true}, {"ok", true},     {"OK\n", false},
        {"o\n", false},      {"", false},       {"\n\nok", true}, {" ok\n", false},
        {"error\nok\n", false}, {"ok\r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerReply::isOk(ServerReply::splitLines(c.body)), c.ok) << c.body;
}

TEST(ServerReply, QueryBuildTakesLinesTwoAndThreeAndKeepsMissingOnes)
{
    std::string build = "keep", tag = "keep";
    ServerReply::parseQueryBuild(ServerReply::splitLines("ok\r\n1234\r\n2.11.5\r\n"), &build, &tag);
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(tag, "2.11.5");

    build = "keep", tag = "keep";
    ServerReply::parseQueryBuild(ServerReply::splitLines("ok\n999\n"), &build, &tag);
    EXPECT_EQ(build, "999");
    EXPECT_EQ(tag, "keep");

    ServerReply::parseQueryBuild(ServerReply::splitLines("ok\n"), &build, &tag);
    EXPECT_EQ(build, "999");
}

TEST(ServerReply, GetBuildEmptiesDataAndTakesLineTwo)
{
    std::string data = "old";
    ServerReply::parseGetBuild(ServerReply::splitLines("ok\n"), &data);
    EXPECT_EQ(data, "");
    ServerReply::parseGetBuild(ServerReply::splitLines("ok\r\nTWFu\r\n"), &data);
    EXPECT_EQ(data, "TWFu");
}

TEST(ServerReply, BuildListKeepsFirstVersionAndSkipsShortLines)
{
    BuildList builds;
    ServerReply::parseBuildList(
        ServerReply::splitLines("ok\n1234;2.11.5\r\n1200;2.10.4\n1234;9.9.9\nab\n77\n900\n"),
        &builds);
    BuildList expected{{"1200", "2.10.4"}, {"1234", "2.11.5"}, {"900", ""}};
    EXPECT_EQ(builds, expected);

    builds.clear();
    ServerReply::parseBuildList(ServerReply::splitLines("ok\n;;;\n55;;1.2.3;x\n"), &builds);
    EXPECT_EQ(builds, (BuildList{{"55", "1.2.3"}}));
}

TEST(ServerReply, DeviceTokenTable)
{
    struct Case {
        std::string body;
        bool ok;
        std::string token;
    } cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\r\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\naa.b.cc\n", false, ""},
        {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"},
        {"ok\n..aa...bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa.bb.\n", false, ""},
        {"ok\naa.bb\n", false, ""},
        {"ok\naa\n", false, ""},
        {"ok\nab\n", false, ""},
        {"ok\n", false, ""},
        {"ok\naa.bb.c\n", false, ""},
        {"ok\naa.bb..cc\n", true, "aa.bb..cc"},
    };
    for (const auto& c : cases) {
        std::string token;
        EXPECT_EQ(ServerReply::parseDeviceJWT(ServerReply::splitLines(c.body), &token), c.ok)
            << c.body;
        EXPECT_EQ(token, c.token) << c.body;
    }
}

TEST(ServerReply, RecoveryInfoBases)
{
    struct Case {
        std::string body;
        uint32_t serial;
        uint32_t build;
    } cases[] = {
        {"ok\n40F5849A\n0x20\n", 0x40F5849A, 32},
        {"ok\n40F5849A\n020\n", 0x40F5849A, 16},
        {"ok\n40F5849A\n20\r\n", 0x40F5849A, 20},
        {"ok\n1\n", 1, 7},
        {"ok\n", 5, 7},
    };
    for (const auto& c : cases) {
        uint32_t serial = 5, build = 7;
        ServerReply::parseRecoveryInfo(ServerReply::splitLines(c.body), &serial, &build);
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};

TEST(Base64, DecodeTable)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", true, {}},
        {"TWFu", true, {0x4D, 0x61, 0x6E}},
        {"TWE=", true, {0x4D, 0x61}},
        {"TQ==", true, {0x4D}},
        {"TWFuTWFu", true, {0x4D, 0x61, 0x6E, 0x4D, 0x61, 0x6E}},
        {"+/+/", true, {0xFB, 0xFF, 0xBF}},
        {"TWFuT", false, {}},      /* not a multiple of 4 */
        {"TWF", false, {}},
        {"TW!u", false, {}},       /* outside the alphabet */
        {"TW u", false, {}},
        {"TW\nu", false, {}},
        {"T=Fu", false, {}},       /* padding in the middle */
        {"TQ==TWFu", false, {}},
        {"TW=u", false, {}},
        {"T===", false, {}},
        {"====", false, {}},
        {"TWF\xff", false, {}},
    };
    for (const auto& c : cases) {
        uint32_t length = 12345;
        std::unique_ptr<uint8_t, FreeDeleter> out(
            base64Decode(c.text.data(), (uint32_t)c.text.size(), &length));
        EXPECT_EQ(out != nullptr, c.ok) << "[" << c.text << "]";
        if (!out)
            continue;
        ASSERT_EQ(length, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + length), c.bytes) << c.text;
        EXPECT_EQ(out.get()[length], 0) << "terminated: " << c.text;
    }
}

TEST(Request, QueryValuesArePercentEncodedInKeyOrder)
{
    EXPECT_EQ(urlEncode("AZaz09._-"), "AZaz09._-");
    EXPECT_EQ(urlEncode("a b"), "a%20b");
    EXPECT_EQ(urlEncode("&=?%/+"), "%26%3D%3F%25%2F%2B");
    EXPECT_EQ(urlEncode(std::string("\xff\x01", 2)), "%FF%01");

    EXPECT_EQ(buildRequestUrl("http://h/cgi/u", {}), "http://h/cgi/u");
    EXPECT_EQ(buildRequestUrl("http://h/cgi/u", {{"rv", "2"}, {"op", "hi"}}),
              "http://h/cgi/u?op=hi&rv=2&");
    EXPECT_EQ(buildRequestUrl("U", {{"sn", "1A2B3C4D"},
                                    {"op", "bird"},
                                    {"no_cal", "false"},
                                    {"fw", "2.11.5"},
                                    {"bld", "1234"}}),
              "U?bld=1234&fw=2.11.5&no_cal=false&op=bird&sn=1A2B3C4D&");
    EXPECT_EQ(buildRequestUrl("U", {{"fp", "00000001 00000002 0000000A FFFFFFFF"}}),
              "U?fp=00000001%2000000002%200000000A%20FFFFFFFF&");
    EXPECT_EQ(buildRequestUrl("U", {{"fw", "1.0&op=evil"}}), "U?fw=1.0%26op%3Devil&");
}

TEST(Request, ParametersJoinTheBasesQueryBeforeAnyFragment)
{
    const RequestParameters hi{{"op", "hi"}, {"rv", "2"}};
    struct Case {
        std::string base, url, shown;
    } cases[] = {
        {"http://h/cgi/u?key=abc", "http://h/cgi/u?key=abc&op=hi&rv=2&", ""},
        {"http://h/cgi/u?", "http://h/cgi/u?op=hi&rv=2&", ""},
        {"http://h/cgi/u?key=abc&", "http://h/cgi/u?key=abc&op=hi&rv=2&", ""},
        {"http://h/cgi/u?a=1&&", "http://h/cgi/u?a=1&&op=hi&rv=2&", ""},
        {"http://h/cgi/u#f", "http://h/cgi/u?op=hi&rv=2&#f", ""},
        {"http://h/cgi/u?k=v#f?g", "http://h/cgi/u?k=v&op=hi&rv=2&#f?g", ""},
        {"http://h/cgi/u#", "http://h/cgi/u?op=hi&rv=2&#", ""},
        /* A raw "#" or "?" in a password: the URL is broken, but the
         * password is still hidden wherever the request URL is shown. */
        {"http://u:pa#ss@h/cgi/u", "http://u:pa?op=hi&rv=2&#ss@h/cgi/u", "http://***@h/cgi/u"},
        {"http://u:pa?ss@h/cgi/u", "http://u:pa?ss@h/cgi/u&op=hi&rv=2&",
         "http://***@h/cgi/u&op=hi&rv=2&"},
        {"http://u:pw@h/cgi/u?key=abc", "http://u:pw@h/cgi/u?key=abc&op=hi&rv=2&",
         "http://u:***@h/cgi/u?key=abc&op=hi&rv=2&"},
        {"http://h/cgi/u?mail=me@corp", "http://h/cgi/u?mail=me@corp&op=hi&rv=2&", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(buildRequestUrl(c.base, hi), c.url);
        EXPECT_EQ(redactUrl(c.url), c.shown.empty() ? c.url : c.shown);
    }
    EXPECT_EQ(buildRequestUrl("http://h/cgi/u?key=abc#f", {}), "http://h/cgi/u?key=abc#f");
}

TEST(Reply, SplitLinesKeepsAtMostTheLinesAsked)
{
    struct Case {
        std::string body;
        size_t maxLines;
        std::vector<std::string> lines;
        bool more;
    } cases[] = {
        {"ok\n1\n2\n", 3, {"ok", "1", "2"}, false},
        {"ok\n1\n2\n3\n", 3, {"ok", "1", "2"}, true},
        {"ok\n1\n\r\n\n", 2, {"ok", "1"}, false},  /* only empty lines follow */
        {"ok\r\n1\r\n2", 2, {"ok", "1"}, true},
        {"", 1, {}, false},
        {"a\nb\n", 0, {}, true},
    };
    for (const auto& c : cases) {
        bool more = !c.more;
        EXPECT_EQ(ServerReply::splitLines(c.body, c.maxLines, &more), c.lines) << c.body;
        EXPECT_EQ(more, c.more) << c.body;
    }
}

TEST(Request, OnlyTheUserInformationOfAUrlIsHidden)
{
    // A URL as the request reads it (the -u value, a request URL): what
    // libcurl reads as user information is hidden, a password alone when
    // there is one; every other byte stays as written.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://user:secret@host/cgi/u?op=hi&", "http://user:***@host/cgi/u?op=hi&"},
        {"https://tok@h:8080/x", "https://***@h:8080/x"},
        {"http://127.0.0.1:80/cgi/u", "http://127.0.0.1:80/cgi/u"},
        {"user:pw@host", "user:***@host"},
        {"tok@host/cgi/u", "***@host/cgi/u"},
        // An empty password leaves the user name standing alone.
        {"http://user:@h/", "http://***@h/"},
        {"http://:pw@h/", "http://:***@h/"},
        {"http://@h/", "http://@h/"},
        // "@" outside the user information is shown.
        {"http://127.0.0.1:9/cgi/u?mail=me@corp", "http://127.0.0.1:9/cgi/u?mail=me@corp"},
        {"http://h/me@corp/fw@2.bird#a@b", "http://h/me@corp/fw@2.bird#a@b"},
        {"http://u:pw@h/me@corp?m=a@b#c@d", "http://u:***@h/me@corp?m=a@b#c@d"},
        {"http://h/?r=http://a:b@c", "http://h/?r=http://a:b@c"},
        // libcurl reads "p://u:pw@x" here as a path, yet it is a URL with
        // a password: as in any echoed text, it loses it.
        {"http:/h/p://u:pw@x", "http:/h/p://u:***@x"},
        {"127.0.0.1:9/cgi/u?r=http://a:b@c", "127.0.0.1:9/cgi/u?r=http://a:***@c"},
        // Percent-encoded "@" is part of the name or password it stands in.
        {"http://me%40corp:p%40ss@h/", "http://me%40corp:***@h/"},
        {"http://me%40corp@h/", "http://***@h/"},
        // As written, not as libcurl would spell it again.
        {"HTTP://U:P@H:8", "HTTP://U:***@H:8"},
        {"http://a:b@[::1]:8/x", "http://a:***@[::1]:8/x"},
        {"http://u;o:p@h/", "http://u;o:***@h/"},
        {"http://a:a@a/a", "http://a:***@a/a"},
        // A URL libcurl refuses: hidden from after "//" to its last "@"
        // (a raw "/", "?", "#" or "@" in a password, a bad port).
        {"http://user:pa/ss@host/cgi/u", "http://***@host/cgi/u"},
        {"http://user:pa?ss@host/cgi/u", "http://***@host/cgi/u"},
        {"http://user:pa#ss@host/cgi/u", "http://***@host/cgi/u"},
        {"http://user:p@ss@host/cgi/u", "http://***@host/cgi/u"},
        {"http://u:p@h:99999/?m=a@b", "http://***@b"},
        {"u:p w@h", "***@h"},
        {"http://h:99999/x", "http://h:99999/x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactUrl(c.in), c.out) << c.in;
}

TEST(Request, UrlsInsideAnEchoedTextLoseTheirUserInformation)
{
    // Any other echoed text: only "scheme://" URLs in it are URLs; paths
    // and values are shown as they are, "@" and all.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/tmp/x/tty@1", "/tmp/x/tty@1"},
        {"/home/me@corp/x/flintor", "/home/me@corp/x/flintor"},
        {"u:pw@h", "u:pw@h"},
        {"-Ou:secret=x@h", "-Ou:secret=x@h"},
        {"-url=http://user:secret@host/x", "-url=http://user:***@host/x"},
        {"-uhttp://tok@host/x", "-uhttp://***@host/x"},
        {"-uhttp://user:pa/ss@host/x", "-uhttp://***@host/x"},
        {"see http://a:b@h/ and ftp://c@d/ now", "see http://a:***@h/ and ftp://***@d/ now"},
        {"x,http://a:b@h/,y@z", "x,http://a:***@h/,y@z"},
        {"http://u:p@h\thttp://v:q@i", "http://u:***@h\thttp://v:***@i"},
        {"me@corp http://h/?m=a@b", "me@corp http://h/?m=a@b"},
        {"/tmp/a://b@c", "/tmp/a://***@c"},
        {"://u:p@h", "://u:p@h"},
        {"1+://u:p@h", "1+://u:p@h"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactUrl(c.in, UrlText::Embedded), c.out) << c.in;
}

TEST(BuildOrder, SortVersionTable)
{
    struct Case {
        std::string a, b;
        bool before;
    } cases[] = {
        {"2.11.5", "2.10.40", true}, {"2.10.40", "2.11.5", false}, {"2.10.4", "2.10.4", false},
        {"1.2", "1.3", false},       {"1.2.3", "1.2", false},      {"1.2.10", "1.2.9", true},
        {"2.11.256", "2.11.0", false}, {"2.11.0", "2.11.256", false}, {"3.0.0", "2.255.255", true},
        {"x.1.1", "1.1.1", false},   {" 1.2.3", "1.2.2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_sortVersion({"b", c.a}, {"b", c.b}), c.before) << c.a << " vs " << c.b;
}

TEST(BuildOrder, SplitString)
{
    EXPECT_EQ(splitString("1.2.3"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(splitString("1..3"), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_TRUE(splitString("1.2").empty());
    EXPECT_TRUE(splitString("1.2.3.4").empty());
    EXPECT_TRUE(splitString("").empty());
}

TEST(BuildOrder, NewestFirstAndUnsortableVersionsLast)
{
    BuildList builds{{"100", "1.2.9"}, {"101", "1.2.10"}, {"99", "2.0.0"},
                     {"50", ""},       {"51", "junk"},   {"102", "1.2.10"}};
    SortedBuildList sorted = sortBuildList(builds);
    SortedBuildList expected{{"99", "2.0.0"}, {"101", "1.2.10"}, {"102", "1.2.10"},
                             {"100", "1.2.9"}, {"50", ""},       {"51", "junk"}};
    EXPECT_EQ(sorted, expected);
    EXPECT_TRUE(sortBuildList({}).empty());
}

TEST(Paths, JoinNeverDoublesASeparator)
{
    EXPECT_EQ(pathJoin("a", "b", "c", nullptr), "a/b/c");
    EXPECT_EQ(pathJoin("/tmp/", "x", nullptr), "/tmp/x");
    EXPECT_EQ(pathJoin("/tmp/", "/x", nullptr), "/tmp/x");
    EXPECT_EQ(pathJoin("/tmp", "/x", nullptr), "/tmp/x");
    EXPECT_EQ(pathJoin("a", nullptr), "a");
    EXPECT_EQ(pathJoin("a", "", nullptr), "a/");
}

}  // namespace
