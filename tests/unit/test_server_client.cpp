/*
 * ServerCommClass against the stand-in update server on 127.0.0.1: request
 * targets, status and reply handling, time-outs of a stalled server, and
 * debug lines that never show tokens or URL credentials.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BirdBuilder.h"
#include "FlintorApplication.h"
#include "Log.h"
#include "TestSupport.h"
#include "ServerComm.h"
#include "UpdateServerStub.h"

using testsupport::StubReply;
using testsupport::UpdateServerStub;

namespace {

class ServerClient : public ::testing::Test {
protected:
    void SetUp() override { ServerCommClass::setTimeouts(2000, 2); }
    void TearDown() override { ServerCommClass::resetTimeouts(); }
    UpdateServerStub server;
};

/* Collects the debug log of the server client while alive. */
class LogCapture {
public:
    LogCapture()
    {
        m_file = tmpfile();
        Log_SetFile(m_file);
        Log_SetMask(DEBUG_ServerComm);
    }
    ~LogCapture()
    {
        Log_SetFile(nullptr);
        fclose(m_file);
    }
    std::string text()
    {
        fflush(m_file);
        rewind(m_file);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    FILE* m_file;
};

TEST_F(ServerClient, RequestTargetsOfEveryOperation)
{
    const std::string url = server.url();
    std::string build, tag, data, token;
    BuildList builds;
    uint32_t serial = 0, bld = 0;
    const uint32_t fp[4] = {0x1, 0xAB, 0x40F5849A, 0xFFFFFFFF};

    EXPECT_TRUE(ServerCommClass::ping(url.c_str()));
    EXPECT_TRUE(ServerCommClass::QueryBuild(0x1A2B3C4D, &build, &tag, url.c_str()));
    server.setBody("bird", "ok\nTWFu\n");
    EXPECT_TRUE(ServerCommClass::GetBuild(0x1A2B3C4D, "2.11.5", "1234", &data, url.c_str(), false));
    EXPECT_TRUE(ServerCommClass::GetBuild(0x1A2B3C4D, "2 11", "7", &data, url.c_str(), true));
    EXPECT_TRUE(ServerCommClass::GetBuildList(0x40F5849A, &builds, url.c_str()));
    EXPECT_TRUE(ServerCommClass::GetDeviceJWT(0x40F5849A, &token, url.c_str()));
    EXPECT_TRUE(ServerCommClass::GetRecoveryInfo(fp, &serial, &bld, url.c_str()));

    std::vector<std::string> expected{
        "/cgi/u?op=hi&rv=2&",
        "/cgi/u?op=qu&sn=1A2B3C4D&",
        "/cgi/u?bld=1234&fw=2.11.5&no_cal=false&op=bird&sn=1A2B3C4D&",
        "/cgi/u?bld=7&fw=2%2011&no_cal=true&op=bird&sn=1A2B3C4D&",
        "/cgi/u?op=builds&sn=40F5849A&",
        "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&",
        "/cgi/u?brief=true&fp=00000001%20000000AB%2040F5849A%20FFFFFFFF&op=fix&",
    };
    EXPECT_EQ(server.targets(), expected);
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(tag, "2.11.5");
    EXPECT_EQ(data, "TWFu");
    EXPECT_EQ(builds, (BuildList{{"1234", "2.11.5"}}));
    EXPECT_EQ(token, "aa.bb.cc");
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(bld, 1234u);
}

/* A server URL that holds a query of its own keeps it, and the operation's
 * parameters join it: the request target holds one "?", and the op reaches
 * the server.  A fragment is never sent and never swallows the parameters. */
TEST_F(ServerClient, ParametersJoinTheUrlsOwnQuery)
{
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;     /* after the origin */
        std::string target;  /* of ping */
    } cases[] = {
        {"/cgi/u", "/cgi/u?op=hi&rv=2&"},
        {"/cgi/u?key=abc", "/cgi/u?key=abc&op=hi&rv=2&"},
        {"/cgi/u?a=1&b=2", "/cgi/u?a=1&b=2&op=hi&rv=2&"},
        {"/cgi/u?", "/cgi/u?op=hi&rv=2&"},
        {"/cgi/u?key=abc&", "/cgi/u?key=abc&op=hi&rv=2&"},
        {"/cgi/u?key=a%20b", "/cgi/u?key=a%20b&op=hi&rv=2&"},
        {"/cgi/u#top", "/cgi/u?op=hi&rv=2&"},
        {"/cgi/u?key=abc#top", "/cgi/u?key=abc&op=hi&rv=2&"},
        {"/cgi/u#a?b", "/cgi/u?op=hi&rv=2&"},
        {"?key=abc", "/?key=abc&op=hi&rv=2&"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        server.clearTargets();
        EXPECT_TRUE(ServerCommClass::ping((origin + c.url).c_str()));
        EXPECT_EQ(server.targets(), std::vector<std::string>{c.target});
    }

    /* Every operation, not just ping: the build list reaches "builds". */
    server.clearTargets();
    BuildList builds;
    EXPECT_TRUE(ServerCommClass::GetBuildList(0x40F5849A, &builds, (origin + "/cgi/u?key=abc").c_str()));
    EXPECT_EQ(builds, (BuildList{{"1234", "2.11.5"}}));
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/cgi/u?key=abc&op=builds&sn=40F5849A&"});
}

/* Credentials in a URL with a query stay out of the log: in the request
 * line and in the failure line that shows the request URL.  The password
 * goes, and a user name that stands alone (a token); the rest of the URL,
 * "@" in its query included, is shown as written. */
TEST_F(ServerClient, CredentialsOfAUrlWithAQueryNeverReachTheLog)
{
    LogCapture log;
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(ServerCommClass::ping(
        ("http://alice:pa55word@127.0.0.1:" + port + "/cgi/u?key=abc#top").c_str()));
    server.setBody("hi", "bad\n");
    EXPECT_FALSE(ServerCommClass::ping(("http://alice:pa55word@127.0.0.1:" + port + "/cgi/u?key=abc").c_str()));
    EXPECT_FALSE(ServerCommClass::ping(("http://t0ken@127.0.0.1:" + port + "/cgi/u?mail=me@corp").c_str()));
    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{"/cgi/u?key=abc&op=hi&rv=2&", "/cgi/u?key=abc&op=hi&rv=2&",
                                        "/cgi/u?mail=me@corp&op=hi&rv=2&"}));

    std::string text = log.text();
    EXPECT_NE(text.find("GET(http://alice:***@127.0.0.1:" + port + "/cgi/u?key=abc&op=hi&rv=2&#top)"),
              std::string::npos) << text;
    EXPECT_NE(text.find("ServerCommClass: ping failed [http://alice:***@127.0.0.1:" + port +
                        "/cgi/u?key=abc&op=hi&rv=2&]"),
              std::string::npos) << text;
    EXPECT_NE(text.find("ServerCommClass: ping failed [http://***@127.0.0.1:" + port +
                        "/cgi/u?mail=me@corp&op=hi&rv=2&]"),
              std::string::npos) << text;
    for (const char* secret : {"pa55word", "t0ken"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
}

TEST_F(ServerClient, CrlfRepliesLoseTheirCarriageReturns)
{
    server.setBody("qu", "ok\r\n1234\r\n2.11.5\r\n");
    server.setBody("builds", "ok\r\n1234;2.11.5\r\n1200;2.10.4\r\n");
    std::string build, tag;
    BuildList builds;
    ASSERT_TRUE(ServerCommClass::QueryBuild(1, &build, &tag, server.url().c_str()));
    ASSERT_TRUE(ServerCommClass::GetBuildList(1, &builds, server.url().c_str()));
    EXPECT_EQ(build, "1234");
    EXPECT_EQ(tag, "2.11.5");
    EXPECT_EQ(builds, (BuildList{{"1200", "2.10.4"}, {"1234", "2.11.5"}}));
}

/* What a build list may cost is bounded: up to the limit it is read whole,
 * one build more and it is refused with the reason. */
TEST_F(ServerClient, BuildListsLongerThanTheLimitAreRefused)
{
    for (uint32_t count : {FLINTOR_MAX_BUILDS, FLINTOR_MAX_BUILDS + 1, 5u * FLINTOR_MAX_BUILDS}) {
        SCOPED_TRACE(count);
        std::string body = "ok\n";
        for (uint32_t i = 0; i < count; i++)
            body += std::to_string(i) + ";1\n";
        server.setBody("builds", body);
        BuildList builds;
        std::string problem;
        bool ok = ServerCommClass::GetBuildList(1, &builds, server.url().c_str(), &problem);
        if (count <= FLINTOR_MAX_BUILDS) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(builds.size(), (size_t)count);
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(builds.empty());
            EXPECT_EQ(problem, "the server listed more than 65536 builds");
        }
    }
}

TEST_F(ServerClient, FailuresLeaveResultsAndEmptyTheBuildList)
{
    struct Case {
        const char* what;
        StubReply reply;
    };
    StubReply notFound;
    notFound.status = 404;
    notFound.body = "ok\n1\n2\n";
    StubReply redirect;
    redirect.status = 302;
    redirect.body = "ok\n";
    StubReply notOk;
    notOk.body = "OK\n1\n2\n";
    StubReply empty;
    empty.body = "";
    StubReply dropped;
    dropped.closeWithoutReply = true;
    StubReply truncated;
    truncated.body = "ok\n1234;2.11.5\n";
    truncated.partialBytes = 5;
    Case cases[] = {{"404", notFound}, {"302", redirect}, {"not ok", notOk},
                    {"empty", empty},  {"dropped", dropped}, {"truncated", truncated}};
    for (const auto& c : cases) {
        server.setReply("qu", c.reply);
        server.setReply("builds", c.reply);
        server.setReply("hi", c.reply);
        std::string build = "keep", tag = "keep";
        BuildList builds{{"x", "y"}};
        EXPECT_FALSE(ServerCommClass::ping(server.url().c_str())) << c.what;
        EXPECT_FALSE(ServerCommClass::QueryBuild(1, &build, &tag, server.url().c_str())) << c.what;
        EXPECT_FALSE(ServerCommClass::GetBuildList(1, &builds, server.url().c_str())) << c.what;
        EXPECT_EQ(build, "keep") << c.what;
        EXPECT_EQ(tag, "keep") << c.what;
        EXPECT_TRUE(builds.empty()) << c.what;
    }
}

TEST_F(ServerClient, ServerDownFailsAtOnce)
{
    std::string url = server.url();
    server.stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServerCommClass::ping(url.c_str()));
    /* Refused, not timed out. */
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ServerClient, StalledServerIsBoundedByTheLowSpeedTime)
{
    ServerCommClass::setTimeouts(2000, 1);
    StubReply stall;
    stall.delayMs = 20000;
    server.setReply("bird", stall);
    std::string data = "keep";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServerCommClass::GetBuild(1, "t", "1", &data, server.url().c_str(), false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(data, "keep");

    /* Headers and part of the body, then nothing. */
    StubReply partial;
    partial.body = "ok\n" + std::string(1000, 'A') + "\n";
    partial.partialBytes = 10;
    partial.stallMs = 20000;
    server.setReply("bird", partial);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServerCommClass::GetBuild(1, "t", "1", &data, server.url().c_str(), false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(data, "keep");
}

TEST_F(ServerClient, ConnectTimeOutIsBounded)
{
    /* A listener that never accepts, with its queue filled: further SYNs go
     * unanswered and the connect can only time out. */
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, (sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, (sockaddr*)&addr, &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, (sockaddr*)&addr, sizeof addr);
        fillers.push_back(fd);
    }
    usleep(100 * 1000);
    ServerCommClass::setTimeouts(500, 30);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cgi/u";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ServerCommClass::ping(url.c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    for (int fd : fillers)
        close(fd);
    close(listener);
}

TEST_F(ServerClient, TokensAndCredentialsNeverReachTheLog)
{
    LogCapture log;
    server.setBody("ent_jwt", "ok\nsecretAA.secretBB.secretCC\n");
    std::string url = server.url();
    std::string withCredentials = "http://alice:pa55word@127.0.0.1:" +
                                  std::to_string(server.port()) + "/cgi/u";
    std::string token;
    ASSERT_TRUE(ServerCommClass::GetDeviceJWT(0x40F5849A, &token, withCredentials.c_str()));
    EXPECT_EQ(token, "secretAA.secretBB.secretCC");
    server.setBody("ent_jwt", "nope secretDD\n", 500);
    EXPECT_FALSE(ServerCommClass::GetDeviceJWT(0x40F5849A, &token, url.c_str()));
    server.setBody("hi", "bad\n");
    EXPECT_FALSE(ServerCommClass::ping(withCredentials.c_str()));

    std::string text = log.text();
    EXPECT_NE(text.find("GET("), std::string::npos) << text;
    EXPECT_NE(text.find("ent_jwt"), std::string::npos) << text;
    for (const char* secret : {"secretAA", "secretBB", "secretCC", "secretDD", "pa55word"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
}

TEST_F(ServerClient, OversizedReplyFails)
{
    server.setBody("bird", "ok\n" + std::string(FLINTOR_MAX_REPLY_BYTES + 10, 'A') + "\n");
    std::string data = "keep";
    EXPECT_FALSE(ServerCommClass::GetBuild(1, "t", "1", &data, server.url().c_str(), false));
    EXPECT_EQ(data, "keep");
}

class SpinnerDisplay : public FlintorDisplayInterface {
public:
    void clear(bool) override {}
    void progress(double, const char*) override {}
    void spinner(bool active, const char* label) override
    {
        calls.push_back(std::string(active ? "on " : "off ") + label);
    }
    void message(const char* text) override { out += std::string(text) + "\n"; }
    void error(const char* text) override { err += std::string(text) + "\n"; }
    std::vector<std::string> calls;
    std::string out, err;
};

TEST_F(ServerClient, DownloadAnimatesTheSpinnerWhileTheWorkerWaits)
{
    flintor_test::Bytes bird =
        flintor_test::BirdBuilder().description("2.11.5", 0x13, "Rovask").image(0x1000, {1, 2, 3, 4}).build();
    StubReply slow;
    slow.body = "ok\n" + testsupport::Base64Encode(bird) + "\n";
    slow.delayMs = 450;
    server.setReply("bird", slow);
    testsupport::TempDir store;
    SpinnerDisplay display;
    FlintorApplication app(server.url().c_str(), store.path().c_str(), &display);
    EXPECT_EQ(app.Download_Firmware(0x40F5849A, "", false, true), 1234u) << display.err;
    ASSERT_GE(display.calls.size(), 4u);
    for (size_t i = 0; i + 1 < display.calls.size(); i++)
        EXPECT_EQ(display.calls[i], "on Downloading");
    EXPECT_EQ(display.calls.back(), "off Downloading");
    EXPECT_EQ(server.targets().back(),
              "/cgi/u?bld=1234&fw=2.11.5&no_cal=true&op=bird&sn=40F5849A&");
    EXPECT_EQ(testsupport::ReadFile(store.path() + "/40F5849A/1234.bird"),
              std::string(bird.begin(), bird.end()));
}

TEST_F(ServerClient, DownloadRejectsBadArgumentsBeforeAnyRequest)
{
    testsupport::TempDir store;
    SpinnerDisplay display;
    FlintorApplication app(server.url().c_str(), store.path().c_str(), &display);
    flintor_test::Bytes bird = flintor_test::BirdBuilder().image(0x1000, {1, 2, 3, 4}).build();
    server.setBody("bird", "ok\n" + testsupport::Base64Encode(bird) + "\n");
    EXPECT_EQ(app.Download_Firmware(0x40F5849A, " 1234x", false, false), 1234u) << "strtoul rules";
    server.clearTargets();
    display.err.clear();
    EXPECT_EQ(app.Download_Firmware(0x40F5849A, "abc", false, false), 0u);
    EXPECT_EQ(app.Download_Firmware(0x40F5849A, "99999999999", false, false), 0u);
    EXPECT_EQ(app.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.err, "Build number 'abc' must be an number\n"
                           "Build number '99999999999' must be an number\n"
                           "Serial Number must be non-zero\n");
    EXPECT_TRUE(server.targets().empty());
}

}  // namespace
