// Packet record, copies, accessors and the byte-by-byte assembler.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "aPacket.h"

namespace {

struct PacketFree {
    void operator()(aPacket* p) const { free(p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketFree>;

// ---------------------------------------------------------------- assembler

struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results; // result of each AddByte call, in order
    uint8_t count;             // count afterwards
    uint8_t address;
    uint8_t length;
    bool complete;
    std::vector<uint8_t> data; // expected data[0..] (rest must be 0)
};

std::vector<uint8_t> seq(uint8_t first, size_t n)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<aErr> oks(size_t n)
{
    return std::vector<aErr>(n, aErrNone);
}

std::vector<aErr> catErr(std::vector<aErr> a, const std::vector<aErr>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<AssemblyCase> assemblyCases()
{
    return {
        {"EmptyPacketFromAddress6", {0x06, 0x00}, {aErrNone, aErrNone}, 2, 6, 0, true, {}},
        {"OddAddressRefused", {0x07}, {aErrPacket}, 1, 0, 0, false, {}},
        {"ZeroAddressRefused", {0x00}, {aErrPacket}, 1, 0, 0, false, {}},
        {"SpecialSyncAddressRefused", {0xAD}, {aErrPacket}, 1, 0, 0, false, {}},
        // Completeness is count arithmetic only (count == length + 2); the
        // caller resets after any refused byte, so these never get used.
        {"TwoRefusedBytesBothCounted", {0x07, 0x00}, {aErrPacket, aErrPacket}, 2, 0, 0, true, {}},
        {"LengthOf29StoredAndRefused", {0x06, 0x1D}, {aErrNone, aErrPacket}, 2, 6, 29, false, {}},
        {"LengthOf255StoredAndRefused", {0x06, 0xFF}, {aErrNone, aErrPacket}, 2, 6, 255, false, {}},
        {"ThreeDataBytes",
         {0x08, 0x03, 0x11, 0x22, 0x33},
         oks(5),
         5,
         8,
         3,
         true,
         {0x11, 0x22, 0x33}},
        {"PartialPacketNotComplete", {0x08, 0x03, 0x11}, oks(3), 3, 8, 3, false, {0x11}},
        {"ByteBeyondAnnouncedLength",
         {0x08, 0x01, 0x55, 0x66},
         {aErrNone, aErrNone, aErrNone, aErrPacket},
         4,
         8,
         1,
         false,
         {0x55}},
        {"FullLength28", cat({0xFE, 28}, seq(1, 28)), oks(30), 30, 0xFE, 28, true, seq(1, 28)},
        {"ThirtyFirstByteOverruns",
         cat({0x02, 28}, seq(1, 29)),
         catErr(oks(30), {aErrOverrun}),
         31,
         2,
         28,
         false,
         seq(1, 28)},
        {"OverrunKeepsCounting",
         cat({0x02, 28}, seq(1, 31)),
         catErr(oks(30), {aErrOverrun, aErrOverrun, aErrOverrun}),
         33,
         2,
         28,
         false,
         seq(1, 28)},
        {"BadLengthThenDataStillBounded",
         cat({0x06, 0x1D}, seq(0x40, 29)),
         catErr(catErr({aErrNone, aErrPacket}, oks(28)), {aErrOverrun}),
         31,
         6,
         29,
         true,
         seq(0x40, 28)},
    };
}

void PrintTo(const AssemblyCase& c, std::ostream* os)
{
    *os << c.name;
}

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, FeedsBytes)
{
    const AssemblyCase& c = GetParam();
    ASSERT_EQ(c.bytes.size(), c.results.size()) << "bad table row";
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.bytes.size(); ++i)
        EXPECT_EQ(aPacket_AddByte(p.get(), c.bytes[i]), c.results[i]) << "byte " << i;
    EXPECT_EQ(p->count, c.count);
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->length, c.length);
    EXPECT_EQ(aPacket_IsComplete(p.get()), c.complete);
    EXPECT_EQ(p->check, aPACKET_CHECK);
    for (size_t i = 0; i < aPACKET_MAX_DATA; ++i) {
        uint8_t want = i < c.data.size() ? c.data[i] : 0;
        EXPECT_EQ(p->data[i], want) << "data[" << i << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Assembly, ::testing::ValuesIn(assemblyCases()),
                         [](const ::testing::TestParamInfo<AssemblyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PacketAssembler, RefusesNullAndBadCheckWord)
{
    EXPECT_EQ(aPacket_AddByte(nullptr, 6), aErrParam);
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    p->check = 0x1234;
    EXPECT_EQ(aPacket_AddByte(p.get(), 6), aErrParam);
    EXPECT_EQ(p->count, 0) << "nothing counted before the check word is accepted";
    EXPECT_EQ(p->address, 0);
}

TEST(PacketAssembler, ResetAllowsTheNextPacket)
{
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    for (uint8_t b : {0x04, 0x02, 0xAA, 0xBB})
        ASSERT_EQ(aPacket_AddByte(p.get(), b), aErrNone);
    ASSERT_TRUE(aPacket_IsComplete(p.get()));
    ASSERT_EQ(aPacket_Reset(p.get()), aErrNone);
    EXPECT_EQ(p->check, aPACKET_CHECK);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->length, 0);
    for (uint8_t d : p->data)
        EXPECT_EQ(d, 0);
    for (uint8_t b : {0x0A, 0x01, 0x5C})
        ASSERT_EQ(aPacket_AddByte(p.get(), b), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(p.get()));
    EXPECT_EQ(p->address, 0x0A);
    EXPECT_EQ(p->data[0], 0x5C);
}

TEST(PacketAssembler, CountNeverWrapsBackToRoom)
{
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(aPacket_AddByte(p.get(), 0x02), aErrNone);
    ASSERT_EQ(aPacket_AddByte(p.get(), 28), aErrNone);
    // Far more bytes than a counter of 8 bits can hold: every one past the
    // 30th must keep being refused, and data must never be overwritten.
    for (int i = 0; i < 600; ++i) {
        aErr e = aPacket_AddByte(p.get(), 0xEE);
        if (i < 28)
            ASSERT_EQ(e, aErrNone) << i;
        else
            ASSERT_EQ(e, aErrOverrun) << i;
    }
    EXPECT_EQ(p->count, 255);
    EXPECT_EQ(p->address, 0x02);
    EXPECT_EQ(p->length, 28);
}

// ---------------------------------------------------------------- creation

TEST(PacketCreate, NewPacketIsZeroedWithCheckWord)
{
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aVALIDPACKET(p.get()));
    EXPECT_EQ(p->check, 0xBEEF);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->length, 0);
    for (uint8_t d : p->data)
        EXPECT_EQ(d, 0);
    EXPECT_FALSE(aPacket_IsComplete(p.get()));
}

struct CreateCase {
    const char* name;
    uint8_t length;
    bool nullData;
    bool succeeds;
};

void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << c.name;
}

class CreateWithData : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateWithData, Limits)
{
    const CreateCase& c = GetParam();
    uint8_t src[64];
    for (size_t i = 0; i < sizeof(src); ++i)
        src[i] = static_cast<uint8_t>(0xA0 + i);
    PacketPtr p(aPacket_CreateWithData(0x12, c.length, c.nullData ? nullptr : src));
    if (!c.succeeds) {
        EXPECT_EQ(p, nullptr);
        return;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->check, aPACKET_CHECK);
    EXPECT_EQ(p->address, 0x12);
    EXPECT_EQ(p->length, c.length);
    EXPECT_EQ(p->count, c.length + 2);
    EXPECT_TRUE(aPacket_IsComplete(p.get()));
    for (size_t i = 0; i < aPACKET_MAX_DATA; ++i)
        EXPECT_EQ(p->data[i], i < c.length ? src[i] : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, CreateWithData,
                         ::testing::Values(CreateCase{"Length28", 28, false, true},
                                           CreateCase{"Length29", 29, false, false},
                                           CreateCase{"Length255", 255, false, false},
                                           CreateCase{"Length0", 0, false, true},
                                           CreateCase{"Length0NullData", 0, true, false},
                                           CreateCase{"Length5NullData", 5, true, false},
                                           CreateCase{"Length1", 1, false, true}),
                         [](const ::testing::TestParamInfo<CreateCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PacketCopy, MidAssemblyCopyIsComplete)
{
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    for (uint8_t b : {0x06, 0x04, 0x01, 0x02})
        ASSERT_EQ(aPacket_AddByte(p.get(), b), aErrNone);
    ASSERT_EQ(p->count, 4);
    PacketPtr c(aPacket_Copy(p.get()));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c.get(), p.get());
    EXPECT_EQ(c->count, 6);
    EXPECT_EQ(c->address, 0x06);
    EXPECT_EQ(c->length, 4);
    EXPECT_TRUE(aPacket_IsComplete(c.get()));
    EXPECT_EQ(0, memcmp(c->data, p->data, sizeof(c->data)));
}

TEST(PacketCopy, RefusesNullBadCheckAndOverlongSource)
{
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    p->check = 0xBEEE;
    EXPECT_EQ(aPacket_Copy(p.get()), nullptr);
    p->check = aPACKET_CHECK;
    p->address = 6;
    p->length = 29;
    EXPECT_EQ(aPacket_Copy(p.get()), nullptr);
}

// ---------------------------------------------------------------- accessors

using Accessor = aErr (*)(const aPacket*, uint8_t*);

struct AccessorCase {
    const char* name;
    Accessor get;
    uint8_t minLength; // shortest length that answers
    uint8_t expected;  // from data {0xC5, 0xFF, 0xFF}
};

void PrintTo(const AccessorCase& c, std::ostream* os)
{
    *os << c.name;
}

class Accessors : public ::testing::TestWithParam<AccessorCase> {};

TEST_P(Accessors, OutPointerFirstThenPacket)
{
    const AccessorCase& c = GetParam();
    // A NULL out-pointer is refused before the packet is looked at, even when
    // the packet is NULL or broken.
    EXPECT_EQ(c.get(nullptr, nullptr), aErrParam);
    PacketPtr bad(aPacket_Create());
    ASSERT_NE(bad, nullptr);
    bad->check = 0;
    EXPECT_EQ(c.get(bad.get(), nullptr), aErrParam);

    uint8_t out = 0x77;
    EXPECT_EQ(c.get(nullptr, &out), aErrPacket);
    EXPECT_EQ(c.get(bad.get(), &out), aErrPacket);
    EXPECT_EQ(out, 0x77);

    const uint8_t data[3] = {0xC5, 0xFF, 0xFF};
    for (uint8_t len = 0; len <= 3; ++len) {
        PacketPtr p(aPacket_CreateWithData(0x02, len, data));
        ASSERT_NE(p, nullptr);
        out = 0x77;
        if (len < c.minLength) {
            EXPECT_EQ(c.get(p.get(), &out), aErrPacket) << "length " << int(len);
            EXPECT_EQ(out, 0x77);
        } else {
            EXPECT_EQ(c.get(p.get(), &out), aErrNone) << "length " << int(len);
            EXPECT_EQ(out, c.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Accessors,
                         ::testing::Values(AccessorCase{"Cmd", aPacket_GetCmd, 1, 0xC5},
                                           AccessorCase{"Option", aPacket_GetOption, 2, 0x3F},
                                           AccessorCase{"Index", aPacket_GetIndex, 3, 0x1F}),
                         [](const ::testing::TestParamInfo<AccessorCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- misc

TEST(PacketMisc, ResetRefusesNullAndBadCheck)
{
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p, nullptr);
    p->check = 0xFEED;
    p->address = 4;
    EXPECT_EQ(aPacket_Reset(p.get()), aErrParam);
    EXPECT_EQ(p->address, 4);
}

TEST(PacketMisc, IsCompleteAndValid)
{
    EXPECT_FALSE(aPacket_IsComplete(nullptr));
    EXPECT_FALSE(aVALIDPACKET(nullptr));
    const uint8_t d[2] = {1, 2};
    PacketPtr p(aPacket_CreateWithData(4, 2, d));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aVALIDPACKET(p.get()));
    EXPECT_TRUE(aPacket_IsComplete(p.get()));
    p->check = 0xBEEE;
    EXPECT_FALSE(aVALIDPACKET(p.get()));
    EXPECT_FALSE(aPacket_IsComplete(p.get()));
}

TEST(PacketMisc, DestroyClearsPointer)
{
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
    aPacket* p = nullptr;
    EXPECT_EQ(aPacket_Destroy(&p), aErrParam);
    p = aPacket_Create();
    ASSERT_NE(p, nullptr);
    p->check = 0; // not examined
    EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
    EXPECT_EQ(p, nullptr);
}

} // namespace
