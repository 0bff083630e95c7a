/*
 * Store slots (command 4) and factory data (command 0x5E, '^') for the
 * device simulator.  Registers its handlers on a Device; keeps the slots
 * and factory areas of every module address behind the connection.
 *
 * Store requests and replies (device side; numbers big-endian):
 *   capacity    04 01 st sl        -> 04 01 st sl hi lo
 *   size        04 02 st sl        -> 04 02 st sl hi lo
 *   open read   04 03 st sl        -> 04 03 st sl handle
 *   open write  04 04 st sl        -> 04 04 st sl handle
 *   read        04 06 h            -> 04 06 h <up to 25 bytes> (none at the end)
 *   write       04 07 h <1..25>    -> 04 07 h sum   (sum of the chunk mod 256)
 *   close       04 08 h            -> 04 08 h 00    (a written slot takes its bytes,
 *                                                    unless a chunk was refused)
 *   error       04 op|80 st sl code (ops 1-4), 04 op|80 h code (ops 6-8)
 * A slot that was never defined answers every operation with error 3 (not
 * found); writing past a slot's capacity is error 15 (overrun).
 *
 * Factory data (byte 1: area in the low 4 bits, flags 0x40 first, 0x10
 * write, 0x20 close):
 *   read        5E a|40 (first), 5E a (next) -> 5E a <up to 26 bytes>
 *   write       5E a|50 (first), 5E a|10 <up to 26 bytes> -> 5E a
 *   close       5E 20 hi lo        -> 5E 00; a write whose count differs
 *                                     from the bytes received -> 5E 80 06
 *
 * Thread-safe.  Destroy it before its Device.
 */
#ifndef DEVSIM_STORESLOTSIM_H
#define DEVSIM_STORESLOTSIM_H

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "DeviceSim.h"

namespace devsim {

class StoreSlotSim {
public:
    static constexpr uint8_t kStoreCommand = 4;
    static constexpr uint8_t kFactoryCommand = 0x5E;

    enum class Step {
        Capacity, Size, OpenRead, OpenWrite, Read, Write, Close,
        FactoryRead, FactoryWrite, FactoryClose, Count
    };
    enum class Fault {
        None,
        ErrorReply,    /* the error form of the reply, with the fault's code */
        NoReply,       /* taken, not answered */
        WrongChecksum, /* write: the sum is off by one */
        ShortReply,    /* the reply without its last byte (a read or factory
                          read: without any data bytes) */
        LongReply,     /* the reply with one byte more */
        OtherModule,   /* the normal reply, but from another module address */
    };

    explicit StoreSlotSim(Device& device);
    ~StoreSlotSim();
    StoreSlotSim(const StoreSlotSim&) = delete;
    StoreSlotSim& operator=(const StoreSlotSim&) = delete;

    /* ---- contents ---- */
    void defineSlot(uint8_t address, uint8_t store, uint8_t slot, uint16_t capacity,
                    const std::vector<uint8_t>& bytes = {});
    std::vector<uint8_t> slot(uint8_t address, uint8_t store, uint8_t slot) const;
    void setFactoryData(uint8_t address, uint8_t area, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> factoryData(uint8_t address, uint8_t area) const;

    /* ---- faults ----
     * The fault hits occurrences after+1 ... after+times of the step's
     * requests from now on (times -1: all of them).  One fault per step. */
    void setFault(Step step, Fault fault, uint8_t code = 0, int times = -1, int after = 0);
    void clearFaults();

    /* ---- observation ---- */
    int requests(Step step) const;
    /* Handles currently open (opened and not closed). */
    int openHandles() const;

private:
    struct Slot {
        uint16_t capacity = 0;
        std::vector<uint8_t> bytes;
    };
    struct Open {
        std::tuple<uint8_t, uint8_t, uint8_t> slot;  /* address, store, slot */
        bool writing = false;
        bool failed = false;  /* a chunk was refused: the close keeps the old bytes */
        size_t position = 0;
        std::vector<uint8_t> written;
    };
    struct FactoryState {
        uint8_t area = 0;
        bool writing = false;
        size_t position = 0;
        std::vector<uint8_t> written;
    };
    struct FaultSpec {
        Fault fault = Fault::None;
        uint8_t code = 0;
        int times = -1;
        int after = 0;
    };

    void handleStore(const Packet& request, Replier& reply);
    void handleFactory(const Packet& request, Replier& reply);
    /* Counts the request; the fault that hits it. */
    FaultSpec faultFor(Step step);
    /* Sends `normal` as the fault shapes it (`error` is its error form). */
    static void answer(Replier& reply, uint8_t address, const FaultSpec& f,
                       std::vector<uint8_t> normal, std::vector<uint8_t> error);

    Device& device_;
    mutable std::mutex lock_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, Slot> slots_;
    std::map<std::pair<uint8_t, uint8_t>, Open> open_;  /* (address, handle) */
    uint8_t nextHandle_ = 1;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> factory_;
    std::map<uint8_t, FactoryState> factoryState_;
    FaultSpec faults_[(int)Step::Count];
    int counts_[(int)Step::Count] = {};
};

}  // namespace devsim

#endif
