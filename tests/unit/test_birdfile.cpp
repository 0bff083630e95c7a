// Tests of the BIRD firmware file reader: valid files, accessors, serial
// number insertion, the keyed transform and a table of malformed files.
#include "BirdBuilder.h"
#include "BirdFile.h"
#include "Log.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using flintor_test::BirdBuilder;
using flintor_test::Bytes;

namespace {

using testsupport::TempDir;

// Fills n bytes with start + 7*i truncated to 8 bits, so seq(4, 1) is 01 08 0F 16. Because 7 is
// odd, no value repeats within 256 bytes.
Bytes seq(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + i * 7);
    return b;
}

// Captures the debug log lines of the reader for one test.
class LogCapture {
public:
    // Sends the log to an anonymous temporary file, with the mask set to the reader's debug
    // category so its lines are written.
    LogCapture()
    {
        m_file = tmpfile();
        Log_SetFile(m_file);
        Log_SetMask(DEBUG_BirdFile);
    }
    ~LogCapture()
    {
        // The log is detached before the file is closed so that no later log line goes to a closed
        // stream.
        Log_SetFile(nullptr);
        if (m_file)
            fclose(m_file);
    }
    // Flushes, rewinds and reads everything written so far. It returns an empty string if tmpfile
    // failed.
    std::string text()
    {
        std::string out;
        if (m_file == nullptr)
            return out;
        fflush(m_file);
        rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_file)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    FILE* m_file = nullptr;
};

// Returns "" when the file loads, otherwise the runtime_error text. Other exception types are not
// caught.
std::string loadError(const std::string& path)
{
    try {
        BirdFile bird(path.c_str());
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The payload offset of an object's data pointer.
long offsetIn(const BirdFile& bird, const BirdObject& object)
{
    // Object data pointers point into the reader's own payload buffer, so the difference is the
    // object's offset in that buffer.
    return long(object.data - bird.data);
}

} // namespace

// A complete file from the builder: every field the reader fills.
TEST(BirdFile, LoadsEveryObjectKindAndField)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Bytes loaderImage = seq(10, 1);
    Bytes image = seq(64, 3);
    // The raw object's first byte is (7 << 5) | 9: the type is in the low five bits and the flags
    // in the top three. The hand-written file below uses the same layout, for example 0x41 for an
    // image with flags 2.
    BirdBuilder b;
    b.description("2.11.5 beta", 0x2A, "Rovask")
        .loader(0x20000000, loaderImage, 3)
        .image(0x1000, image, 5)
        .offsets(0x1010, 0x1020)
        .jumpAddress(0x0090A000)
        .raw(uint8_t((7 << 5) | 9), {0xEE, 0xFF})
        .checksum(0xCAFEF00D);
    std::string path = dir.join("1234.bird");
    ASSERT_TRUE(b.writeTo(path));

    ASSERT_TRUE(BirdFile::isBirdFile(path.c_str()));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.filename, path);
    // The four magic bytes 'b' 'i' 'r' 'd' read most significant first. The format word is built
    // the same way from its two header bytes: 2 and 7 give 0x0207 below.
    EXPECT_EQ(bird.magic, 0x62697264u);
    EXPECT_EQ(bird.format, 0x0101u);
    EXPECT_EQ(bird.checksum, 0xCAFEF00Du);
    EXPECT_EQ(bird.objectCount, 6u);
    ASSERT_EQ(bird.objects.size(), 6u);
    Bytes payload = b.payload();
    ASSERT_EQ(bird.dataLength, payload.size());
    EXPECT_EQ(0, memcmp(bird.data, payload.data(), payload.size()));

    // Objects come back in the order the builder added them. The loader length 14 is a 4-byte
    // address word plus 10 bytes, and the image length 68 is 4 plus 64.
    const uint8_t types[] = {4, 0, 1, 2, 5, 9};
    const uint8_t flags[] = {0, 3, 5, 0, 0, 7};
    const uint32_t lengths[] = {64, 14, 68, 8, 4, 2};
    // The payload starts with a 4-byte block count, and every object has a 5-byte header before
    // its data. So object 0's data is at 9, and object 1's data is at 4 + 69 + 5 = 78.
    long expectedOffset = 4;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bird.objects[i].type, types[i]);
        EXPECT_EQ(bird.objects[i].flags, flags[i]);
        EXPECT_EQ(bird.objects[i].length, lengths[i]);
        EXPECT_EQ(offsetIn(bird, bird.objects[i]), expectedOffset + 5);
        expectedOffset += 5 + lengths[i];
    }
    EXPECT_EQ(bird.objects[1].address, 0x20000000u);
    EXPECT_EQ(bird.objects[2].address, 0x1000u);
    EXPECT_EQ(bird.objects[4].address, 0u); // only loader and image objects carry one
    // Loader and image data begin with their 4-byte address word, so the image bytes start at data
    // + 4.
    EXPECT_EQ(0, memcmp(bird.objects[1].data + 4, loaderImage.data(), loaderImage.size()));
    EXPECT_EQ(0, memcmp(bird.objects[2].data + 4, image.data(), image.size()));

    EXPECT_TRUE(bird.hasOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0x1010u);
    EXPECT_EQ(bird.descriptorOffset, 0x1020u);
    EXPECT_EQ(bird.getVersion(), "2.11.5");
    EXPECT_EQ(bird.getModelNumber(), 0x2Au);
    EXPECT_TRUE(bird.isModelNumber(0x2A));
    EXPECT_FALSE(bird.isModelNumber(0x2B));
    EXPECT_TRUE(bird.matchesModel("Rovask"));

    auto images = bird.getObjects(BIRD_OBJECT_IMAGE);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].data, bird.objects[2].data);
    EXPECT_TRUE(bird.getObjects(3).empty());
    EXPECT_EQ(bird.getObjects(9).size(), 1u);
}

// A payload written out byte by byte and wrapped in a hand-made zlib stream
// (one stored deflate block), so that neither the builder nor zlib's
// compressor stands between the test and the reader.
TEST(BirdFile, ReadsHandWrittenFile)
{
    const Bytes payload = {
        0x00, 0x00, 0x00, 0x03,                         // three blocks
        0x20, 0x00, 0x00, 0x00, 0x06,                   // loader, flags 1, 6 bytes
        0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB,             //   address 0x200, image AA BB
        0x41, 0x00, 0x00, 0x00, 0x08,                   // image, flags 2, 8 bytes
        0x00, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, //   address 0x1000, image
        0x02, 0x00, 0x00, 0x00, 0x08,                   // offsets, 8 bytes
        0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, //   serial at 0x1000, no descriptor
        0xDE, 0xAD, 0xBE, 0xEF,                         // checksum
    };
    ASSERT_EQ(payload.size(), 45u);
    // After the 6-byte file header comes a zlib stream holding one final stored block. LEN 0x002D
    // and its one's complement NLEN 0xFFD2 are little-endian, and the Adler-32 trailer follows the
    // raw payload bytes.
    Bytes file = {'b', 'i', 'r', 'd', 0x02, 0x07,
                  0x78, 0x01,                           // zlib header
                  0x01, 0x2D, 0x00, 0xD2, 0xFF};        // final stored block, LEN 45, NLEN
    for (uint8_t byte : payload)
        file.push_back(byte);
    for (uint8_t byte : {0x52, 0x62, 0x05, 0xE6})      // Adler-32 of the payload
        file.push_back(byte);

    TempDir dir;
    std::string path = dir.join("hand.bird");
    ASSERT_TRUE(flintor_test::writeBytes(path, file));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.format, 0x0207u);
    EXPECT_EQ(bird.checksum, 0xDEADBEEFu);
    ASSERT_EQ(bird.objectCount, 3u);
    ASSERT_EQ(bird.dataLength, 45u);
    EXPECT_EQ(bird.objects[0].type, 0);
    EXPECT_EQ(bird.objects[0].flags, 1);
    EXPECT_EQ(bird.objects[0].length, 6u);
    EXPECT_EQ(bird.objects[0].address, 0x200u);
    // Block count (4) plus header (5) gives 9. The second object is at 9 + 6 + 5 = 20.
    EXPECT_EQ(offsetIn(bird, bird.objects[0]), 9);
    EXPECT_EQ(bird.objects[1].type, 1);
    EXPECT_EQ(bird.objects[1].flags, 2);
    EXPECT_EQ(bird.objects[1].address, 0x1000u);
    EXPECT_EQ(offsetIn(bird, bird.objects[1]), 20);
    EXPECT_TRUE(bird.hasOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0x1000u);
    EXPECT_EQ(bird.descriptorOffset, 0u);

    // The builder produces the same payload for the same objects, and its
    // zlib stream inflates to it through the reader as well.
    BirdBuilder b;
    b.loader(0x200, {0xAA, 0xBB}, 1).image(0x1000, {0x11, 0x22, 0x33, 0x44}, 2).offsets(0x1000, 0)
        .checksum(0xDEADBEEF).format(2, 7);
    // The builder and the hand-written bytes give the same payload byte for byte. This ties every
    // other builder-based test to this layout.
    EXPECT_EQ(b.payload(), payload);
    Bytes built = b.build();
    // The memory constructor reads the same complete file layout as the path constructor, header
    // included.
    BirdFile fromBuilder(built.data(), built.size(), "built");
    ASSERT_EQ(fromBuilder.dataLength, 45u);
    EXPECT_EQ(0, memcmp(fromBuilder.data, payload.data(), payload.size()));

    // Serial number 0x1234ABCD lands little-endian on the first image bytes.
    ASSERT_TRUE(bird.setSerialNumber(0x1234ABCD));
    const uint8_t expected[] = {0xCD, 0xAB, 0x34, 0x12};
    EXPECT_EQ(0, memcmp(bird.objects[1].data + 4, expected, 4));
    EXPECT_EQ(0, memcmp(bird.data + 20, "\x00\x00\x10\x00", 4)); // address word untouched
}

TEST(BirdFile, VersionEndsAtFirstBlankOrNul)
{
    struct Case {
        const char* field; // 16 bytes
        const char* version;
    } cases[] = {
        {"1.2.3           ", "1.2.3"},
        {"1.2.3 x         ", "1.2.3"},
        {"1.2.3\0\0\0\0\0\0\0\0\0\0\0", "1.2.3"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"                ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The description object is 64 bytes of spaces with the 16-byte version field at offset
        // 16. A field with no blank or NUL, like the hex one, is returned whole.
        Bytes d(64, ' ');
        memcpy(d.data() + 16, c.field, 16);
        Bytes file = BirdBuilder().raw(4, d).build();
        BirdFile bird(file.data(), file.size(), "version");
        EXPECT_EQ(bird.getVersion(), c.version);
    }
}

TEST(BirdFile, ModelNameIsAPrefixTestOnTheTrimmedName)
{
    Bytes file = BirdBuilder().description("1.0", 0x13, "Rovask").build();
    BirdFile bird(file.data(), file.size(), "model");
    struct {
        const char* model;
        bool match;
    } cases[] = {{"Rovask", true}, {"Rov", true}, {"", true}, {"RovaskX", false},
                 {"rovask", false}, {"Rovask          X", false}};
    for (const auto& c : cases)
        EXPECT_EQ(bird.matchesModel(c.model), c.match) << c.model;
    EXPECT_FALSE(bird.matchesModel(nullptr));
}

TEST(BirdFile, ModelNumberStopsAtTheFirstNonHexCharacter)
{
    struct {
        const char* digits; // 8 bytes
        uint32_t number;
    } cases[] = {{"0000002A", 0x2A}, {"FFFFFFFF", 0xFFFFFFFF}, {"12zz0000", 0x12}, {"xyz00000", 0}};
    for (const auto& c : cases) {
        Bytes d(64, ' ');
        // The model number is eight hex characters at description offset 32. Parsing stops at the
        // first other character, so "12zz0000" gives 0x12 and "xyz00000" gives 0.
        memcpy(d.data() + 32, c.digits, 8);
        Bytes file = BirdBuilder().raw(4, d).build();
        BirdFile bird(file.data(), file.size(), "number");
        EXPECT_EQ(bird.getModelNumber(), c.number) << c.digits;
    }
}

TEST(BirdFile, WithoutDescriptionAccessorsGiveEmptyValues)
{
    Bytes file = BirdBuilder().image(0x100, seq(8)).build();
    BirdFile bird(file.data(), file.size(), "nodesc");
    EXPECT_EQ(bird.getVersion(), "");
    EXPECT_FALSE(bird.matchesModel("Rovask"));
    EXPECT_FALSE(bird.matchesModel(""));
    EXPECT_EQ(bird.getModelNumber(), 0u);
    EXPECT_TRUE(bird.isModelNumber(0));
    EXPECT_FALSE(bird.hasOffsets);
}

// Objects shorter than their fixed fields load and read as if padded with
// zero bytes; nothing is read outside them.
TEST(BirdFile, ShortDescriptionAndOffsetsObjectsAreReadSafely)
{
    Bytes desc = {'l', 'a', 'b', 'e', 'l', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                  '3', '.', '1'};
    // The description is 19 bytes, long enough only for "3.1" in the version field, and the
    // offsets object holds just 4 of its 8 bytes. hasOffsets records that the object exists, yet
    // readOffsets fails and the serial offset stays 0.
    Bytes file = BirdBuilder().raw(4, desc).raw(2, {0, 0, 0x10, 0}).image(0x1000, seq(16)).build();
    BirdFile bird(file.data(), file.size(), "short");
    EXPECT_EQ(bird.getVersion(), "3.1");
    EXPECT_EQ(bird.getModelNumber(), 0u);
    EXPECT_FALSE(bird.matchesModel("R"));
    EXPECT_TRUE(bird.hasOffsets);
    EXPECT_FALSE(bird.readOffsets());
    EXPECT_EQ(bird.serialNumberOffset, 0u);
    EXPECT_FALSE(bird.setSerialNumber(1));
}

TEST(BirdFile, SetSerialNumberWritesNumberAndText)
{
    Bytes image(64, 0x55);
    // The serial offset 0x1008 points at image byte 8. The descriptor offset 0x1020 points at byte
    // 0x20, where the number is also written as eight upper-case hex characters, one in every
    // second byte.
    Bytes file = BirdBuilder().image(0x1000, image).offsets(0x1008, 0x1020).build();
    BirdFile bird(file.data(), file.size(), "serial");
    ASSERT_TRUE(bird.setSerialNumber(0x1234ABCD));
    const uint8_t* img = bird.objects[0].data + 4;
    const uint8_t serial[] = {0xCD, 0xAB, 0x34, 0x12};
    EXPECT_EQ(0, memcmp(img + 8, serial, 4));
    const char text[] = "1234ABCD";
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(img[0x20 + 2 * i], uint8_t(text[i])) << i;
        EXPECT_EQ(img[0x20 + 2 * i + 1], 0x55) << i; // the bytes between stay
    }
    // Everything else is unchanged.
    for (int i = 0; i < 64; ++i) {
        // Skips the four serial bytes and the even bytes 0x20 to 0x2E that hold the text. Every
        // other byte must still be 0x55.
        if (!(i >= 8 && i < 12) && !(i >= 0x20 && i < 0x30 && i % 2 == 0)) {
            EXPECT_EQ(img[i], 0x55) << i;
        }
    }
    // The change is seen through copies from getObjects (they share the payload).
    EXPECT_EQ(bird.getObjects(BIRD_OBJECT_IMAGE)[0].data[4 + 8], 0xCD);
}

TEST(BirdFile, SetSerialNumberWritesEveryCoveringImage)
{
    // Offset 0x1010 lies in the first image at byte 0x10 and in the second, which starts at
    // 0x1004, at byte 0x0C. The image at 0x8000 does not cover it and stays zero.
    Bytes file = BirdBuilder()
                     .image(0x1000, Bytes(32, 0))
                     .image(0x1004, Bytes(32, 0))
                     .image(0x8000, Bytes(32, 0))
                     .offsets(0x1010, 0)
                     .build();
    BirdFile bird(file.data(), file.size(), "overlap");
    ASSERT_TRUE(bird.setSerialNumber(0xA1B2C3D4));
    EXPECT_EQ(bird.objects[0].data[4 + 0x10], 0xD4);
    EXPECT_EQ(bird.objects[1].data[4 + 0x0C], 0xD4);
    EXPECT_EQ(bird.objects[2].data[4 + 0x10], 0x00);
}

// setSerialNumber succeeds only when it wrote inside an image; the bounds
// are computed without 32-bit wrap-around.
TEST(BirdFile, SetSerialNumberBoundsTable)
{
    // Each case builds one image of imageSize bytes at address. A nonzero offset must fit inside
    // it: 4 bytes for the serial and 16 for the descriptor text, as "descriptor fits" at 0x1010 +
    // 16 = 0x1020 shows.
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t imageSize;
        uint32_t serialOffset;
        uint32_t descriptorOffset;
        bool result;
    } cases[] = {
        {"both offsets zero", 0x1000, 32, 0, 0, false},
        {"serial at image start", 0x1000, 32, 0x1000, 0, true},
        {"serial in last 4 bytes", 0x1000, 32, 0x101C, 0, true},
        {"serial one past", 0x1000, 32, 0x101D, 0, false},
        {"serial in address word", 0x1000, 32, 0x0FFC, 0, false},
        {"serial below image", 0x1000, 32, 0x0100, 0, false},
        {"serial above image", 0x1000, 32, 0x9000, 0, false},
        {"descriptor fits", 0x1000, 32, 0, 0x1010, true},
        {"descriptor one past", 0x1000, 32, 0, 0x1011, false},
        {"serial fits, descriptor outside", 0x1000, 32, 0x1000, 0x2000, false},
        {"serial outside, descriptor fits", 0x1000, 32, 0x2000, 0x1000, false},
        {"image at top, offset wraps", 0xFFFFFFF0, 32, 0x00000004, 0, false},
        {"image at top, offset near end", 0xFFFFFFF0, 32, 0xFFFFFFFC, 0, true},
        {"offset at top of address space", 0x1000, 32, 0xFFFFFFFE, 0xFFFFFFF8, false},
        {"empty image", 0x1000, 0, 0x1000, 0, false},
    };
    // In the wrap case, the image at 0xFFFFFFF0 would end at 0x10 if the end were taken in 32
    // bits, so offset 4 would wrongly pass. 0xFFFFFFFC + 4 reaches exactly the true end and is
    // accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = BirdBuilder()
                         .image(c.address, Bytes(c.imageSize, 0x77))
                         .offsets(c.serialOffset, c.descriptorOffset)
                         .build();
        BirdFile bird(file.data(), file.size(), c.name);
        Bytes before(bird.data, bird.data + bird.dataLength);
        EXPECT_EQ(bird.setSerialNumber(0x01020304), c.result);
        Bytes after(bird.data, bird.data + bird.dataLength);
        // The address word and everything outside the image never change.
        EXPECT_EQ(0, memcmp(before.data(), after.data(), 4 + 5 + 4));
        size_t imageEnd = 4 + 5 + 4 + c.imageSize;
        EXPECT_TRUE(std::equal(before.begin() + imageEnd, before.end(), after.begin() + imageEnd));
        // Only when no descriptor offset is given must the whole payload stay byte-identical after
        // a refusal. Otherwise just the bytes outside the image are checked.
        if (!c.result && c.descriptorOffset == 0) {
            EXPECT_EQ(before, after);
        }
    }
}

TEST(BirdFile, TransformRestartsForEachImage)
{
    Bytes file = BirdBuilder()
                     .loader(0x10, Bytes(4, 0))
                     .image(0x1000, Bytes(20, 0))
                     .image(0x2000, Bytes(4, 0))
                     .build();
    BirdFile bird(file.data(), file.size(), "transform");
    // The key bytes are the words taken most significant byte first: 01 02 03 04 05 and so on. For
    // zero input, b'[0] = 01, b'[1] = 02 ^ 01 = 03, b'[2] = 03 ^ 03 = 00, and b'[16] = 01 ^ 10 =
    // 11.
    const uint32_t fp[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    ASSERT_TRUE(bird.transformImage(fp));
    // For zero bytes: b'[i] = key[i % 16] ^ b'[i - 1].
    const uint8_t first[20] = {0x01, 0x03, 0x00, 0x04, 0x01, 0x07, 0x00, 0x08, 0x01, 0x0B,
                               0x00, 0x0C, 0x01, 0x0F, 0x00, 0x10, 0x11, 0x13, 0x10, 0x14};
    EXPECT_EQ(0, memcmp(bird.objects[1].data + 4, first, 20));
    // The second image starts over with key byte 0 and no previous byte, so its first four bytes
    // equal the first image's. Address words and the loader are left as they were.
    EXPECT_EQ(0, memcmp(bird.objects[2].data + 4, first, 4)); // chain and key restart
    EXPECT_EQ(bird.objects[1].address, 0x1000u);
    EXPECT_EQ(0, memcmp(bird.objects[1].data, "\x00\x00\x10\x00", 4));
    EXPECT_EQ(0, memcmp(bird.objects[2].data, "\x00\x00\x20\x00", 4));
    EXPECT_EQ(0, memcmp(bird.objects[0].data + 4, "\0\0\0\0", 4)); // loader untouched
}

TEST(BirdFile, MoveCarriesThePayload)
{
    Bytes file = BirdBuilder().image(0x100, seq(8)).offsets(0x100, 0).build();
    BirdFile a(file.data(), file.size(), "move");
    uint8_t* payload = a.data;
    BirdFile b(std::move(a));
    EXPECT_EQ(b.data, payload);
    // The object pointers still point 9 bytes into the same buffer, because the buffer moved
    // without being copied.
    EXPECT_EQ(b.objects[0].data, payload + 9);
    EXPECT_TRUE(b.hasOffsets);
    // The moved-from object is left empty: null data, no objects and zero length.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_TRUE(a.objects.empty());
    EXPECT_EQ(a.dataLength, 0u);

    BirdFile c;
    EXPECT_EQ(c.data, nullptr);
    EXPECT_TRUE(c.filename.empty());
    EXPECT_FALSE(c.hasOffsets);
    c = std::move(b);
    EXPECT_EQ(c.data, payload);
    EXPECT_EQ(c.filename, "move");
    // After move-assignment, the offsets and objects remain usable for writing a serial number.
    EXPECT_TRUE(c.setSerialNumber(7));
}

TEST(BirdFile, HeaderIsCheckedByIsBirdFileNotByLoad)
{
    TempDir dir;
    BirdBuilder b;
    b.image(0x100, seq(8));

    std::string good = dir.join("good.bird");
    ASSERT_TRUE(b.writeTo(good));
    EXPECT_TRUE(BirdFile::isBirdFile(good.c_str()));

    // A format word with a zero byte: not a BIRD file, though the rest loads.
    std::string zeroFormat = dir.join("format.bird");
    // A zero format byte makes isBirdFile fail, yet the path constructor still loads the file, so
    // loading does not apply this header check.
    ASSERT_TRUE(BirdBuilder(b).format(1, 0).writeTo(zeroFormat));
    EXPECT_FALSE(BirdFile::isBirdFile(zeroFormat.c_str()));
    EXPECT_EQ(loadError(zeroFormat), "");
    Bytes zf = BirdBuilder(b).format(0, 1).build();
    EXPECT_FALSE(BirdFile::isBirdData(zf.data(), zf.size()));
    EXPECT_FALSE(BirdFile::checkBytes(zf.data(), zf.size()));

    std::string badMagic = dir.join("magic.bird");
    // The magic "BIRD" loads and reads back as 0x42495244, but isBirdFile and checkBytes refuse
    // it.
    Bytes bm = BirdBuilder(b).magic("BIRD").build();
    ASSERT_TRUE(flintor_test::writeBytes(badMagic, bm));
    EXPECT_FALSE(BirdFile::isBirdFile(badMagic.c_str()));
    EXPECT_FALSE(BirdFile::checkBytes(bm.data(), bm.size()));
    {
        BirdFile loaded(badMagic.c_str());
        EXPECT_EQ(loaded.magic, 0x42495244u);
    }

    // Six bytes: a valid header, nothing to load.
    std::string six = dir.join("six.bird");
    // The 6-byte header passes isBirdFile, but with no zlib stream after it, loading fails.
    ASSERT_TRUE(flintor_test::writeBytes(six, {'b', 'i', 'r', 'd', 1, 1}));
    EXPECT_TRUE(BirdFile::isBirdFile(six.c_str()));
    EXPECT_EQ(loadError(six), "Failed to load bird data");

    EXPECT_FALSE(BirdFile::isBirdFile(dir.join("missing.bird").c_str()));
    EXPECT_FALSE(BirdFile::isBirdFile(dir.path().c_str()));
    EXPECT_FALSE(BirdFile::isBirdFile(nullptr));
    Bytes five = {'b', 'i', 'r', 'd', 1};
    EXPECT_FALSE(BirdFile::isBirdData(five.data(), five.size()));
}

TEST(BirdFile, CheckBytesAcceptsOnlyCompleteFiles)
{
    Bytes good = BirdBuilder().description("1.0", 1, "R").image(0, seq(40)).build();
    EXPECT_TRUE(BirdFile::checkBytes(good.data(), good.size()));
    // Every shorter prefix, length 0 included, is refused.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(BirdFile::checkBytes(good.data(), cut)) << cut;
    EXPECT_FALSE(BirdFile::checkBytes(nullptr, 0));
    EXPECT_THROW(BirdFile(good.data(), 20, "cut"), std::runtime_error);
}

// The block count must match the objects found: the walk's mismatch is
// logged and the file does not load.
TEST(BirdFile, BlockCountMismatchIsLoggedAndFails)
{
    LogCapture log;
    // Two images are present but the count says 3. The log gives found versus stated, then one row
    // per object with the length in decimal: 12 is the 4-byte address word plus 8 bytes.
    Bytes file = BirdBuilder().image(0x100, seq(8)).image(0x200, seq(8)).blockCount(3).build();
    EXPECT_FALSE(BirdFile::checkBytes(file.data(), file.size()));
    std::string text = log.text();
    EXPECT_NE(text.find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BIRDFILE:\t\t File reports 3 blocks\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BIRDFILE:\t\t 01   00   12\n"), std::string::npos) << text;
}

TEST(BirdFile, LoadLogsTheWalk)
{
    LogCapture log;
    TempDir dir;
    std::string path = dir.join("log.bird");
    ASSERT_TRUE(BirdBuilder()
                    .description("2.0", 5, "Rovask", "Label")
                    .offsets(0x10, 0x20)
                    .checksum(0x0BADCAFE)
                    .writeTo(path));
    BirdFile bird(path.c_str());
    std::string text = log.text();
    // The description row is type 04 with length 64. The version and model fields are printed as
    // their full 16 bytes in brackets, the checksum as eight upper-case hex digits, and the
    // offsets 0x10 and 0x20 in decimal.
    for (const std::string& line :
         {"BIRDFILE: Loading File [" + path + "]\n", std::string("BIRDFILE: Bird file objects:\n"),
          std::string("BIRDFILE: \t\tType Flags Length\n"),
          std::string("BIRDFILE:\t\t 04   00   64\n"),
          std::string("BIRDFILE:\t\t \t[2.0             ]\n"),
          std::string("BIRDFILE:\t\t \t[Rovask          ]\n"),
          std::string("BIRDFILE:\t\t File checksum 0BADCAFE\n"),
          std::string("BIRDFILE: Offsets: Serial number: 16, Descriptor: 32\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "--- in ---\n" << text;
    EXPECT_EQ(text.find("mismatch"), std::string::npos);
}

// Malformed files: each fails to load with the one exception text, without
// reading outside its buffers (the sanitizer build checks that).
TEST(BirdFile, MalformedFilesFailCleanly)
{
    TempDir dir;
    Bytes good = BirdBuilder().image(0x100, seq(16)).build();
    // Cutting 5 bytes removes the whole Adler-32 trailer and one stream byte.
    Bytes truncated(good.begin(), good.end() - 5);
    Bytes damaged = good;
    // Byte 6 is the first zlib header byte, right after the 6-byte file header.
    damaged[6] ^= 0xFF; // zlib header
    Bytes damagedBody = good;
    damagedBody[12] ^= 0x55;

    // Wraps a raw payload in a valid stream and header, so payload-level faults reach the object
    // walk.
    auto payloadFile = [](const Bytes& payload) {
        return BirdBuilder::wrap(BirdBuilder::compress(payload));
    };
    // A block count of 0 with no checksum after it.
    Bytes countOnly = {0, 0, 0, 0};
    // The count says one object, but only 3 of its 5 header bytes follow.
    Bytes cutHeader = {0, 0, 0, 1, 0x01, 0x00, 0x00}; // object header cut short
    Bytes tooShort = {0, 0};
    Bytes trailing = BirdBuilder().image(0x100, seq(4)).payload();
    trailing.push_back(0xAB);
    trailing.push_back(0xCD);

    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty file", {}},
        {"magic only", {'b', 'i', 'r', 'd'}},
        {"header only", {'b', 'i', 'r', 'd', 1, 1}},
        {"truncated zlib stream", truncated},
        {"damaged zlib header", damaged},
        {"damaged deflate data", damagedBody},
        {"not zlib at all", BirdBuilder::wrap(seq(100))},
        {"payload over 8 times the stream", BirdBuilder().image(0, Bytes(4000, 0)).build()},
        {"payload shorter than block count", payloadFile(tooShort)},
        {"block count without checksum", payloadFile(countOnly)},
        {"object header cut", payloadFile(cutHeader)},
        {"object past the end", BirdBuilder().raw(1, seq(10), 100).build()},
        {"object past the end by one", BirdBuilder().raw(3, seq(10), 15).build()},
        {"object length 0xFFFFFFFF", BirdBuilder().raw(1, seq(10), 0xFFFFFFFF).build()},
        {"zero-length loader", BirdBuilder().raw(0, {}).build()},
        {"zero-length image", BirdBuilder().image(0, seq(4)).raw(1, {}).build()},
        {"three-byte image", BirdBuilder().raw(0x21, {1, 2, 3}).build()},
        {"huge block count", BirdBuilder().image(0, seq(4)).blockCount(0xFFFFFFFF).build()},
        {"block count too small", BirdBuilder().image(0, seq(4)).image(8, seq(4)).blockCount(1).build()},
        {"missing checksum", BirdBuilder().image(0, seq(4)).noChecksum().build()},
        {"bytes after checksum", payloadFile(trailing)},
    };
    // Each case is tried through a path, through checkBytes and through the memory constructor,
    // which throws.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.join("bad.bird");
        ASSERT_TRUE(flintor_test::writeBytes(path, c.bytes));
        EXPECT_EQ(loadError(path), "Failed to load bird data");
        EXPECT_FALSE(BirdFile::checkBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_THROW(BirdFile(c.bytes.data(), c.bytes.size(), c.name), std::runtime_error);
    }

    // Paths that are not readable files.
    EXPECT_EQ(loadError(dir.join("missing.bird")), "Failed to load bird data");
    EXPECT_EQ(loadError(dir.path()), "Failed to load bird data");
    EXPECT_EQ(loadError(""), "Failed to load bird data");
    EXPECT_THROW(BirdFile(static_cast<const char*>(nullptr)), std::runtime_error);
    std::string fifo = dir.join("fifo.bird");
    // A FIFO is not a regular file, and both the loader and isBirdFile refuse it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadError(fifo), "Failed to load bird data");
    EXPECT_FALSE(BirdFile::isBirdFile(fifo.c_str()));

    // A file above the size cap is refused before anything is read.
    std::string huge = dir.join("huge.bird");
    ASSERT_TRUE(flintor_test::writeBytes(huge, good));
    // truncate extends the file to one byte over kMaxFileSize, so the size alone decides the
    // refusal.
    ASSERT_EQ(truncate(huge.c_str(), off_t(BirdFile::kMaxFileSize) + 1), 0);
    EXPECT_EQ(loadError(huge), "Failed to load bird data");
}

// The walk reports both mismatches, and an object past the end is not added.
TEST(BirdFile, ParseObjectsStopsAtAnObjectPastTheEnd)
{
    LogCapture log;
    // The image is read, then the raw object's length of 100 runs past the end. Only the image is
    // added, both mismatches are logged, and no checksum line appears because the walk never
    // reached it.
    Bytes payload = BirdBuilder().image(0x10, seq(4)).raw(1, seq(10), 100).payload();
    BirdFile bird;
    EXPECT_FALSE(bird.parseObjects(payload.data(), uint32_t(payload.size())));
    EXPECT_EQ(bird.objectCount, 1u);
    ASSERT_EQ(bird.objects.size(), 1u);
    EXPECT_EQ(bird.objects[0].address, 0x10u);
    std::string text = log.text();
    EXPECT_NE(text.find("BIRDFILE: Block parsing mismatch in data size."), std::string::npos) << text;
    EXPECT_NE(text.find("BIRDFILE: Block parsing mismatch in number of blocks. (1 != 2)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("File checksum"), std::string::npos) << text;
}

TEST(BirdFile, DecompressReportsZlibErrors)
{
    LogCapture log;
    BirdFile bird;
    // 1000 zeros compress to a stream whose 8-times output bound is too small, giving zlib's
    // buffer error (-5). The random bytes give its data error (-3). dataLength stays 0 after a
    // failure.
    Bytes ratio = BirdBuilder::compress(Bytes(1000, 0)); // needs more than 8x
    EXPECT_FALSE(bird.decompress(ratio.data(), uint32_t(ratio.size())));
    EXPECT_EQ(bird.dataLength, 0u);
    Bytes garbage = seq(32);
    EXPECT_FALSE(bird.decompress(garbage.data(), uint32_t(garbage.size())));
    std::string text = log.text();
    EXPECT_NE(text.find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BIRDFILE: Error (-3) decompressing bird file.\n"), std::string::npos) << text;
    Bytes ok = BirdBuilder::compress(seq(50));
    // The same object then decompresses a good stream, so an earlier failure does not block a
    // later success.
    EXPECT_TRUE(bird.decompress(ok.data(), uint32_t(ok.size())));
    EXPECT_EQ(bird.dataLength, 50u);
}
