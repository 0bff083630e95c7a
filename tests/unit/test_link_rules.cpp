/*
 * The link's sync state machine and heartbeat rule, as tables.
 */
#include <gtest/gtest.h>

#include <vector>

#include "aLinkRules.h"

namespace {

struct SyncCase {
    const char* name;
    uint32_t from;
    uint8_t address;  /* remembered sync address before the byte */
    uint8_t byte;
    aLinkSyncAction action;
    uint32_t to;      /* state after (unchanged on Restart) */
};

// Each case starts a machine in its from state with its remembered address, feeds one byte, and
// checks both the action and the resulting state. A Restart leaves the state where it was, so an
// odd address 0x07 in Byte1 stays in Byte1, and the unknown state 9 stays 9.
TEST(LinkSyncMachine, OneByteTransitions)
{
    const SyncCase cases[] = {
        {"start, any byte resends", kSyncStateStart, 0, 0x06, aLinkSyncRestart, kSyncStateStart},
        {"byte1 even address", kSyncStateByte1, 0, 0x06, aLinkSyncContinue, kSyncStateByte2},
        {"byte1 zero", kSyncStateByte1, 0, 0x00, aLinkSyncRestart, kSyncStateByte1},
        {"byte1 odd", kSyncStateByte1, 0, 0x07, aLinkSyncRestart, kSyncStateByte1},
        {"byte2 zero", kSyncStateByte2, 6, 0x00, aLinkSyncContinue, kSyncStateByte3},
        {"byte2 other", kSyncStateByte2, 6, 0x01, aLinkSyncContinue, kSyncStateStart},
        {"byte3 same address", kSyncStateByte3, 6, 0x06, aLinkSyncContinue, kSyncStateByte4},
        {"byte3 other address", kSyncStateByte3, 6, 0x08, aLinkSyncContinue, kSyncStateStart},
        {"byte4 zero: in sync", kSyncStateByte4, 6, 0x00, aLinkSyncDone, kSyncStateIdle},
        {"byte4 other", kSyncStateByte4, 6, 0x02, aLinkSyncContinue, kSyncStateStart},
        {"idle, any byte", kSyncStateIdle, 0, 0x06, aLinkSyncRestart, kSyncStateIdle},
        {"unknown state", 9, 0, 0x06, aLinkSyncRestart, 9},
    };
    for (const auto& c : cases) {
        // The brace order here is state first, then address, which is why the checks read m.state
        // and m.address.
        aLinkSyncMachine m{c.from, c.address};
        EXPECT_EQ(aLinkSync_Step(&m, c.byte), c.action) << c.name;
        EXPECT_EQ(m.state, c.to) << c.name;
    }
}

struct SyncRun {
    const char* name;
    std::vector<uint8_t> bytes;
    bool synced;
    uint8_t address;
    uint32_t endState;
};

/* Feeds bytes from kSyncStateByte1 (sync packets just sent); a Restart puts
 * the machine back to Byte1 as the engine's resend does. */
TEST(LinkSyncMachine, ByteSequences)
{
    // Trace of "noise then answer": 0x01 is odd and 0x00 is zero, so each gives a Restart back to
    // Byte1. Then 06 00 06 00 walks through Byte2, Byte3 and Byte4, and ends with Done in Idle. In
    // "stale payload", 0x03 drops the machine to Start, so 0x17 restarts it, and address 6 is
    // still remembered.
    const SyncRun runs[] = {
        {"device 6 answers", {0x06, 0x00, 0x06, 0x00}, true, 6, kSyncStateIdle},
        {"device 0x2A answers", {0x2A, 0x00, 0x2A, 0x00}, true, 0x2A, kSyncStateIdle},
        {"6 0 8 falls back to start", {0x06, 0x00, 0x08}, false, 6, kSyncStateStart},
        {"noise then answer", {0x01, 0x00, 0x06, 0x00, 0x06, 0x00}, true, 6, kSyncStateIdle},
        {"stale payload then answer", {0x06, 0x03, 0x17}, false, 6, kSyncStateByte1},
    };
    for (const auto& r : runs) {
        aLinkSyncMachine m{kSyncStateByte1, 0};
        bool synced = false;
        for (uint8_t b : r.bytes) {
            aLinkSyncAction a = aLinkSync_Step(&m, b);
            // The reset mirrors the engine's resend of the sync packets. Without it, a machine in
            // Start would answer every later byte with Restart and could never reach Done.
            if (a == aLinkSyncRestart)
                m.state = kSyncStateByte1;
            if (a == aLinkSyncDone)
                synced = true;
        }
        EXPECT_EQ(synced, r.synced) << r.name;
        EXPECT_EQ(m.address, r.address) << r.name;
        EXPECT_EQ(m.state, r.endState) << r.name;
    }
}

struct HeartbeatCase {
    const char* name;
    uint8_t address, length;
    std::vector<uint8_t> data;
    bool heartbeat;
    uint8_t answer;
};

TEST(LinkHeartbeat, Rule)
{
    // These cases expect a heartbeat only for a packet of length 2 whose first byte is 0. The
    // answer is the second byte plus 2, modulo 256, so 0xFF becomes 0x01.
    const HeartbeatCase cases[] = {
        {"up 0 -> 2", 6, 2, {0, 0}, true, 2},
        {"down 1 -> 3", 6, 2, {0, 1}, true, 3},
        {"wraps", 0x10, 2, {0, 0xFF}, true, 1},
        {"length 3 is no heartbeat", 6, 3, {0, 1, 2}, false, 0},
        {"length 1 is no heartbeat", 6, 1, {0}, false, 0},
        {"command 1 is no heartbeat", 6, 2, {1, 0}, false, 0},
    };
    for (const auto& c : cases) {
        aPacket* p = aPacket_CreateWithData(c.address, c.length, c.data.data());
        ASSERT_NE(p, nullptr);
        // Both reply bytes are prefilled with 0xEE, so a reply the call did not write shows up as
        // a wrong value.
        uint8_t addr = 0, reply[2] = {0xEE, 0xEE};
        EXPECT_EQ(aLink_HeartbeatReply(p, &addr, reply), c.heartbeat) << c.name;
        if (c.heartbeat) {
            EXPECT_EQ(addr, c.address) << c.name;
            EXPECT_EQ(reply[0], 0) << c.name;
            EXPECT_EQ(reply[1], c.answer) << c.name;
        }
        aPacket_Destroy(&p);
    }
    uint8_t addr, reply[2];
    // A null packet is expected to give false, not a reply.
    EXPECT_FALSE(aLink_HeartbeatReply(nullptr, &addr, reply));
}

}  // namespace
