/*
 * Device simulator: one simulated Tessal device speaking the packet protocol
 * over TCP (its own 127.0.0.x address), a pseudo-terminal and the simulated
 * USB backend.  Usable as a thread inside a test (construct, open transports,
 * poke knobs, read the recording) and from the `devsim` program.
 *
 * Built-in behaviour:
 *  - framing: [address][length][data]; a byte that cannot start a packet or a
 *    length above 28 is a framing error: the parser skips bytes until a
 *    packet can start again (counted in framingErrors());
 *  - sync / module-address query: [0xAD][0x00] is answered by an empty packet
 *    from the module address; of a burst of sync packets (each at most
 *    Config::syncBurstMs, 50 by default, after the previous one on the same
 *    connection) only the first two are answered, so the host's six sync
 *    packets get [addr][0][addr][0];
 *  - force-route [0xAF][0x01][route]: recorded (lastRoute()), no reply;
 *  - heartbeats: a heartbeat from the host with value 0 or 1 is answered with
 *    value + 2; sendHeartbeat() sends one to the host;
 *  - commands: a packet to the module address with data[0] = command is
 *    given to the handler registered for that command (setHandler); 0x17
 *    (debug echo) is registered by default and sends the packet back.
 *    Unhandled commands are only recorded.
 *
 * All public methods are thread-safe.  Handlers run on the simulator's own
 * thread with its state locked: they reply through the Replier and must not
 * call back into the Device.
 */
#ifndef DEVSIM_DEVICESIM_H
#define DEVSIM_DEVICESIM_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimUsbEndpoint;

namespace devsim {

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;  /* at most 28 bytes */

    Packet() = default;
    Packet(uint8_t a, std::vector<uint8_t> d) : address(a), data(std::move(d)) {}
    std::vector<uint8_t> wire() const;
    bool operator==(const Packet& o) const { return address == o.address && data == o.data; }
};

enum class Transport { TCP, Pty, USB };
enum class Direction { FromHost, ToHost };

/* One recorded packet (or raw bytes the simulator sent, e.g. garbage). */
struct Record {
    uint64_t ms = 0;        /* milliseconds since the Device was made */
    Direction direction = Direction::FromHost;
    Transport transport = Transport::TCP;
    int session = 0;        /* connection number, 1 for the first */
    Packet packet;
    bool raw = false;       /* bytes sent outside the framing (garbage) */
    std::vector<uint8_t> bytes;  /* raw bytes when raw */
};

struct Config {
    uint8_t moduleAddress = 6;
    uint32_t serialNumber = 0x1A2B3C4D;
    uint8_t model = 17;
    /* Sync packets (module-address queries) that come at most this many ms
     * after the previous one are one burst, of which only the first two are
     * answered. */
    uint32_t syncBurstMs = 50;
};

class Device;

/* What a command handler uses to answer. */
class Replier {
public:
    virtual ~Replier() = default;
    virtual void send(const Packet& p) = 0;
    virtual uint8_t moduleAddress() const = 0;
    virtual Transport transport() const = 0;
    virtual int session() const = 0;
};

using Handler = std::function<void(const Packet& request, Replier& reply)>;

class Device {
public:
    explicit Device(Config config = Config());
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const Config& config() const { return config_; }

    /* TCP on ip (dotted, e.g. "127.0.0.2") and port (0: the system picks).
     * Several hosts may connect at once. */
    bool listenTcp(const std::string& ip, uint16_t port, std::string* error = nullptr);
    uint16_t tcpPort() const;
    /* Network-order IPv4 address the device listens on. */
    uint32_t tcpAddress() const;
    /* Closes the listening socket and every TCP connection (FIN). */
    void closeTcp();

    /* A pseudo-terminal; the host opens ptyPath() as its serial port. */
    bool openPty(std::string* error = nullptr);
    std::string ptyPath() const;

    /* The simulated USB backend: the device appears in `dir` (what
     * TESSAL_SIM_USB_DIR names) with the configured serial number and model. */
    bool attachUsb(const std::string& dir, std::string* error = nullptr);
    /* Unplugs: closes the host's USB connection and leaves the enumeration. */
    void detachUsb();

    /* A restart, as a device does after LOAD and REBOOT: every open TCP and
     * USB connection ends (RST when reset, else FIN), USB unplugs, and the
     * TCP port stops taking connections: Refuse closes it (connections are
     * refused), Silent leaves the host's SYNs unanswered.  comeBack() makes
     * the device reachable again on the same address, port and USB serial
     * number. */
    enum class Away { Refuse, Silent };
    /* false when it was away already */
    bool goAway(bool reset, Away how = Away::Refuse);
    bool comeBack(std::string* error = nullptr);
    bool isAway() const;

    /* Ends every transport and the simulator thread (also done by ~Device). */
    void stop();

    /* Router: packets to these module addresses reach the command handlers
     * too (several modules behind one connection); request.address tells
     * the handler which module was asked. */
    void addModuleAddress(uint8_t address);

    /* Command handlers, keyed by the command byte (data[0]). */
    void setHandler(uint8_t command, Handler handler);
    void removeHandler(uint8_t command);

    /* ---- fault knobs ---- */
    /* Silent: nothing is sent (no sync, no replies, no heartbeat answers). */
    void setSilent(bool silent);
    /* Every reply leaves this many ms after the request arrived. */
    void setReplyDelay(uint32_t ms);
    /* A device that is slow on some requests only: the replies to the next
     * `times` requests (-1: all) to `address` whose data begins with
     * `prefix` leave `ms` after the request arrived, the second reply of one
     * request `gapMs` after the first, and so on; the replies to other
     * requests meanwhile leave as usual, before the slow ones when they are
     * due earlier.  A request that gets no reply (a byte-array chunk that
     * more chunks follow) does not count.  Rules apply in the order given. */
    void delayReplies(uint8_t address, const std::vector<uint8_t>& prefix, uint32_t ms,
                      uint32_t gapMs = 0, int times = 1);
    void clearReplyDelays();
    /* Delayed replies not sent yet, over every connection. */
    size_t pendingReplies() const;
    /* Sends raw bytes to every open connection now (e.g. to force a resync). */
    void injectBytes(const std::vector<uint8_t>& bytes);
    /* Sends a packet to every open connection now. */
    void sendPacket(const Packet& p);
    /* Heartbeat [addr][2][0][value] to every open connection. */
    void sendHeartbeat(uint8_t value);
    /* After n more packets from the host, closes that connection (FIN). */
    void dropAfter(int n);
    /* Closes every open connection: reset=true aborts TCP connections with
     * RST, false closes them with FIN. */
    void dropConnections(bool reset);

    /* ---- recording ---- */
    /* Recording is on from the start; off, nothing more is kept (for long
     * benchmark runs). */
    void setRecording(bool on);
    std::vector<Record> records() const;
    std::vector<Packet> received() const;  /* packets from the host, in order */
    void clearRecords();
    /* Waits (at most timeoutMs) until pred(records) is true; returns it. */
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& pred, int timeoutMs) const;
    /* Waits until at least n packets came from the host. */
    bool waitForReceived(size_t n, int timeoutMs) const;

    int lastRoute() const;          /* -1 until a force-route came */
    uint32_t framingErrors() const;
    int connectionsAccepted() const;
    int openConnections() const;
    /* Most USB sessions the device held at once (a session whose host had
     * closed it before the next one came does not count). */
    int peakUsbSessions() const;

private:
    struct Session;
    class SessionReplier;

    void run();
    void wake();
    void ensureThread();
    void closeSession(Session& s, bool reset);
    void onBytes(Session& s, const uint8_t* data, size_t n);
    void onPacket(Session& s, const Packet& p);
    void queueSend(Session& s, const std::vector<uint8_t>& bytes, bool delayed);
    void flushSession(Session& s);
    void noteUsbSessions();
    void record(Direction d, const Session& s, const Packet& p);
    uint64_t nowMs() const;

    Config config_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    bool running_ = false;
    int wakeFd_[2] = {-1, -1};

    int tcpListen_ = -1;
    uint16_t tcpPort_ = 0;
    uint32_t tcpAddress_ = 0;
    std::string tcpIp_;
    int netnsFd_ = -1;          /* the network namespace listenTcp ran in */
    bool away_ = false;
    bool tcpWasListening_ = false;
    bool usbWasAttached_ = false;
    int holdListen_ = -1;       /* Silent: the listener whose queue is full */
    int filler_ = -1;           /* Silent: our connection that fills it */
    int ptyMaster_ = -1;
    int ptyHold_ = -1;          /* our own slave fd: keeps the master from hanging up */
    std::string ptyPath_;
    std::unique_ptr<::SimUsbEndpoint> usb_;

    std::vector<std::unique_ptr<Session>> sessions_;
    int nextSession_ = 1;
    std::map<uint8_t, Handler> handlers_;
    std::vector<uint8_t> extraAddresses_;
    bool silent_ = false;
    uint32_t delayMs_ = 0;
    struct DelayRule {
        uint8_t address;
        std::vector<uint8_t> prefix;
        uint32_t ms;
        uint32_t gapMs;
        int times;
    };
    std::vector<DelayRule> delayRules_;
    int dropAfter_ = -1;
    int lastRoute_ = -1;
    uint32_t framingErrors_ = 0;
    int accepted_ = 0;
    int peakUsb_ = 0;
    std::vector<Record> records_;
    bool recording_ = true;
    uint64_t start_ = 0;
};

}  // namespace devsim

#endif
