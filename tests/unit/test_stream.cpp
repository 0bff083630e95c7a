// Byte streams over small fake transports, and the file streams.
#include "aStream.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scripted transport: each step of the input script is a byte or an
// error; an empty script answers `whenEmpty`.  Output is recorded, with
// the calls that delivered it.
struct Fake {
    // One scripted answer to a get call: when isByte is set the byte is delivered, otherwise err
    // is returned and byte is ignored.
    struct Step {
        bool isByte;
        uint8_t byte;
        aErr err;
    };
    // fakeGet consumes this from the front, one step per call; feed and fail append in order, so
    // bytes and errors come out exactly as queued.
    std::deque<Step> script;
    // Returned once the script runs dry. The default aErrEOF makes an exhausted script look like
    // the end of input, so tests that mean "no data yet" queue aErrNotReady explicitly.
    aErr whenEmpty = aErrEOF;
    // Counts every get call, including ones that find an empty script, so a test can prove a read
    // was served from the ring without touching the transport.
    int getCalls = 0;

    std::vector<uint8_t> out;
    std::vector<std::string> calls;  // "put" or "write:N"
    // Returned only after the byte is stored in out, so a failing result still leaves that byte
    // recorded.
    aErr putResult = aErrNone;
    // The default -1 never reaches 0, because only positive values are decremented, so put then
    // never fails on its own.
    int putFailAfter = -1;  // put succeeds this many times, then fails
    // The bytes are appended to out before this is returned, so a failed block write still shows
    // its data.
    aErr writeResult = aErrNone;
    int deleteCalls = 0;
    // Handed back by fakeDelete, so a test can see whether aStream_Destroy passes the delete
    // operation's result through.
    aErr deleteResult = aErrNone;

    // Queues each character as a byte step; std::string keeps embedded NULs, so
    // std::string("ab\0", 3) queues three bytes.
    void feed(const std::string& bytes)
    {
        for (char c : bytes)
            script.push_back({true, (uint8_t)c, aErrNone});
    }
    void fail(aErr e) { script.push_back({false, 0, e}); }
};

// Get operation given to aStream_Create; ref is the Fake registered as the stream's reference, and
// each call consumes at most one script step.
aErr fakeGet(uint8_t* byte, void* ref)
{
    Fake* f = static_cast<Fake*>(ref);
    f->getCalls++;
    // An empty script consumes nothing and leaves *byte unwritten.
    if (f->script.empty())
        return f->whenEmpty;
    Fake::Step s = f->script.front();
    f->script.pop_front();
    if (!s.isByte)
        return s.err;
    *byte = s.byte;
    return aErrNone;
}

// Logs the call before anything else, so a refused byte appears in calls but not in out. With
// putFailAfter = 2, calls one and two store bytes and count down to 0, and call three returns
// aErrWrite.
aErr fakePut(const uint8_t* byte, void* ref)
{
    Fake* f = static_cast<Fake*>(ref);
    f->calls.push_back("put");
    if (f->putFailAfter == 0)
        return aErrWrite;
    if (f->putFailAfter > 0)
        f->putFailAfter--;
    f->out.push_back(*byte);
    return f->putResult;
}

aErr fakeWrite(const uint8_t* data, uint32_t count, void* ref)
{
    Fake* f = static_cast<Fake*>(ref);
    // Logging the count lets tests tell one block write apart from a series of single-byte puts.
    f->calls.push_back("write:" + std::to_string(count));
    f->out.insert(f->out.end(), data, data + count);
    return f->writeResult;
}

aErr fakeDelete(void* ref)
{
    Fake* f = static_cast<Fake*>(ref);
    f->deleteCalls++;
    return f->deleteResult;
}

// Owns a stream over a Fake and destroys it at the end.
struct FakeStream {
    Fake fake;
    aStreamRecord* s;
    // Each flag decides whether that operation is passed or nullptr: FakeStream(false, true) has
    // put but no block write, and FakeStream(true, true, false) cannot read. The delete operation
    // is always passed.
    explicit FakeStream(bool withWrite = true, bool withPut = true, bool withGet = true)
    {
        s = aStream_Create(withGet ? fakeGet : nullptr, withPut ? fakePut : nullptr,
                           withWrite ? fakeWrite : nullptr, fakeDelete, &fake);
    }
    ~FakeStream()
    {
        // aStream_Destroy nulls the pointer it is given, so a stream a test destroys itself is not
        // destroyed twice here.
        if (s != nullptr)
            aStream_Destroy(&s);
    }
    // Everything recorded so far, from both put and write, as one string.
    std::string out() const { return std::string(fake.out.begin(), fake.out.end()); }
};

// Wraps raw bytes in a string so EXPECT_EQ can compare buffers that hold NULs or lack a
// terminator.
std::string str(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A new stream carries the check word and the caller's reference and has no ring yet; destroy runs
// the delete operation once and nulls the caller's pointer.
TEST(Stream, CreateHoldsOperationsAndCheckWord)
{
    Fake fake;
    aStreamRecord* s = aStream_Create(fakeGet, fakePut, fakeWrite, fakeDelete, &fake);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(aSTREAM_CHECK, s->check);
    EXPECT_EQ(&fake, s->ref);
    EXPECT_EQ(nullptr, s->ring);
    EXPECT_EQ(0u, s->ringCapacity);
    EXPECT_EQ(aErrNone, aStream_Destroy(&s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(1, fake.deleteCalls);
}

// A read that cannot finish delivers nothing to the caller: the bytes it already took are kept in
// the stream's ring and are served first on the next read.
TEST(Stream, ReadIsAllOrNothing)
{
    FakeStream fs;
    fs.fake.feed("ab");
    fs.fake.fail(aErrNotReady);
    uint8_t buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(aErrNotReady, aStream_Read(fs.s, buf, 4));
    EXPECT_EQ(std::string("xxxx"), str(buf, 4)) << "caller's buffer untouched";
    // The two bytes taken before the aErrNotReady step now wait in the ring.
    EXPECT_EQ(2u, fs.s->ringCount);

    int callsBefore = fs.fake.getCalls;
    EXPECT_EQ(aErrNone, aStream_Read(fs.s, buf, 2));
    EXPECT_EQ("ab", str(buf, 2));
    EXPECT_EQ(callsBefore, fs.fake.getCalls) << "pushed-back bytes come from the ring";

    // Bytes in the ring come first, then the transport.
    fs.fake.feed("cd");
    fs.fake.fail(aErrNotReady);
    // The ring is empty, so c and d come from the script; the error step then stops the read with
    // two of its three bytes, and those two go into the ring.
    EXPECT_EQ(aErrNotReady, aStream_Read(fs.s, buf, 3));
    fs.fake.feed("e");
    // The ring supplies c and d and the transport supplies e.
    EXPECT_EQ(aErrNone, aStream_Read(fs.s, buf, 3));
    EXPECT_EQ("cde", str(buf, 3));
}

TEST(Stream, ReadEndAndErrors)
{
    FakeStream fs;
    fs.fake.feed("xyz");
    uint8_t buf[8] = {};
    // Asking for 8 bytes when only "xyz" precedes the end delivers those three and returns
    // aErrEOF, with nothing left in the ring.
    EXPECT_EQ(aErrEOF, aStream_Read(fs.s, buf, 8));
    EXPECT_EQ("xyz", str(buf, 3)) << "bytes before the end are delivered";
    EXPECT_EQ(0u, fs.s->ringCount);

    // Another error drops what was taken.
    fs.fake.feed("12");
    fs.fake.fail(aErrIO);
    fs.fake.feed("34");
    memset(buf, 0, sizeof(buf));
    // The read takes '1' and '2', then meets aErrIO: both are discarded and buf stays zeroed,
    // while '3' and '4' stay in the script for the next read.
    EXPECT_EQ(aErrIO, aStream_Read(fs.s, buf, 4));
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0u, fs.s->ringCount);
    EXPECT_EQ(aErrNone, aStream_Read(fs.s, buf, 2));
    EXPECT_EQ("34", str(buf, 2));

    EXPECT_EQ(aErrNone, aStream_Read(fs.s, buf, 0));
    EXPECT_EQ(aErrParam, aStream_Read(fs.s, nullptr, 1));
    EXPECT_EQ(aErrParam, aStream_Read(nullptr, buf, 1));

    // This stream has no get operation, so any read is refused with aErrMode.
    FakeStream writeOnly(true, true, false);
    EXPECT_EQ(aErrMode, aStream_Read(writeOnly.s, buf, 1));
}

// Bytes pushed back beyond the ring's capacity grow it in steps of 512: 600 bytes need two steps,
// giving 1024, and the capacity stays there after the ring is emptied.
TEST(Stream, RingGrowsBy512AndKeepsOrder)
{
    FakeStream fs;
    std::string data;
    // A varying pattern, so a reordered or shifted byte shows up in the final comparison.
    for (int i = 0; i < 600; i++)
        data.push_back((char)(i * 7 + 3));
    fs.fake.feed(data);
    fs.fake.fail(aErrNotReady);
    std::vector<uint8_t> buf(601);
    // 601 bytes are asked for but only 600 come before aErrNotReady, so all 600 are kept in the
    // ring.
    ASSERT_EQ(aErrNotReady, aStream_Read(fs.s, buf.data(), 601));
    EXPECT_EQ(1024u, fs.s->ringCapacity);
    EXPECT_EQ(600u, fs.s->ringCount);

    ASSERT_EQ(aErrNone, aStream_Read(fs.s, buf.data(), 600));
    EXPECT_EQ(data, str(buf.data(), 600));
    EXPECT_EQ(1024u, fs.s->ringCapacity) << "the ring never shrinks";
}

// Leaves 100 unread bytes behind the ring's read position and then pushes 700 more, so growth must
// keep the old 100 ahead of the new 700.
TEST(Stream, RingGrowsAcrossTheWrapPoint)
{
    FakeStream fs;
    std::vector<uint8_t> buf(2048);
    // Leave the ring's indices near its end before it must grow.
    fs.fake.feed(std::string(500, 'a'));
    fs.fake.fail(aErrNotReady);
    // 501 asked for and 500 available: all 500 go into the ring, which grows once, to 512.
    ASSERT_EQ(aErrNotReady, aStream_Read(fs.s, buf.data(), 501));
    // Served from the ring alone, leaving 100 bytes in it.
    ASSERT_EQ(aErrNone, aStream_Read(fs.s, buf.data(), 400));
    ASSERT_EQ(512u, fs.s->ringCapacity);

    std::string expected(100, 'a');
    std::string more;
    for (int i = 0; i < 700; i++)
        more.push_back((char)('A' + i % 26));
    expected += more;
    fs.fake.feed(more);
    fs.fake.fail(aErrNotReady);
    // The 100 bytes already held plus 700 new make 800, more than 512, so the ring grows to 1024;
    // asking for 801 makes sure the read stops at the error step.
    ASSERT_EQ(aErrNotReady, aStream_Read(fs.s, buf.data(), 801));
    EXPECT_EQ(1024u, fs.s->ringCapacity);
    ASSERT_EQ(aErrNone, aStream_Read(fs.s, buf.data(), 800));
    EXPECT_EQ(expected, str(buf.data(), 800));
}

// One byte goes through put and longer data through one block write; a zero-length write calls
// neither.
TEST(Stream, WriteChoosesPutForSingleBytes)
{
    FakeStream fs;
    const uint8_t one = 'Q';
    EXPECT_EQ(aErrNone, aStream_Write(fs.s, &one, 1));
    EXPECT_EQ(std::vector<std::string>{"put"}, fs.fake.calls);
    EXPECT_EQ(aErrNone, aStream_Write(fs.s, (const uint8_t*)"hello", 5));
    EXPECT_EQ((std::vector<std::string>{"put", "write:5"}), fs.fake.calls);
    EXPECT_EQ(aErrNone, aStream_Write(fs.s, &one, 0));
    EXPECT_EQ(2u, fs.fake.calls.size());
    EXPECT_EQ("Qhello", fs.out());

    fs.fake.writeResult = aErrWrite;
    // The write operation's error reaches the caller unchanged.
    EXPECT_EQ(aErrWrite, aStream_Write(fs.s, (const uint8_t*)"ab", 2));

    // Without write-block every byte goes through put, up to the first error.
    FakeStream putOnly(false, true);
    putOnly.fake.putFailAfter = 2;
    EXPECT_EQ(aErrWrite, aStream_Write(putOnly.s, (const uint8_t*)"abcd", 4));
    EXPECT_EQ("ab", putOnly.out());
    // Three put calls: two stored bytes and the refused third; 'c' is rejected and 'd' is never
    // tried.
    EXPECT_EQ(3u, putOnly.fake.calls.size());

    // With neither put nor block write the stream cannot write at all, text writers included.
    FakeStream neither(false, false);
    EXPECT_EQ(aErrMode, aStream_Write(neither.s, &one, 1));
    EXPECT_EQ(aErrMode, aStream_WriteCString(neither.s, "x"));
    EXPECT_EQ(aErrParam, aStream_Write(fs.s, nullptr, 1));
    EXPECT_EQ(aErrParam, aStream_Write(nullptr, &one, 1));
}

// Each call returns the text up to the next NUL and consumes that NUL; text longer than the buffer
// fills size - 1 characters plus a terminator and leaves the rest for the next call.
TEST(Stream, ReadCStringSplitsAtNul)
{
    FakeStream fs;
    fs.fake.feed(std::string("ab\0cd\0", 6));
    char buf[16];
    ASSERT_EQ(aErrNone, aStream_ReadCString(fs.s, buf, sizeof(buf)));
    EXPECT_STREQ("ab", buf);
    ASSERT_EQ(aErrNone, aStream_ReadCString(fs.s, buf, sizeof(buf)));
    EXPECT_STREQ("cd", buf);
    // The script is now empty, so whenEmpty yields aErrEOF.
    EXPECT_EQ(aErrEOF, aStream_ReadCString(fs.s, buf, sizeof(buf)));

    // A text longer than the buffer comes in pieces of size - 1.
    fs.fake.feed(std::string("abcde\0", 6));
    char small[3];
    // small holds 3 bytes, so each piece has at most 2 characters: "ab", "cd", then "e", which
    // ends at the NUL.
    ASSERT_EQ(aErrNone, aStream_ReadCString(fs.s, small, sizeof(small)));
    EXPECT_STREQ("ab", small);
    ASSERT_EQ(aErrNone, aStream_ReadCString(fs.s, small, sizeof(small)));
    EXPECT_STREQ("cd", small);
    ASSERT_EQ(aErrNone, aStream_ReadCString(fs.s, small, sizeof(small)));
    EXPECT_STREQ("e", small);

    // Sizes 0 and 1 leave no room for even one character, so both are refused.
    EXPECT_EQ(aErrParam, aStream_ReadCString(fs.s, buf, 0));
    EXPECT_EQ(aErrParam, aStream_ReadCString(fs.s, buf, 1));
    EXPECT_EQ(aErrParam, aStream_ReadCString(fs.s, nullptr, 8));
}

// A record ends at the separator, at the buffer maximum, or at the end of input once some bytes
// were read; len receives its length.
TEST(Stream, ReadRecordStopsAtMaximum)
{
    FakeStream fs;
    fs.fake.feed("0123456789");
    const uint8_t sep = '\n';
    uint8_t buf[4];
    uint32_t len = 0;
    // No separator appears within the maximum of 4, so the record is cut after 4 bytes.
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, 4, &sep, 1));
    EXPECT_EQ(4u, len);
    EXPECT_EQ("0123", str(buf, 4));
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, 4, &sep, 1));
    EXPECT_EQ("4567", str(buf, len));
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, 4, &sep, 1));
    EXPECT_EQ("89", str(buf, len)) << "the end completes a non-empty record";
    // len is preset to 9 to show that an empty record at the end returns aErrEOF and sets len to
    // 0.
    len = 9;
    EXPECT_EQ(aErrEOF, aStream_ReadRecord(fs.s, buf, &len, 4, &sep, 1));
    EXPECT_EQ(0u, len);

    EXPECT_EQ(aErrParam, aStream_ReadRecord(fs.s, buf, &len, 4, nullptr, 1));
    EXPECT_EQ(aErrParam, aStream_ReadRecord(fs.s, buf, &len, 4, &sep, 0));
    EXPECT_EQ(aErrParam, aStream_ReadRecord(fs.s, nullptr, &len, 4, &sep, 1));
    EXPECT_EQ(aErrParam, aStream_ReadRecord(fs.s, buf, &len, 0, &sep, 1));
    EXPECT_EQ(aErrParam, aStream_ReadRecord(nullptr, buf, &len, 4, &sep, 1));
}

// aErrNotReady in mid-record leaves buf and len untouched and keeps "ab" for the next call, which
// completes "abc" at the newline without copying the separator.
TEST(Stream, ReadRecordGivesBackAnUnfinishedRecord)
{
    FakeStream fs;
    fs.fake.feed("ab");
    fs.fake.fail(aErrNotReady);
    const uint8_t sep = '\n';
    uint8_t buf[16] = {'z'};
    uint32_t len = 77;
    EXPECT_EQ(aErrNotReady, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), &sep, 1));
    EXPECT_EQ(77u, len);
    EXPECT_EQ('z', buf[0]);
    fs.fake.feed("c\nd\n");
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), &sep, 1));
    EXPECT_EQ("abc", str(buf, len));
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), &sep, 1));
    EXPECT_EQ("d", str(buf, len));

    // Another error is returned and the bytes are dropped.
    fs.fake.feed("xy");
    fs.fake.fail(aErrConnection);
    EXPECT_EQ(aErrConnection, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), &sep, 1));
    // Unlike aErrNotReady, aErrConnection drops "xy" instead of keeping it in the ring.
    EXPECT_EQ(0u, fs.s->ringCount);
}

// A separator can be several bytes and a record ends only at the whole sequence; the C string
// readers take the separator as text.
TEST(Stream, MultiByteSeparator)
{
    FakeStream fs;
    const uint8_t crlf[2] = {'\r', '\n'};
    fs.fake.feed("line\r\nnext\r");
    fs.fake.fail(aErrNotReady);
    uint8_t buf[16];
    uint32_t len = 0;
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), crlf, 2));
    EXPECT_EQ("line", str(buf, len));
    // The half-seen separator is given back with the data.
    EXPECT_EQ(aErrNotReady, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), crlf, 2));
    // "next\r" is 5 bytes: four data bytes plus the '\r' that could start a separator, all back in
    // the ring.
    EXPECT_EQ(5u, fs.s->ringCount);
    fs.fake.feed("\n");
    ASSERT_EQ(aErrNone, aStream_ReadRecord(fs.s, buf, &len, sizeof(buf), crlf, 2));
    EXPECT_EQ("next", str(buf, len));

    char text[16];
    fs.fake.feed("key=value;rest;");
    ASSERT_EQ(aErrNone, aStream_ReadCStringRecord(fs.s, text, sizeof(text), ";"));
    EXPECT_STREQ("key=value", text);
    ASSERT_EQ(aErrNone, aStream_ReadCStringRecord(fs.s, text, sizeof(text), ";"));
    EXPECT_STREQ("rest", text);
    // An empty separator string has length 0 and is refused like a zero-length byte separator.
    EXPECT_EQ(aErrParam, aStream_ReadCStringRecord(fs.s, text, sizeof(text), ""));
    EXPECT_EQ(aErrParam, aStream_ReadCStringRecord(fs.s, text, sizeof(text), nullptr));
}

// WriteRecord sends the data, then the separator; WriteCString sends the text with its terminating
// NUL; WriteCStringRecord sends the text, the separator, then the NUL.
TEST(Stream, RecordAndTextWriters)
{
    FakeStream fs;
    const uint8_t sep[2] = {'\r', '\n'};
    ASSERT_EQ(aErrNone, aStream_WriteRecord(fs.s, (const uint8_t*)"data", 4, sep, 2));
    EXPECT_EQ("data\r\n", fs.out());

    fs.fake.out.clear();
    fs.fake.calls.clear();
    ASSERT_EQ(aErrNone, aStream_WriteCString(fs.s, "hi"));
    EXPECT_EQ(std::string("hi\0", 3), fs.out());
    // "hi" goes out as one 2-byte block and the NUL as a single put, matching aStream_Write's rule
    // for one byte.
    EXPECT_EQ((std::vector<std::string>{"write:2", "put"}), fs.fake.calls);

    fs.fake.out.clear();
    ASSERT_EQ(aErrNone, aStream_WriteCStringRecord(fs.s, "a=1", "\n"));
    EXPECT_EQ(std::string("a=1\n\0", 5), fs.out());

    // A failed data write stops before the separator.
    fs.fake.out.clear();
    fs.fake.writeResult = aErrWrite;
    EXPECT_EQ(aErrWrite, aStream_WriteRecord(fs.s, (const uint8_t*)"data", 4, sep, 2));
    // fakeWrite records data even when it fails, so "data" is present but no "\r\n" follows.
    EXPECT_EQ("data", fs.out());

    EXPECT_EQ(aErrParam, aStream_WriteRecord(fs.s, nullptr, 4, sep, 2));
    EXPECT_EQ(aErrParam, aStream_WriteRecord(fs.s, (const uint8_t*)"d", 1, sep, 0));
    EXPECT_EQ(aErrParam, aStream_WriteCString(fs.s, nullptr));
    EXPECT_EQ(aErrParam, aStream_WriteCStringRecord(fs.s, "a", nullptr));
}

// A stream with a wrong check word is refused with aErrParam and its delete operation is not run,
// yet the caller's pointer is still set to null.
TEST(Stream, DestroyRefusesABadStreamButClearsThePointer)
{
    Fake fake;
    fake.deleteResult = aErrIO;
    aStreamRecord* s = aStream_Create(fakeGet, nullptr, nullptr, fakeDelete, &fake);
    ASSERT_NE(nullptr, s);
    // keep holds the record so it can be repaired and destroyed properly afterwards.
    aStreamRecord* keep = s;
    s->check = 0x1234;
    EXPECT_EQ(aErrParam, aStream_Destroy(&s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(0, fake.deleteCalls);

    keep->check = aSTREAM_CHECK;
    s = keep;
    EXPECT_EQ(aErrIO, aStream_Destroy(&s)) << "the delete operation's result is returned";
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(1, fake.deleteCalls);
    // A null record pointer, or a null pointer to one, is refused.
    EXPECT_EQ(aErrParam, aStream_Destroy(&s));
    EXPECT_EQ(aErrParam, aStream_Destroy(nullptr));
}

using testsupport::TempDir;

// Reads the whole file in binary mode; a missing file yields an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Flush drains an input stream into an output stream until the 3000 bytes are copied exactly;
// swapped roles are refused with aErrMode, since neither stream supports the other's side.
TEST(FileStream, FlushCopiesAFile)
{
    TempDir tmp;
    std::string data;
    for (int i = 0; i < 3000; i++)
        data.push_back((char)(i * 31 + i / 7));
    {
        // The ofstream closes at the end of this block, so the data is on disk before the file is
        // opened as a stream.
        std::ofstream out(tmp / "in", std::ios::binary);
        out << data;
    }
    aStreamRecord* in = nullptr;
    aStreamRecord* out = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateFileInput((tmp / "in").c_str(), &in));
    ASSERT_EQ(aErrNone, aStream_CreateFileOutput((tmp / "out").c_str(), &out));
    EXPECT_EQ(aErrNone, aStream_Flush(in, out));
    EXPECT_EQ(aErrMode, aStream_Flush(out, in));
    EXPECT_EQ(aErrParam, aStream_Flush(in, nullptr));
    EXPECT_EQ(aErrNone, aStream_Destroy(&in));
    EXPECT_EQ(aErrNone, aStream_Destroy(&out));
    // Both streams are destroyed before the file is read back.
    EXPECT_EQ(data, readFile(tmp / "out"));
}

// A file output stream has no get operation and a file input stream no put or write; C strings
// written with their NULs read back one at a time, then aErrEOF.
TEST(FileStream, ReadsWritesAndRefusals)
{
    TempDir tmp;
    aStreamRecord* out = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateFileOutput((tmp / "f").c_str(), &out));
    EXPECT_EQ(nullptr, out->getProc);
    ASSERT_EQ(aErrNone, aStream_WriteCString(out, "first"));
    ASSERT_EQ(aErrNone, aStream_WriteCString(out, "second"));
    ASSERT_EQ(aErrNone, aStream_Destroy(&out));

    aStreamRecord* in = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateFileInput((tmp / "f").c_str(), &in));
    EXPECT_EQ(nullptr, in->putProc);
    EXPECT_EQ(nullptr, in->writeProc);
    char text[32];
    ASSERT_EQ(aErrNone, aStream_ReadCString(in, text, sizeof(text)));
    EXPECT_STREQ("first", text);
    ASSERT_EQ(aErrNone, aStream_ReadCString(in, text, sizeof(text)));
    EXPECT_STREQ("second", text);
    EXPECT_EQ(aErrEOF, aStream_ReadCString(in, text, sizeof(text)));
    EXPECT_EQ(aErrMode, aStream_Write(in, (const uint8_t*)"x", 1));
    ASSERT_EQ(aErrNone, aStream_Destroy(&in));

    // s starts non-null so the test shows that a failed create sets it to null.
    aStreamRecord* s = reinterpret_cast<aStreamRecord*>(0x1);
    EXPECT_EQ(aErrResource, aStream_CreateFileInput((tmp / "missing").c_str(), &s));
    EXPECT_EQ(nullptr, s);
    s = reinterpret_cast<aStreamRecord*>(0x1);
    // A file inside a directory that does not exist cannot be created.
    EXPECT_EQ(aErrResource, aStream_CreateFileOutput((tmp / "no/dir").c_str(), &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(aErrResource, aStream_CreateFileInput(nullptr, &s));
    EXPECT_EQ(aErrResource, aStream_CreateFileInput((tmp / "f").c_str(), nullptr));
}

}  // namespace
