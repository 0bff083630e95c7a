/*
 * libFuzzer target: the packet assembler on its own, fed as the link feeds
 * it (reset after a complete packet and after every refused byte), and on
 * records whose fields are arbitrary.
 *
 * Input: a mode byte, then bytes.  Mode bit 0 clear: the bytes are a stream
 * for one assembly packet.  Checked after every byte: the result against the
 * assembler's rules (an even non-zero address, a length of at most 28, no
 * byte past the announced length), the record showing exactly the bytes
 * accepted since the last reset, a complete packet being those bytes, and the
 * accessors, copy and re-creation of each complete packet.
 * Mode bit 0 set: the bytes come in fours, [count][address][length][byte],
 * put into a record as they are and then one byte added; whatever the
 * record, the byte never lands outside the data and only where the count
 * says.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aPacket.h"

namespace {

void fail(const char* what)
{
    fprintf(stderr, "packet: %s\n", what);
    abort();
}

void checkComplete(const aPacket* p, const std::vector<uint8_t>& accepted)
{
    if (accepted.size() != (size_t)p->length + 2 || p->address != accepted[0] ||
        p->length != accepted[1] || memcmp(p->data, accepted.data() + 2, p->length) != 0)
        fail("complete packet is not the bytes accepted");
    if (p->address == 0 || (p->address & 1) || p->length > aPACKET_MAX_DATA)
        fail("complete packet breaks the address or length rule");
    aPacket* copy = aPacket_Copy(p);
    if (copy == nullptr || !aPacket_IsComplete(copy) || copy->address != p->address ||
        copy->length != p->length || memcmp(copy->data, p->data, p->length) != 0)
        fail("copy differs");
    aPacket* made = aPacket_CreateWithData(p->address, p->length, p->data);
    if (made == nullptr || memcmp(made, copy, sizeof *made) != 0)
        fail("re-created packet differs from the copy");
    uint8_t out = 0xEE;
    if ((aPacket_GetCmd(p, &out) == aErrNone) != (p->length >= 1) ||
        (p->length >= 1 && out != p->data[0]))
        fail("command accessor");
    if ((aPacket_GetOption(p, &out) == aErrNone) != (p->length >= 2) ||
        (p->length >= 2 && out != (p->data[1] & 0x3F)))
        fail("option accessor");
    if ((aPacket_GetIndex(p, &out) == aErrNone) != (p->length >= 3) ||
        (p->length >= 3 && out != (p->data[2] & 0x1F)))
        fail("index accessor");
    aPacket_Destroy(&copy);
    aPacket_Destroy(&made);
}

void stream(const uint8_t* data, size_t size)
{
    aPacket* p = aPacket_Create();
    if (p == nullptr)
        fail("no packet");
    std::vector<uint8_t> accepted;
    for (size_t i = 0; i < size; i++) {
        const uint8_t b = data[i];
        aErr e = aPacket_AddByte(p, b);
        /* The rules, stated on the bytes accepted so far. */
        bool ok;
        if (accepted.empty())
            ok = b != 0 && (b & 1) == 0;
        else if (accepted.size() == 1)
            ok = b <= aPACKET_MAX_DATA;
        else
            ok = accepted.size() < (size_t)accepted[1] + 2;
        if ((e == aErrNone) != ok)
            fail("byte accepted or refused against the rules");
        if (e != aErrNone && e != aErrPacket)
            fail("unexpected result");
        if (!ok) {
            if (aPacket_IsComplete(p))
                fail("a refused byte left a complete packet");
            aPacket_Reset(p);
            accepted.clear();
            continue;
        }
        accepted.push_back(b);
        if (p->count != accepted.size())
            fail("count is not the bytes accepted");
        if (p->address != accepted[0] || (accepted.size() > 1 && p->length != accepted[1]) ||
            (accepted.size() > 2 && memcmp(p->data, accepted.data() + 2, accepted.size() - 2) != 0))
            fail("record is not the bytes accepted");
        bool complete = accepted.size() >= 2 && accepted.size() == (size_t)accepted[1] + 2;
        if (aPacket_IsComplete(p) != complete)
            fail("completeness");
        if (complete) {
            checkComplete(p, accepted);
            aPacket_Reset(p);
            accepted.clear();
        }
    }
    aPacket_Destroy(&p);
}

void records(const uint8_t* data, size_t size)
{
    aPacket* p = aPacket_Create();
    if (p == nullptr)
        fail("no packet");
    for (size_t i = 0; i + 4 <= size; i += 4) {
        p->count = data[i];
        p->address = data[i + 1];
        p->length = data[i + 2];
        memset(p->data, 0x5A, sizeof p->data);
        aPacket before = *p;
        aErr e = aPacket_AddByte(p, data[i + 3]);
        uint8_t count = before.count == 255 ? 255 : (uint8_t)(before.count + 1);
        if (p->count != count)
            fail("count not moved on by one (stopping at 255)");
        /* Every other field as it was, apart from the one byte written. */
        int changed = 0;
        if (p->address != before.address)
            changed++;
        if (p->length != before.length)
            changed++;
        int at = -1;
        for (int j = 0; j < aPACKET_MAX_DATA; j++)
            if (p->data[j] != before.data[j]) {
                changed++;
                at = j;
            }
        if (changed > 1)
            fail("more than one field written");
        if (e != aErrNone && changed > 0 && !(before.address != 0 && before.length == 0))
            fail("a refused byte was stored");
        if (at >= 0 && at != (int)count - 3)
            fail("data byte stored where the count does not say");
        if (p->check != aPACKET_CHECK)
            fail("check word overwritten");
        aPacket* copy = aPacket_Copy(p);
        if ((copy != nullptr) != (p->length <= aPACKET_MAX_DATA))
            fail("copy of a record");
        if (copy != nullptr)
            aPacket_Destroy(&copy);
    }
    aPacket_Destroy(&p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        records(data + 1, size - 1);
    else
        stream(data + 1, size - 1);
    return 0;
}
