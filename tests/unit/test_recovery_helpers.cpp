/*
 * The recovery flow's own helpers: its elapsed time across a wrap of the
 * millisecond tick, which route's reason the user is told, what counts
 * as a file that installs something, and how a port that cannot be opened
 * is named.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "NXPSerial.h"
#include "PortFailure.h"
#include "Recovery.h"
#include "TestSupport.h"

using flintor_test::BirdBuilder;
using flintor_test::Bytes;

namespace {

TEST(RecoveryTime, UpdateTimeIsWrapSafe)
{
    struct Case {
        // start and now are millisecond ticks and the difference is taken modulo 2^32: 0xFFFFFF00
        // to 0x100 is 256 + 256 = 512 ms, and 0xFFFF0000 to 0x0001D4C0 is 65536 + 120000 = 185536
        // ms, or 185.536 s.
        uint32_t start, now;
        double seconds;
    } cases[] = {
        {100, 350, 0.25},
        {0xFFFFFF00u, 0x100u, 0.512},  /* the tick wrapped in between */
        {0xFFFFFFFFu, 0, 0.001},
        {0xFFFF0000u, 0x0001D4C0u, 185.536},
        {5, 5, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(Recovery_ElapsedSeconds(c.start, c.now), c.seconds)
            << c.start << " -> " << c.now;
}

TEST(RecoveryFailure, TheReasonThatTellsMostIsChosen)
{
    auto failure = [](const char* text, bool portFailed, bool reachedChip, bool inputFault) {
        RecoveryFailure f;
        f.text = text;
        f.portFailed = portFailed;
        f.reachedChip = reachedChip;
        f.inputFault = inputFault;
        return f;
    };
    const RecoveryFailure nxpPort = failure("nxp port", true, false, false);
    const RecoveryFailure nxpSilent = failure("nxp silent", false, false, false);
    const RecoveryFailure nxpAnswered = failure("nxp code", false, true, false);
    const RecoveryFailure imxRom = failure("imx rom", false, true, false);
    const RecoveryFailure imxFile = failure("imx file", false, false, true);
    const RecoveryFailure imxNoLoader = failure("imx no loader", false, false, false);
    const RecoveryFailure imxSaid = failure("", false, false, false);
    struct Case {
        const char* port;
        const RecoveryFailure& nxp;
        const RecoveryFailure& imx;
        std::string expected;
    } cases[] = {
        {"/dev/ttyS1", nxpAnswered, imxRom, "nxp code"},
        {"/dev/ttyS1", nxpSilent, imxRom, "imx rom"},
        {"/dev/ttyS1", nxpPort, imxRom, "imx rom"},
        {"/dev/ttyS1", nxpPort, imxFile, "imx file"},
        {"/dev/ttyS1", nxpSilent, imxFile, "imx file"},
        {"/dev/ttyS1", nxpPort, imxNoLoader, "nxp port"},
        {"USB", nxpPort, imxNoLoader, "imx no loader"},
        {"USB", nxpPort, imxSaid, ""},
        {"/dev/ttyS1", nxpSilent, imxNoLoader, "nxp silent; imx no loader"},
        {"/dev/ttyS1", nxpSilent, imxSaid, ""},
    };
    // The table shows the rules: an NXP failure that reached the chip wins; otherwise an i.MX
    // failure that reached the chip or had an input fault wins; an NXP port failure with an i.MX
    // failure that has neither flag gives the NXP text on a serial device but the i.MX text on
    // USB; two silent failures are joined with "; "; an empty i.MX text in those last cases gives
    // an empty result.
    for (const Case& c : cases)
        EXPECT_EQ(Recovery_FailureText(c.port, c.nxp, c.imx), c.expected)
            << c.port << " " << c.nxp.text << " / " << c.imx.text;
}

TEST(RecoveryFile, OnlyImageBytesPastTheAddressInstallSomething)
{
    struct Case {
        const char* name;
        Bytes file;
        bool installs;
    } cases[] = {
        {"loader only", BirdBuilder().loader(0x20001000, flintor_test::patternBytes(64, 1)).build(), false},
        {"description only", BirdBuilder().description("2.11.5", 0x11, "Gavrin").build(), false},
        {"image of its address alone", BirdBuilder().image(0x60002000, Bytes()).build(), false},
        {"one image byte", BirdBuilder().image(0x60002000, flintor_test::patternBytes(1, 7)).build(), true},
        {"empty image, then a real one",
         BirdBuilder().image(0x0, Bytes()).image(0x100, flintor_test::patternBytes(256, 2)).build(), true},
    };
    // A file installs something on the i.MX route only if some image object carries at least one
    // byte; loaders, descriptions and empty images do not, whatever address they name.
    for (const Case& c : cases) {
        BirdFile bird(c.file.data(), c.file.size(), c.name);
        EXPECT_EQ(Recovery_WritesFirmware(bird, kRecoveryKindIMX), c.installs) << c.name;
    }
}

TEST(RecoveryFile, ProblemsOfAFileNameTheReason)
{
    testsupport::TempDir dir;
    const std::string directory = dir.join("d"), fifo = dir.join("f"), garbage = dir.join("g"),
                      loop = dir.join("loop"), good = dir.join("good.bird");
    // The bad cases are a directory, a named pipe, a symlink that points to itself, and a text
    // file; good holds a file with one 256-byte image.
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    testsupport::WriteFile(garbage, "no bird\n");
    const Bytes file = BirdBuilder().image(0x0, flintor_test::patternBytes(256, 1)).build();
    ASSERT_TRUE(flintor_test::writeBytes(good, file));
    // System errors come through as the text of the errno from the failing call; the pipe and the
    // unparsable file get the flow's own wording, and a usable file gives an empty string.
    EXPECT_EQ(Recovery_FileProblem(dir.join("missing")), "No such file or directory");
    EXPECT_EQ(Recovery_FileProblem(directory), "Is a directory");
    EXPECT_EQ(Recovery_FileProblem(fifo), "not a regular file");
    EXPECT_EQ(Recovery_FileProblem(garbage), "not a valid bird file");
    EXPECT_EQ(Recovery_FileProblem(loop), "Too many levels of symbolic links");
    // Using a regular file as a directory fails with ENOTDIR.
    EXPECT_EQ(Recovery_FileProblem(garbage + "/x.bird"), "Not a directory");
    EXPECT_EQ(Recovery_FileProblem(good), "");
    /* a file cut short is no valid bird file */
    ASSERT_TRUE(flintor_test::writeBytes(good, Bytes(file.begin(), file.end() - 9)));
    EXPECT_EQ(Recovery_FileProblem(good), "not a valid bird file");
}

/* One function says what each route writes: the NXP route stops at its
 * end marker (an address and 4 bytes), the i.MX route writes every image
 * object. */
TEST(RecoveryFile, WhatEachRouteWrites)
{
    // marker is four zero bytes placed at address 0, which these cases use as the NXP end marker;
    // bytes is a 256-byte pattern.
    const Bytes marker(4, 0), bytes = flintor_test::patternBytes(256, 3);
    struct Case {
        const char* name;
        Bytes file;
        bool nxp, imx;
        size_t nxpBlocks, imxBlocks;
    } cases[] = {
        {"image and end marker", BirdBuilder().image(0x100, bytes).image(0, marker).build(), true,
         true, 1, 2},
        {"end marker only", BirdBuilder().image(0, marker).build(), false, true, 0, 1},
        {"end marker, then an image", BirdBuilder().image(0, marker).image(0x100, bytes).build(),
         false, true, 0, 2},
        {"loader only", BirdBuilder().loader(0x20001000, bytes).build(), false, false, 0, 0},
        {"empty image", BirdBuilder().image(0x100, Bytes()).build(), false, false, 1, 1},
        {"description only", BirdBuilder().description("2.11.5", 0x11, "Gavrin").build(), false,
         false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile bird(c.file.data(), c.file.size(), c.name);
        // On the NXP route only image objects before the marker are blocks, so "end marker only"
        // and "end marker, then an image" have none; on the i.MX route every image object is a
        // block, the marker included.
        EXPECT_EQ(Recovery_ImageBlocks(bird, kRecoveryKindNXP).size(), c.nxpBlocks);
        EXPECT_EQ(Recovery_ImageBlocks(bird, kRecoveryKindIMX).size(), c.imxBlocks);
        // An empty image is still one block on both routes but writes nothing, so a nonzero block
        // count does not by itself mean the file installs firmware.
        EXPECT_EQ(Recovery_WritesFirmware(bird, kRecoveryKindNXP), c.nxp);
        EXPECT_EQ(Recovery_WritesFirmware(bird, kRecoveryKindIMX), c.imx);
        // ImageProblem is empty exactly when the route writes firmware.
        EXPECT_EQ(Recovery_ImageProblem(bird, kRecoveryKindNXP).empty(), c.nxp);
        EXPECT_EQ(Recovery_ImageProblem(bird, kRecoveryKindIMX).empty(), c.imx);
        if (!c.imx) {
            EXPECT_EQ(Recovery_ImageProblem(bird, kRecoveryKindIMX), "no firmware image to write");
        }
    }
}

/* Both boot-loader clients name a port they cannot open by the device path
 * tried, with the system's reason where there is one. */
TEST(RecoveryPort, AnUnopenedPortIsNamedByItsDevicePathAndReason)
{
    // A bare name is placed under /dev/, while a name containing a slash is used as given.
    struct Case {
        const char* name;
        aErr err;
        int reason;
        std::string expected;
    } cases[] = {
        {"ttyUSB7", aErrIO, ENOENT, "Could not open serial port /dev/ttyUSB7: No such file or directory"},
        {"/tmp/x/tty", aErrIO, EACCES, "Could not open serial port /tmp/x/tty: Permission denied"},
        {"ttyS0", aErrIO, 0, std::string("Could not open serial port /dev/ttyS0: ") +
                                 aError_GetErrorDescription(aErrIO)},
        {"ttyS0", aErrBusy, EBUSY, std::string("Could not open serial port /dev/ttyS0: ") +
                                       aError_GetErrorDescription(aErrBusy)},
        {"", aErrNotFound, 0, std::string("Could not open serial port /dev/: ") +
                                  aError_GetErrorDescription(aErrNotFound)},
    };
    // When err is aErrIO and reason is nonzero, the system's text for reason follows the path;
    // with reason 0, or with another error such as aErrBusy, the library's description of err is
    // used instead.
    for (const Case& c : cases)
        EXPECT_EQ(Recovery_PortOpenFailure(c.name, c.err, c.reason), c.expected) << c.name;

    /* a port is a path, not a URL: an "@" in it is printed as typed */
    EXPECT_EQ(Recovery_PortOpenFailure("/tmp/x/tty@1", aErrIO, ENOENT),
              "Could not open serial port /tmp/x/tty@1: No such file or directory");

    /* the NXP client's refusal of a rate names the same path */
    NXPSerial isp;
    // The rate is refused with aErrRange, and failure names the device path built the same way as
    // above, followed by the rate limit.
    EXPECT_EQ(isp.Open("ttyFlintorNoSuchPort", 460800), aErrRange);
    EXPECT_EQ(isp.failure, "Could not open serial port /dev/ttyFlintorNoSuchPort: baud rate 460800 "
                           "above 230400");
}

}  // namespace
