/*
 * UEI behaviour for the device simulator: a value store that answers UEI
 * gets and sets of any entity, byte arrays in numbered chunks, error
 * replies, the system entity's values, the module information command
 * (0x49), the debug echo (0x17), stream subscriptions (0x5D) and several module addresses behind
 * one connection (a router).
 *
 * Values are keyed by (module address, command, option, index, subindex).
 * How a set is parsed depends on the option's kind: define() it, or the
 * kind of a value already stored under subindex 0 is used, or (neither)
 * the request's length tells (3 action, 4 u8, 5 u16, 7 u32, else a byte
 * array chunk).  An option defined with subindexes reads a subindex byte
 * after the specifier in gets (length 4) and sets.
 *
 * Wire rules (device side):
 *   get  {cmd, opt|0x40, idx|0x20 [, sub]}  -> {cmd, opt, idx, value BE}
 *        byte arrays: chunks {cmd, opt, idx, <=24 bytes, seq}, seq bit 7 =
 *        more follow, bits 0-6 = chunk number modulo 128
 *   set  {cmd, opt|0x80, idx|0x20 [, sub], value} -> {cmd, opt|0xC0, idx}
 *        byte arrays arrive in chunks; the reply follows the last one
 *   error reply: {cmd, opt or opt|0xC0, idx|0x80, code}
 *   unknown value on get: error 29 (invalid option)
 *
 * Thread-safe.  Handlers run on the simulator thread.
 */
#ifndef DEVSIM_UEISTORE_H
#define DEVSIM_UEISTORE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "DeviceSim.h"

namespace devsim {

enum class ValueKind { U8, U16, U32, Bytes, Action };

class UeiStore {
public:
    /* Registers its handlers on `device` and fills the system entity of the
     * device's own module address. */
    explicit UeiStore(Device& device);
    ~UeiStore();
    UeiStore(const UeiStore&) = delete;
    UeiStore& operator=(const UeiStore&) = delete;

    /* Router: one more module behind the same connection, with its own
     * system entity (router address = the device's own address). */
    void addModule(uint8_t address, uint32_t serialNumber, uint8_t model);

    /* ---- schema and values ---- */
    void define(uint8_t command, uint8_t option, ValueKind kind, bool subindexed = false);
    void put(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
             uint32_t value, ValueKind kind);
    void putBytes(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                  const std::vector<uint8_t>& bytes);
    void erase(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex = 0);
    bool get(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
             uint32_t* value) const;
    std::vector<uint8_t> bytes(uint8_t address, uint8_t command, uint8_t option, uint8_t index) const;
    /* Actions (sets without a value) received for this option. */
    int calls(uint8_t address, uint8_t command, uint8_t option, uint8_t index = 0) const;

    /* ---- faults ---- */
    /* Every get and set of this option answers an error reply with `code`. */
    void setError(uint8_t address, uint8_t command, uint8_t option, uint8_t code);
    void clearErrors();
    /* The next `times` requests (-1: all) to `address` whose data begins
     * with `prefix` are answered with `replies` (sent as they are, possibly
     * none) instead of the normal answer. */
    void overrideReply(uint8_t address, const std::vector<uint8_t>& prefix,
                       const std::vector<Packet>& replies, int times = -1);
    void clearOverrides();
    /* Late replies: the next `times` requests (gets and sets; -1: all) to
     * `address` of this command and option (the option without its flag
     * bits) are answered as usual, and then `extra` more replies follow, in
     * order: Late::Error an error reply of the answer's option and index
     * with `code`, Late::Answer the whole answer once more (a get's value
     * as it is now, a set's acknowledgement).  Off by default. */
    enum class Late { Error, Answer };
    void lateReplies(uint8_t address, uint8_t command, uint8_t option, const std::vector<Late>& extra,
                     uint8_t code = 24, int times = 1);
    void clearLateReplies();

    /* ---- module information (0x49) ---- */
    void setBuild(uint8_t address, uint32_t build);
    void setClassQuantity(uint8_t address, uint8_t entityClass, uint8_t count);
    void setSubClassQuantity(uint8_t address, uint8_t entityClass, uint8_t subClass, uint8_t count);
    void setEntityGroup(uint8_t address, uint8_t entityClass, uint8_t subClass, uint8_t group);

    /* ---- streams ---- */
    /* Subscriptions received (0x5D option 0x81), as their 32-bit values
     * (module, command, option, index from the high byte down). */
    std::set<uint32_t> subscriptions() const;
    /* Streams as a device does (off by default): from now on, every
     * `intervalMs`, one sample of each stream subscribed to, to every
     * connection: kind 3, from the subscription's module address, its value
     * counting that stream's samples from 1 (an element 0xFF of the
     * subscription is sent as 0).  A stream turned off goes on for
     * `afterOffMs` more (a device that stops late).  0 stops streaming. */
    void streamSubscriptions(uint32_t intervalMs, uint32_t afterOffMs = 0);
    /* Samples sent so far of the stream with this 32-bit value. */
    uint32_t samplesSent(uint32_t subscription) const;
    /* A stream packet: kinds 1-3 (u8, u16, u32), 5-7 (the same with a
     * subindex); `status` non-zero makes it a status packet. */
    static Packet streamSample(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t kind, uint32_t value, uint8_t subindex = 0,
                               uint64_t timestamp = 0, uint8_t status = 0);

    /* Chunks of a byte-array get reply, as the device sends them. */
    static std::vector<Packet> bytesReply(uint8_t address, uint8_t command, uint8_t option,
                                          uint8_t index, const std::vector<uint8_t>& bytes,
                                          uint8_t firstSequence = 0);

    /* Values the system entity of a module gets by default. */
    static constexpr uint32_t kDefaultVersion = 0x2B05000Au;
    static constexpr uint32_t kDefaultBuild = 4711;

private:
    struct Value {
        ValueKind kind = ValueKind::U32;
        uint32_t number = 0;
        std::vector<uint8_t> bytes;
    };
    using Key = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t, uint8_t>;
    using OptionKey = std::tuple<uint8_t, uint8_t, uint8_t>;  /* address, command, option */
    struct Def {
        ValueKind kind;
        bool subindexed;
    };
    struct Override {
        uint8_t address;
        std::vector<uint8_t> prefix;
        std::vector<Packet> replies;
        int times;
    };
    struct LateRule {
        uint8_t address;
        uint8_t command;
        uint8_t option;
        std::vector<Late> extra;
        uint8_t code;
        int times;
    };
    struct Pending {
        std::vector<uint8_t> bytes;
        uint8_t next = 0;
    };

    void handleUEI(const Packet& request, Replier& reply);
    void answerUEI(const Packet& request, Replier& reply);
    void sendLate(const Packet& request, const std::vector<Packet>& answer, Replier& reply);
    void handleInfo(const Packet& request, Replier& reply);
    void handleStream(const Packet& request, Replier& reply);
    void answerStream(const Packet& request, Replier& reply);
    bool applyOverride(const Packet& request, Replier& reply);
    void fillSystem(uint8_t address, uint32_t serialNumber, uint8_t model, uint8_t router);
    ValueKind kindOf(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                     size_t valueLength, bool* subindexed) const;

    Device& device_;
    std::vector<uint8_t> commands_;
    mutable std::mutex lock_;
    std::map<Key, Value> values_;
    std::map<std::pair<uint8_t, uint8_t>, Def> defs_;
    std::map<OptionKey, uint8_t> errors_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, int> calls_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, Pending> pending_;
    std::vector<Override> overrides_;
    std::vector<LateRule> late_;
    std::map<uint8_t, uint32_t> builds_;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> classQuantities_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, uint8_t> subClassQuantities_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, uint8_t> groups_;
    std::set<uint32_t> subscriptions_;
    /* streaming (under lock_) */
    void streamLoop();
    void stopStreaming();
    uint32_t streamIntervalMs_ = 0;
    uint32_t streamAfterOffMs_ = 0;
    std::map<uint32_t, uint64_t> turnedOff_;  /* subscription -> ms it was turned off */
    std::map<uint32_t, uint32_t> samplesSent_;
    std::condition_variable streamWake_;
    std::thread streamer_;
};

}  // namespace devsim

#endif
