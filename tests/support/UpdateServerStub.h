/*
 * A scriptable stand-in for the update server on 127.0.0.1 (port chosen by
 * the system).  Answers GET requests by their "op" query value, records
 * every raw request target, and can delay, cut short or drop a reply.
 */
#ifndef FLINTOR_TEST_UPDATE_SERVER_STUB_H
#define FLINTOR_TEST_UPDATE_SERVER_STUB_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct StubReply {
    int status = 200;
    std::string body;
    /* Wait this long before sending anything. */
    int delayMs = 0;
    /* Close the connection without a reply. */
    bool closeWithoutReply = false;
    /* Send only this many body bytes (-1: all), then wait stallMs, then close. */
    long partialBytes = -1;
    int stallMs = 0;
};

class UpdateServerStub {
public:
    /* Binds and starts serving; default replies for hi, qu, builds, bird
     * (an empty "ok"), ent_jwt and fix.  Unknown ops get 404. */
    UpdateServerStub();
    ~UpdateServerStub();
    UpdateServerStub(const UpdateServerStub&) = delete;
    UpdateServerStub& operator=(const UpdateServerStub&) = delete;

    uint16_t port() const { return m_port; }
    /* http://127.0.0.1:PORT/cgi/u */
    std::string url() const;

    void setReply(const std::string& op, const StubReply& reply);
    void setBody(const std::string& op, const std::string& body, int status = 200);
    /* Raw request targets ("/cgi/u?op=hi&rv=2&"), in arrival order. */
    std::vector<std::string> targets() const;
    /* The "op" values of the recorded targets. */
    std::vector<std::string> ops() const;
    void clearTargets();
    /* Stops the server thread (also done by the destructor); bounded. */
    void stop();

private:
    void run();
    void serve(int fd);
    bool waitStop(int ms);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, StubReply> m_replies;
    std::vector<std::string> m_targets;
};

/* Standard Base64 with padding. */
std::string Base64Encode(const std::vector<uint8_t>& bytes);

}  // namespace testsupport

#endif
