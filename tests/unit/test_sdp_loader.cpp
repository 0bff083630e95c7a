/*
 * The i.MX serial download loaders against the boot-ROM stand-in: the exact
 * bytes on a serial line and the exact reports over HID, the replies'
 * shapes, the loader's refusals and failures, and the bounds on every wait.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "RawPty.h"
#include "SDPLoader.h"
#include "SdpHid.h"
#include "SdpRom.h"
#include "TestSupport.h"
#include "aStream.h"
#include "iMXSerial.h"

using flintor_test::BirdBuilder;
using flintor_test::Bytes;
using flintor_test::patternBytes;

namespace {

// The address every loader block in these tests goes to unless a test names another; it reappears
// in the expected failure texts as 0x20001000.
constexpr uint32_t kLoaderAddress = 0x20001000;

/* A command as it crosses a serial line (16 bytes, no report id). */
Bytes command(uint8_t type, uint32_t address, uint8_t format = 0, uint32_t count = 0)
{
    // The type byte comes twice, then the address and the count most-significant byte first, with
    // the format byte between them: address 0x12345678 gives bytes 12 34 56 78 at positions 2 to
    // 5, and the count fills positions 7 to 10.
    Bytes b{type, type, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
            uint8_t(address), format, uint8_t(count >> 24), uint8_t(count >> 16),
            uint8_t(count >> 8), uint8_t(count)};
    // Zero-pads the 11 meaningful bytes to the 16-byte command block.
    b.resize(16, 0);
    return b;
}

// Puts a one-byte HID report id in front of a body, so a 16-byte command becomes the 17-byte
// report that the builders produce.
Bytes report(uint8_t id, const Bytes& body)
{
    Bytes r{id};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

void append(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// Serializes the builder's objects and parses them back as a file named "test.bird", so the loader
// sees what a real file would hold.
BirdFile load(const BirdBuilder& builder)
{
    Bytes file = builder.build();
    return BirdFile(file.data(), file.size(), "test.bird");
}

// Elapsed time in whole milliseconds on the monotonic clock, used to bound how long a failing
// transfer may take.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

/* ---- command blocks and reply shapes ---- */

TEST(SdpCommands, BuildersMakeSeventeenByteReports)
{
    // Starts with junk bytes, so the exact comparisons show that each builder replaces the buffer
    // rather than adding to it.
    Bytes out{9, 9, 9};
    SDPLoader::makeErrorStatus(out);
    EXPECT_EQ(out, report(1, command(0x05, 0)));
    // WRITE_FILE carries format 0x20 and puts the byte count in the count field.
    SDPLoader::makeWriteFile(out, 0x12345678, 0x00010401);
    EXPECT_EQ(out, report(1, command(0x04, 0x12345678, 0x20, 0x00010401)));
    SDPLoader::makeJumpAddress(out, 0x20000400);
    EXPECT_EQ(out, report(1, command(0x0B, 0x20000400)));
    // Each builder yields the report form: report id 1 followed by the 16-byte command.
    EXPECT_EQ(out.size(), 17u);
}

TEST(SdpReplies, HidWordNeedsExactlySeventyBytes)
{
    // getWord only parses bytes here; the transport is never opened.
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Bytes reply(70, 0);
    // In a 70-byte reply, word i starts at byte 6 + 4*i, so word 0 sits at 6 to 9 and word 15 at
    // 66 to 69. Bytes are read little-endian: 01 02 03 04 gives 0x04030201, and ORed into
    // 0x10000000 that becomes 0x14030201.
    reply[6] = 0x88, reply[7] = 0x88, reply[8] = 0x88, reply[9] = 0x88;
    reply[66] = 0x01, reply[67] = 0x02, reply[68] = 0x03, reply[69] = 0x04;
    uint32_t word = 0;
    EXPECT_TRUE(hid.getWord(reply, 0, &word));
    EXPECT_EQ(word, 0x88888888u);
    word = 0x10000000u; /* the word is ORed in */
    EXPECT_TRUE(hid.getWord(reply, 15, &word));
    EXPECT_EQ(word, 0x14030201u);
    word = 0;
    // Word 16 would start at byte 70, past the end of the reply, so it is refused.
    EXPECT_FALSE(hid.getWord(reply, 16, &word));
    // Every size other than exactly 70 is refused, including one byte more.
    for (size_t size : {69u, 71u, 0u}) {
        Bytes other(size, 0x88);
        EXPECT_FALSE(hid.getWord(other, 0, &word)) << size;
    }
    // A null output pointer is refused.
    EXPECT_FALSE(hid.getWord(reply, 0, nullptr));
}

TEST(SdpReplies, SerialWordNeedsSecurityWordAndTheStatusWords)
{
    Serial_SDPLoader serial("ttyNONE");
    // Four security bytes, then a little-endian status word: 78 56 34 12 reads as 0x12345678.
    Bytes reply{0xA5, 0xA5, 0xA5, 0xA5, 0x78, 0x56, 0x34, 0x12};
    uint32_t word = 0;
    EXPECT_TRUE(serial.getWord(reply, 0, &word));
    EXPECT_EQ(word, 0x12345678u);
    // A reply one byte short of the word is refused, and so is an index whose word lies past the
    // end.
    EXPECT_FALSE(serial.getWord(Bytes(reply.begin(), reply.end() - 1), 0, &word));
    EXPECT_FALSE(serial.getWord(reply, 1, &word));
    // 72 bytes would hold a word at index 16, yet the index still stops at 15, the same limit as
    // the HID form.
    Bytes big(4 + 4 * 17, 0);
    EXPECT_TRUE(serial.getWord(big, 15, &word));
    EXPECT_FALSE(serial.getWord(big, 16, &word));
    // A bare name gets the /dev/ prefix; a name that already starts with a slash is kept as it is.
    EXPECT_EQ(serial.path(), "/dev/ttyNONE");
    EXPECT_EQ(Serial_SDPLoader("/dev/ttyS9").path(), "/dev/ttyS9");
}

TEST(SdpDriver, NeedsOneTransport)
{
    SDPLoader loader;
    // With no transport set, open fails with error 1.
    EXPECT_EQ(loader.open(), aErr(1));
    EXPECT_FALSE(loader.setInterface(nullptr));
    // Handed over with new and never freed here. Once a transport is set, a second one is refused.
    EXPECT_TRUE(loader.setInterface(new Serial_SDPLoader("ttyNONE")));
    Serial_SDPLoader second("ttyNONE");
    EXPECT_FALSE(loader.setInterface(&second));
}

/* ---- serial form ---- */

class SdpSerial : public ::testing::Test {
protected:
    std::unique_ptr<sdprom::BootRom> rom;
    std::string port;

    void SetUp() override { fresh(); }
    /* A new ROM on a new line (one that jumped answers no more). */
    void fresh()
    {
        // The old ROM is destroyed before the new one is made, so its line closes first.
        rom.reset();
        rom = std::make_unique<sdprom::BootRom>();
        std::string error;
        // An ASSERT inside this void helper returns only from fresh, not from the test that called
        // it.
        ASSERT_TRUE(rom->openSerial(&error)) << error;
        port = rom->serialPath();
    }

    // The program's own entry point, given the ROM's port name and a null first argument.
    aErr transfer(BirdFile& bird) { return Transfer_Loader_iMXSerial(nullptr, &bird, port); }
    /* A driver with an open serial transport on the ROM's line. */
    std::unique_ptr<SDPLoader> openLoader()
    {
        auto loader = std::make_unique<SDPLoader>();
        // EXPECT is used rather than ASSERT because gtest's ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(loader->setInterface(new Serial_SDPLoader(port.c_str())));
        EXPECT_EQ(loader->open(), aErrNone);
        return loader;
    }
};

TEST_F(SdpSerial, StreamIsExactForEveryImageSize)
{
    // The sizes cover empty, one byte, exactly one 1024-byte chunk, one byte over, and two chunks.
    for (size_t size : {0u, 1u, 1024u, 1025u, 2048u}) {
        SCOPED_TRACE(size);
        rom->clearRecords();
        Bytes image = patternBytes(size, uint8_t(size));
        BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, image));
        ASSERT_EQ(transfer(bird), aErrNone);

        // The expected line traffic is a status query, the write command, the raw image with no
        // framing, and then a jump to the default 0x20000400, since the file has no jump object.
        Bytes expected = command(0x05, 0);
        append(expected, command(0x04, kLoaderAddress, 0x20, uint32_t(size)));
        append(expected, image);
        append(expected, command(0x0B, 0x20000400));
        EXPECT_EQ(rom->received(), expected);
        EXPECT_EQ(rom->memory().at(kLoaderAddress), image);
        EXPECT_TRUE(rom->jumped());
        EXPECT_EQ(rom->jumpTarget(), 0x20000400u);
        // A ROM that has jumped answers no more, so each size needs a new one.
        fresh();
    }
}

TEST_F(SdpSerial, BlocksGoInFileOrderAndTheJumpObjectNamesTheStart)
{
    // Two loader blocks with an image block between them; only the loader blocks are sent.
    Bytes a = patternBytes(300, 1), b = patternBytes(5000, 2);
    BirdFile bird = load(BirdBuilder()
                             .loader(0x20002000, a)
                             .image(0x08000000, patternBytes(64, 3))
                             .loader(0x20010000, b)
                             .jumpAddress(0x20002001));
    ASSERT_EQ(transfer(bird), aErrNone);
    Bytes expected = command(0x05, 0);
    append(expected, command(0x04, 0x20002000, 0x20, 300));
    append(expected, a);
    // Each loader block is preceded by its own status query.
    append(expected, command(0x05, 0));
    append(expected, command(0x04, 0x20010000, 0x20, 5000));
    append(expected, b);
    // The jump goes to the jump object's address exactly as given, odd low bit included.
    append(expected, command(0x0B, 0x20002001));
    EXPECT_EQ(rom->received(), expected);
    EXPECT_EQ(rom->jumpTarget(), 0x20002001u);
}

TEST_F(SdpSerial, WithoutLoaderBlocksOnlyTheJumpIsSent)
{
    BirdFile bird = load(BirdBuilder().image(0x08000000, patternBytes(64, 3)));
    ASSERT_EQ(transfer(bird), aErrNone);
    // No status query either: only the jump command crosses the line.
    EXPECT_EQ(rom->received(), command(0x0B, 0x20000400));
}

TEST_F(SdpSerial, AJumpObjectShorterThanItsAddressLeavesTheDefault)
{
    BirdFile bird = load(BirdBuilder().raw(5, Bytes{0x20, 0x00, 0x30}).jumpAddress(0x20003000));
    ASSERT_EQ(transfer(bird), aErrNone);
    // The default target holds even though a jump address is given later in the file.
    EXPECT_EQ(rom->jumpTarget(), 0x20000400u);
}

TEST_F(SdpSerial, ALoaderBlockWithoutItsAddressIsRefusedBeforeAnyByte)
{
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(100, 1)).loader(0x20004000, patternBytes(10, 2)));
    // Shortens the second block after parsing, so a block too short to hold its address reaches
    // the loader.
    bird.objects.back().length = 3; /* as if the file held a 3-byte block */
    EXPECT_EQ(transfer(bird), aErrConnection);
    // The pause gives any stray bytes time to reach the ROM before its record is checked; an empty
    // record shows that the blocks were checked before any command went out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rom->received().empty());
}

TEST_F(SdpSerial, SilentRomIsAskedFiveTimesAndNothingIsWritten)
{
    // A silent ROM gets exactly five status queries and nothing more, and all five waits together
    // stay under 5 s.
    rom->setSilent(true);
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(100, 1)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transfer(bird), aErrConnection);
    EXPECT_LT(msSince(start), 5000);
    Bytes expected;
    for (int i = 0; i < 5; ++i)
        append(expected, command(0x05, 0));
    EXPECT_EQ(rom->received(), expected);
    EXPECT_FALSE(rom->jumped());
}

TEST_F(SdpSerial, StatusAnsweredOnTheFifthAttemptIsEnough)
{
    // Four queries go unanswered and the fifth is answered: 5 status queries, one write and one
    // jump make 7 commands.
    rom->setUnansweredStatus(4);
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(10, 1)));
    ASSERT_EQ(transfer(bird), aErrNone);
    auto commands = rom->commands();
    ASSERT_EQ(commands.size(), 7u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(commands[i].type, sdprom::kErrorStatus);
    EXPECT_EQ(commands[5].type, sdprom::kWriteFile);
}

TEST_F(SdpSerial, AnyStatusValueOfTheRightShapeIsAccepted)
{
    // The starting status value does not matter, only that the reply has the expected shape.
    rom->setStatusWord(0xDEADBEEF);
    auto loader = openLoader();
    EXPECT_TRUE(loader->checkStatus());
}

TEST_F(SdpSerial, EarlyByteAbortsTheRestOfTheImage)
{
    /* The image is large: however late the ROM's byte comes on a loaded
     * machine, the host sees it long before the end. */
    Bytes image = patternBytes(1024 * 1024, 4);
    // The early reply comes right away or after 1500 data bytes.
    for (long after : {0L, 1500L}) {
        SCOPED_TRACE(after);
        fresh();
        rom->setEarlyReplyAfter(after);
        auto loader = openLoader();
        EXPECT_EQ(loader->transferLoader(image, kLoaderAddress), SDPLoader::kTransferAborted);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The first 32 bytes are the status and write commands (16 bytes each); the rest is image
        // data sent before the abort. It must reach at least the trigger point and stay under half
        // the image.
        size_t data = rom->received().size() - 32;
        EXPECT_GE(data, size_t(after));
        EXPECT_LT(data, image.size() / 2);
    }
}

TEST_F(SdpSerial, BadFinalStatusFailsAndNoJumpFollows)
{
    // A wrong final status fails the transfer after the write, so the ROM records only the status
    // query and the write, and it never jumps.
    rom->setFinalStatus(0x12345678);
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(2000, 1)));
    EXPECT_EQ(transfer(bird), aErrConnection);
    EXPECT_FALSE(rom->jumped());
    auto commands = rom->commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].type, sdprom::kWriteFile);

    // The ROM has not jumped and still answers, so a second driver on the same line gets the
    // bad-status result directly.
    auto loader = openLoader();
    EXPECT_EQ(loader->transferLoader(patternBytes(10, 2), kLoaderAddress), SDPLoader::kTransferBadStatus);
}

TEST_F(SdpSerial, StalledLineEndsTheTransferWithinBounds)
{
    // The ROM stops reading during the data, so the line fills up and the writes block; the loader
    // must give up within 20 s.
    rom->setDeafDuringData(true);
    auto loader = openLoader();
    Bytes image = patternBytes(1024 * 1024, 5); /* more than the line's buffers hold */
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loader->transferLoader(image, kLoaderAddress), SDPLoader::kTransferAborted);
    EXPECT_LT(msSince(start), 20000);
}

TEST_F(SdpSerial, BytesLeftOnTheLineBeforeTheLoaderDoNotShiftItsCommands)
{
    /* another program probed the port first (as the NXP route does) */
    int fd = open(port.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "?", 1), 1);
    close(fd);
    // The wait spans three of the ROM's command gaps, so the stray byte arrives well before the
    // loader's first command.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * sdprom::kCommandGapMs));
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(100, 1)));
    EXPECT_EQ(transfer(bird), aErrNone);
    EXPECT_TRUE(rom->jumped());
}

TEST(SdpSerialLine, AChattyLineCannotHoldARead)
{
    int master = -1, hold = -1;
    std::string path, error;
    // A raw pty pair stands in for the device; both of its descriptors are closed at the end.
    ASSERT_TRUE(devsim::OpenRawPty(&master, &hold, &path, &error)) << error;
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        /* a byte every 5 ms: always sooner than the stream's read wait */
        while (!stop) {
            const uint8_t b = 0x55;
            // A write error ends the talker's loop, so join cannot hang.
            if (::write(master, &b, 1) < 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    {
        Serial_SDPLoader serial(path.c_str());
        ASSERT_TRUE(serial.open());
        Bytes reply;
        auto start = std::chrono::steady_clock::now();
        // With a 100 ms wait, the read still returns bytes and ends, even though the line never
        // goes quiet.
        EXPECT_GT(serial.read(reply, 100), 0);
        /* without a bound the read would run until 4096 bytes, about 20 s */
        EXPECT_LT(msSince(start), 3000);
    }
    // The loader is destroyed in the inner scope before the talker stops.
    stop = true;
    talker.join();
    close(master);
    close(hold);
}

TEST(SdpPorts, PortThatCannotBeOpenedGivesNotReady)
{
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(10, 1)));
    /* "USB" exactly selects HID; every other text names a serial port */
    for (const char* name :
         {"usb", "USB1", "ttyNoSuchPort", "/dev/ttyNoSuchPort", "/nonexistent/me@corp/tty@1"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        // "usb" and "USB1" count as serial names, so every name here fails to open, gives
        // aErrNotReady, and prints one line with the full path.
        EXPECT_EQ(Transfer_Loader_iMXSerial(nullptr, &bird, name), aErrNotReady);
        std::string out = testing::internal::GetCapturedStdout();
        // Follows the loader's naming rule: a leading slash keeps the text as is; anything else
        // gets /dev/ in front.
        std::string path = name[0] == '/' ? name : std::string("/dev/") + name;
        EXPECT_EQ(out, "Unable to open Serial Port: " + path + "\n");
    }
}

TEST(SdpPorts, APortThatCannotBeOpenedIsNamedWholeWithTheSystemsReason)
{
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(10, 1)));
    // A name longer than 600 characters checks that the failure text holds the path whole.
    const std::string longName = "/nonexistent/" + std::string(600, 'x') + "/tty";
    /* A path with "@" in it is a path, shown as it is. */
    for (const std::string& name :
         {std::string("ttyNoSuchPort"), longName, std::string("/nonexistent/me@corp/tty@1")}) {
        std::string failure;
        testing::internal::CaptureStdout();
        // The fourth argument receives the failure text; stdout is captured only to keep the test
        // quiet.
        EXPECT_EQ(Transfer_Loader_iMXSerial(nullptr, &bird, name, &failure), aErrNotReady);
        (void)testing::internal::GetCapturedStdout();
        const std::string path = name[0] == '/' ? name : "/dev/" + name;
        // The reason is the system's text for ENOENT.
        EXPECT_EQ(failure, "Could not open serial port " + path + ": No such file or directory");
    }
}

/* ---- replies of the wrong shape, over a stream made by the caller ---- */

/* A line that answers each read with the next canned reply, then stays
 * quiet once (the read ends), and fails once the replies are used up. */
struct CannedLine {
    std::vector<Bytes> replies;
    // reply indexes the canned reply being served, and at is the next byte within it.
    size_t reply = 0, at = 0;
    bool pause = false;
    /* The read that meets reply `lateReply` first is held up for lateMs,
     * as a loaded machine holds up the reader's thread: the reply came in
     * time and waits whole in the port. */
    size_t lateReply = SIZE_MAX;
    int lateMs = 0;

    // Called once per byte. It hands out the current reply's bytes, then returns one timeout and
    // moves to the next reply, so an empty entry is a read that gets nothing. Once every reply is
    // used up, each call fails with aErrIO.
    static aErr get(uint8_t* byte, void* ref)
    {
        CannedLine* line = static_cast<CannedLine*>(ref);
        if (line->pause) {
            line->pause = false;
            return aErrTimeout;
        }
        if (line->reply >= line->replies.size())
            return aErrIO;
        // The delay comes only before the first byte of the chosen reply, and only once, because
        // lateMs is cleared afterwards.
        if (line->reply == line->lateReply && line->at == 0 && line->lateMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(line->lateMs));
            line->lateMs = 0;
        }
        const Bytes& r = line->replies[line->reply];
        if (line->at >= r.size()) {
            ++line->reply, line->at = 0;
            return aErrTimeout;
        }
        *byte = r[line->at++];
        return aErrNone;
    }
    // Writes are accepted and dropped, so nothing the loader sends is checked here.
    static aErr put(const uint8_t*, void*) { return aErrNone; }
    static aErr write(const uint8_t*, uint32_t, void*) { return aErrNone; }
    static aErr del(void*) { return aErrNone; }
};

TEST(SdpAttached, FailuresSayWhatCameBack)
{
    const Bytes security{0xA5, 0xA5, 0xA5, 0xA5};
    // Builds a status reply: the four security bytes, then the word least-significant byte first.
    auto status = [&](uint32_t word) {
        Bytes b = security;
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(word >> (8 * i)));
        return b;
    };
    const Bytes seven(7, 0x11);
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        size_t size;
        uint8_t result;
        std::string why;
    } cases[] = {
        {"silent", {}, 16, SDPLoader::kTransferNoStatus,
         "i.MX boot ROM: no reply to ERROR_STATUS in 5 attempts"},
        {"short status replies", {seven, Bytes(3, 1), seven, Bytes(), seven}, 16,
         SDPLoader::kTransferNoStatus,
         "i.MX boot ROM: no status in the replies to ERROR_STATUS in 5 attempts (largest reply: 7 "
         "bytes)"},
        {"short final status", {status(0), Bytes(), Bytes(), security}, 1100,
         SDPLoader::kTransferBadStatus,
         "i.MX boot ROM: WRITE_FILE of 1100 bytes to 0x20001000 got no final status (reply of 4 "
         "bytes)"},
        {"early reply, status on the way", {status(0), security, Bytes{0x34, 0x12, 0, 0}}, 1100,
         SDPLoader::kTransferAborted,
         "i.MX boot ROM: WRITE_FILE of 1100 bytes to 0x20001000 was answered before its data was "
         "complete, with status 0x00001234"},
        {"done", {status(7), Bytes(), Bytes(), status(0x88888888u)}, 1100, SDPLoader::kTransferOk,
         ""},
    };
    // In each case, empty entries answer reads during the data with nothing, and the last reply
    // stands for the final status; the 1100-byte image is longer than one 1024-byte chunk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedLine line;
        line.replies = c.replies;
        // The transport is handed to the driver with new; attach gives it the canned stream in
        // place of a device, and a second attach with null is refused.
        Serial_SDPLoader* serial = new Serial_SDPLoader("ttyNONE");
        SDPLoader loader;
        ASSERT_TRUE(loader.setInterface(serial));
        ASSERT_TRUE(serial->attach(aStream_Create(CannedLine::get, CannedLine::put,
                                                  CannedLine::write, CannedLine::del, &line)));
        EXPECT_FALSE(serial->attach(nullptr));
        // Open succeeds on the attached stream without opening any device.
        EXPECT_EQ(loader.open(), aErrNone);
        EXPECT_EQ(loader.transferLoader(patternBytes(c.size, 2), kLoaderAddress), c.result);
        // On success the failure text is empty.
        EXPECT_EQ(loader.failure(), c.why);
    }
}

/* A reader that gets to a reply only long after its deadline (past the
 * time a chatty line is cut off) still takes the reply whole: the bytes
 * came in time, and a cut after the first of them would leave a reply of
 * one byte and the rest for the next command. */
TEST(SdpAttached, AReplyThatCameInTimeIsTakenWholeHoweverLateTheReaderRuns)
{
    const Bytes status{0xA5, 0xA5, 0xA5, 0xA5, 0x88, 0x88, 0x88, 0x88};
    for (int timeoutMs : {100, 0}) {
        SCOPED_TRACE(timeoutMs);
        CannedLine line;
        line.replies = {status};
        line.lateReply = 0;
        // The delay is 600 ms for the 100 ms wait and 300 ms for the zero wait, both past the
        // read's deadline, yet all 8 bytes must still come back as one reply.
        line.lateMs = 3 * (timeoutMs + 100);
        Serial_SDPLoader serial("ttyNONE");
        ASSERT_TRUE(serial.attach(aStream_Create(CannedLine::get, CannedLine::put,
                                                 CannedLine::write, CannedLine::del, &line)));
        Bytes reply;
        EXPECT_EQ(serial.read(reply, timeoutMs), int(status.size()));
        EXPECT_EQ(reply, status);
    }
    /* through the driver: the final status of a WRITE_FILE read late */
    CannedLine line;
    // The first reply is the starting status, the two empty entries answer reads during the data,
    // and the final status is held back by 1 s.
    line.replies = {Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0}, Bytes(), Bytes(), status};
    line.lateReply = 3;
    line.lateMs = 1000;
    Serial_SDPLoader* serial = new Serial_SDPLoader("ttyNONE");
    SDPLoader loader;
    ASSERT_TRUE(loader.setInterface(serial));
    ASSERT_TRUE(serial->attach(aStream_Create(CannedLine::get, CannedLine::put, CannedLine::write,
                                              CannedLine::del, &line)));
    EXPECT_EQ(loader.transferLoader(patternBytes(1100, 2), kLoaderAddress), SDPLoader::kTransferOk);
    EXPECT_EQ(loader.failure(), "");
}

/* ---- HID form ---- */

/* A HID reader held up past its cut-off (a loaded machine) still takes
 * the status report that came in time after the security report. */
namespace late_hid {
// Counts the read calls: the first sleeps lateMs and then returns the 5-byte report with id 3, the
// second returns a 65-byte report with id 4, and later calls return nothing.
int reads = 0;
int lateMs = 0;
int readTimeout(hid_device*, unsigned char* data, size_t length, int)
{
    const int n = reads++;
    if (n == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    // A buffer shorter than 65 bytes gets nothing.
    if (n > 1 || length < 65)
        return 0;
    Bytes r = n == 0 ? Bytes{3, 0xA5, 0xA5, 0xA5, 0xA5} : Bytes{4, 0x88, 0x88, 0x88, 0x88};
    r.resize(n == 0 ? 5 : 65, 0);
    std::copy(r.begin(), r.end(), data);
    return int(r.size());
}
int init() { return 0; }
hid_device* open(unsigned short, unsigned short, const wchar_t*)
{
    // The address of a static gives a handle that is non-null and stays the same across opens.
    static int device;
    return reinterpret_cast<hid_device*>(&device);
}
int write(hid_device*, const unsigned char*, size_t length) { return int(length); }
void close(hid_device*) {}
int exit() { return 0; }
}  // namespace late_hid

TEST(SdpHidLine, AReplyThatCameInTimeIsTakenWholeHoweverLateTheReaderRuns)
{
    // The functions are listed in the order init, open, write, read, close, exit, to fill the
    // SdpHidApi table.
    static const SdpHidApi api = {late_hid::init, late_hid::open, late_hid::write,
                                  late_hid::readTimeout, late_hid::close, late_hid::exit};
    late_hid::reads = 0;
    // The first read is held for 1600 ms, far past the 100 ms wait.
    late_hid::lateMs = 100 + 1000 + 500;
    HID_SDPLoader hid(0x1FC9, 0x0130, &api);
    ASSERT_TRUE(hid.open());
    Bytes reply;
    // The whole reply still comes back: 5 bytes of the report with id 3 plus 65 bytes of the
    // report with id 4 make the 70 bytes, and word 0 is the 0x88888888 from the second report.
    EXPECT_EQ(hid.read(reply, 100), int(kSdpHidReplySize));
    uint32_t word = 0;
    EXPECT_TRUE(hid.getWord(reply, 0, &word));
    EXPECT_EQ(word, 0x88888888u);
}

#if defined(FLINTOR_SIM_HID)

class SdpHid : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::unique_ptr<sdprom::BootRom> rom;

    void SetUp() override
    {
        // Set before fresh, so the simulated ROM and the loader use the same directory; TearDown
        // removes the variable.
        setenv("FLINTOR_SIM_HID_DIR", dir.path().c_str(), 1);
        fresh();
    }
    /* A new ROM on the bus (one that jumped has left it). */
    void fresh()
    {
        rom.reset();
        rom = std::make_unique<sdprom::BootRom>();
        std::string error;
        ASSERT_TRUE(rom->attachHid(dir.path(), &error)) << error;
    }
    void TearDown() override { unsetenv("FLINTOR_SIM_HID_DIR"); }

    // Only the exact text "USB" selects the HID transport.
    aErr transfer(BirdFile& bird) { return Transfer_Loader_iMXSerial(nullptr, &bird, "USB"); }
    /* A driver with an open HID transport to the ROM. */
    static std::unique_ptr<SDPLoader> openLoader()
    {
        auto loader = std::make_unique<SDPLoader>();
        EXPECT_TRUE(loader->setInterface(new HID_SDPLoader(0x1FC9, 0x0130)));
        EXPECT_EQ(loader->open(), aErrNone);
        return loader;
    }

    // Each chunk becomes a report with id 2 followed by up to 1024 image bytes, and the last one
    // is zero-padded to 1025; an empty image yields no data reports.
    static std::vector<Bytes> dataReports(const Bytes& image)
    {
        std::vector<Bytes> out;
        for (size_t at = 0; at < image.size(); at += 1024) {
            Bytes r{2};
            size_t n = std::min<size_t>(1024, image.size() - at);
            r.insert(r.end(), image.begin() + long(at), image.begin() + long(at + n));
            r.resize(1025, 0); /* the last one padded to full size */
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(SdpHid, ReportsAreExactForEveryImageSize)
{
    for (size_t size : {0u, 1u, 1024u, 1025u, 2048u}) {
        SCOPED_TRACE(size);
        Bytes image = patternBytes(size, uint8_t(size + 7));
        BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, image).jumpAddress(0x20000800));
        ASSERT_EQ(transfer(bird), aErrNone);

        std::vector<Bytes> expected{report(1, command(0x05, 0)),
                                    report(1, command(0x04, kLoaderAddress, 0x20, uint32_t(size)))};
        for (const Bytes& r : dataReports(image))
            expected.push_back(r);
        expected.push_back(report(1, command(0x0B, 0x20000800)));
        EXPECT_EQ(rom->reports(), expected);
        EXPECT_EQ(rom->memory().at(kLoaderAddress), image);
        EXPECT_EQ(rom->jumpTarget(), 0x20000800u);
        // The device is opened once for the whole transfer.
        EXPECT_EQ(rom->hidOpens(), 1);

        fresh();
    }
}

TEST_F(SdpHid, OnlyFiveBytesOfTheSecurityReportAreKept)
{
    // The security report is sent as 65 bytes, yet the reply is still 70 bytes: byte 0 is id 3,
    // and byte 5 starts the report with id 4.
    rom->setReport3Length(65);
    SDPLoader loader;
    auto* hid = new HID_SDPLoader(0x1FC9, 0x0130);
    ASSERT_TRUE(loader.setInterface(hid));
    ASSERT_EQ(loader.open(), aErrNone);
    Bytes command17;
    SDPLoader::makeErrorStatus(command17);
    // write returns the number of bytes written, the full 17.
    ASSERT_EQ(hid->write(command17), 17);
    Bytes reply;
    EXPECT_EQ(hid->read(reply, 200), 70);
    ASSERT_EQ(reply.size(), 70u);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(reply[5], 4);
    EXPECT_TRUE(loader.checkStatus());
}

TEST_F(SdpHid, FailuresMapToTheirResults)
{
    Bytes image = patternBytes(1024 * 1024, 9);
    {
        SCOPED_TRACE("early reply");
        // The early reply comes after 1024 data bytes; fewer than half of the data reports may
        // reach the ROM.
        rom->setEarlyReplyAfter(1024);
        auto loader = openLoader();
        EXPECT_EQ(loader->transferLoader(image, kLoaderAddress), SDPLoader::kTransferAborted);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        /* status, write and the data reports sent before the reply was seen */
        EXPECT_LT(rom->reports().size(), 2u + image.size() / 1024 / 2);
        // Reset with -1 before the same ROM serves the next case.
        rom->setEarlyReplyAfter(-1);
    }
    {
        SCOPED_TRACE("bad final status");
        // A final status of 0 counts as bad on this transport.
        rom->setFinalStatus(0);
        auto loader = openLoader();
        EXPECT_EQ(loader->transferLoader(image, kLoaderAddress), SDPLoader::kTransferBadStatus);
    }
    {
        SCOPED_TRACE("silent");
        rom->setSilent(true);
        // The same ROM has served the earlier cases, so its records are cleared before the count
        // of five status reports is checked.
        rom->clearRecords();
        BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, image));
        EXPECT_EQ(transfer(bird), aErrConnection);
        EXPECT_EQ(rom->reports().size(), 5u);
        EXPECT_FALSE(rom->jumped());
    }
}

TEST_F(SdpHid, NoDeviceGivesNotReady)
{
    // With the device gone, the HID path gives aErrNotReady and prints nothing, unlike the serial
    // path's message.
    rom->stop(); /* the device leaves the bus */
    BirdFile bird = load(BirdBuilder().loader(kLoaderAddress, patternBytes(10, 1)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(transfer(bird), aErrNotReady);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

#endif  // FLINTOR_SIM_HID

}  // namespace
