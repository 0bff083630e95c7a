// Multicast helpers on the loopback interface, inside the test's own network
// namespace.
#include "NetnsTest.h"

#include "aMulticast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kGroup = netns::Addr("232.2.2.7");
constexpr uint16_t kPort = 9901;

// Uses the monotonic clock, so a change to the wall clock cannot stretch or shrink a measured
// span; for example, 2 s and 500000000 ns give 2500 ms.
uint64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

class MulticastTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp skips the test body, so no test runs outside the namespace
    // harness.
    void SetUp() override { ASSERT_TRUE(netns::InHarness()); }
};

TEST_F(MulticastTest, DatagramSentIsReceivedOnLoopback)
{
    // Interface 0 stands for 127.0.0.1, for either end.
    for (uint32_t iface : {kLoopback, 0u}) {
        SCOPED_TRACE(iface);
        // The receiver is created before the sender, so it has joined the group before anything is
        // sent; a datagram sent before the join would not be delivered to it.
        aMulticastRecord* rx = aMulticast_Create(iface, kGroup, kPort, false);
        ASSERT_NE(rx, nullptr);
        aMulticastRecord* tx = aMulticast_Create(iface, kGroup, kPort, true);
        ASSERT_NE(tx, nullptr);

        const char message[] = "multicast on lo";
        // sizeof counts the terminating NUL (16 bytes for this text), so the received bytes form a
        // complete C string for EXPECT_STREQ.
        EXPECT_EQ(aMulticast_Send(tx, message, (int)sizeof(message)), (int)sizeof(message));
        char buffer[64];
        memset(buffer, 0, sizeof(buffer));
        ASSERT_EQ(aMulticast_Receive(rx, buffer, sizeof(buffer)), (int)sizeof(message));
        EXPECT_STREQ(buffer, message);

        // Destroy takes the address of the caller's pointer and is expected to null it, so a
        // second Destroy of the same record would see nullptr.
        EXPECT_EQ(aMulticast_Destroy(&tx), 0);
        EXPECT_EQ(tx, nullptr);
        EXPECT_EQ(aMulticast_Destroy(&rx), 0);
        EXPECT_EQ(rx, nullptr);
    }
}

TEST_F(MulticastTest, ReceiverGetsOnlyItsPort)
{
    aMulticastRecord* rx = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(rx, nullptr);
    // A plain UDP datagram to the group on another port does not arrive.
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(plain, 0);
    struct in_addr lo;
    lo.s_addr = kLoopback;
    // Sends group traffic out through loopback, where the receiver joined, rather than through the
    // default route.
    ASSERT_EQ(setsockopt(plain, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)), 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort + 1);
    to.sin_addr.s_addr = kGroup;
    // The wrong-port datagram goes first; if the receiver did not filter by port, the receive
    // below would return 1 byte ("x") instead of 2.
    ASSERT_EQ(sendto(plain, "x", 1, 0, (struct sockaddr*)&to, sizeof(to)), 1);
    to.sin_port = htons(kPort);
    ASSERT_EQ(sendto(plain, "yz", 2, 0, (struct sockaddr*)&to, sizeof(to)), 2);
    close(plain);

    char buffer[8];
    EXPECT_EQ(aMulticast_Receive(rx, buffer, sizeof(buffer)), 2);
    EXPECT_EQ(std::string(buffer, 2), "yz");
    aMulticast_Destroy(&rx);
}

TEST_F(MulticastTest, ReceiveTimesOutAfterAboutOneSecond)
{
    aMulticastRecord* rx = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(rx, nullptr);
    char buffer[16];
    uint64_t start = nowMs();
    // Nothing is sent, so the receive must return -1 (timeout); the 950 to 3000 ms window
    // tolerates scheduler slack around a one-second wait.
    EXPECT_EQ(aMulticast_Receive(rx, buffer, sizeof(buffer)), -1);
    uint64_t elapsed = nowMs() - start;
    EXPECT_GE(elapsed, 950u);
    EXPECT_LT(elapsed, 3000u);
    aMulticast_Destroy(&rx);
}

TEST_F(MulticastTest, WrongDirectionAndNullRecords)
{
    aMulticastRecord* rx = aMulticast_Create(kLoopback, kGroup, kPort, false);
    aMulticastRecord* tx = aMulticast_Create(kLoopback, kGroup, kPort, true);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    char buffer[4] = {1, 2, 3, 4};
    // -3 is expected for a call in the wrong direction and -2 for a null record; Destroy also
    // returns -2 both for a pointer that holds nullptr and for a null pointer-to-pointer.
    EXPECT_EQ(aMulticast_Receive(tx, buffer, sizeof(buffer)), -3);
    EXPECT_EQ(aMulticast_Send(rx, buffer, sizeof(buffer)), -3);
    EXPECT_EQ(aMulticast_Send(nullptr, buffer, sizeof(buffer)), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof(buffer)), -2);
    aMulticastRecord* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    EXPECT_EQ(aMulticast_Destroy(&tx), 0);
    EXPECT_EQ(aMulticast_Destroy(&rx), 0);
}

TEST_F(MulticastTest, SecondReceiverOnAHeldPortFails)
{
    aMulticastRecord* first = aMulticast_Create(kLoopback, kGroup, kPort, false);
    ASSERT_NE(first, nullptr);
    // The failed create returns nullptr, so there is nothing to destroy.
    EXPECT_EQ(aMulticast_Create(kLoopback, kGroup, kPort, false), nullptr);
    // Senders bind no port, so any number of them can exist.
    aMulticastRecord* tx1 = aMulticast_Create(kLoopback, kGroup, kPort, true);
    aMulticastRecord* tx2 = aMulticast_Create(kLoopback, kGroup, kPort, true);
    EXPECT_NE(tx1, nullptr);
    EXPECT_NE(tx2, nullptr);
    aMulticast_Destroy(&tx1);
    aMulticast_Destroy(&tx2);
    aMulticast_Destroy(&first);
    // Released: the port can be had again.
    aMulticastRecord* again = aMulticast_Create(kLoopback, kGroup, kPort, false);
    // Succeeds only if Destroy released the bound port of the first receiver.
    EXPECT_NE(again, nullptr);
    aMulticast_Destroy(&again);
}

TEST_F(MulticastTest, UnusableAddressesFail)
{
    // Not a multicast group: the join is refused.
    EXPECT_EQ(aMulticast_Create(kLoopback, netns::Addr("10.9.0.77"), kPort, false), nullptr);
    // An interface address this host does not have.
    EXPECT_EQ(aMulticast_Create(netns::Addr("10.200.0.1"), kGroup, kPort, true), nullptr);
}

TEST_F(MulticastTest, WorksThroughTheVethInterfaceToo)
{
    // Receiver and sender on the host side's own address: loopback delivery.
    uint32_t host = netns::Addr(netns::HostAddr());
    ASSERT_NE(host, 0u);
    aMulticastRecord* rx = aMulticast_Create(host, kGroup, kPort, false);
    aMulticastRecord* tx = aMulticast_Create(host, kGroup, kPort, true);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(aMulticast_Send(tx, "abc", 3), 3);
    char buffer[8];
    EXPECT_EQ(aMulticast_Receive(rx, buffer, sizeof(buffer)), 3);
    aMulticast_Destroy(&tx);
    aMulticast_Destroy(&rx);
}

}  // namespace
