/*
 * What a boot-loader sends, as a fuzz input: a run of chunks, each a 16-bit
 * big-endian length and that many bytes.  Between two chunks the line is
 * quiet once (a read gets aErrTimeout, as when a wait ran out); after the
 * last one every read gets aErrIO (the port is gone).  Nothing ever answers
 * aErrNotReady, so no read waits for a deadline: every execution runs at
 * full speed.
 *
 * BootloaderInput::stream() makes an aStream over it for the clients that
 * read a port; next() hands out whole chunks for the HID table, which reads
 * reports.
 */
#ifndef FLINTOR_FUZZ_BOOTLOADER_INPUT_H
#define FLINTOR_FUZZ_BOOTLOADER_INPUT_H

#include <cstddef>
#include <cstdint>

#include "aStream.h"

class BootloaderInput {
public:
    BootloaderInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    /* One byte: aErrNone, aErrTimeout once at the end of a chunk, aErrIO
     * once the input is used up. */
    aErr getByte(uint8_t* byte)
    {
        if (!m_inChunk && !startChunk())
            return aErrIO;
        if (m_chunkLeft == 0) {
            m_inChunk = false;
            return aErrTimeout;
        }
        *byte = m_data[m_pos++];
        --m_chunkLeft;
        return aErrNone;
    }

    /* The rest of the current chunk (or the next one): false once the input
     * is used up.  An empty chunk is a quiet line. */
    bool next(const uint8_t** bytes, size_t* count)
    {
        if (!m_inChunk && !startChunk())
            return false;
        *bytes = m_data + m_pos;
        *count = m_chunkLeft;
        m_pos += m_chunkLeft;
        m_chunkLeft = 0;
        m_inChunk = false;
        return true;
    }

    /* A stream whose reads come from this input and whose writes are
     * taken and dropped.  Destroying it leaves the input alone. */
    aStreamRecord* stream()
    {
        return aStream_Create(sGet, sPut, sWrite, sDelete, this);
    }

    uint64_t bytesWritten() const { return m_written; }

private:
    bool startChunk()
    {
        if (m_size - m_pos < 2)
            return false;
        size_t length = (size_t(m_data[m_pos]) << 8) | m_data[m_pos + 1];
        m_pos += 2;
        m_chunkLeft = length < m_size - m_pos ? length : m_size - m_pos;
        m_inChunk = true;
        return true;
    }

    static aErr sGet(uint8_t* byte, void* ref)
    {
        return static_cast<BootloaderInput*>(ref)->getByte(byte);
    }
    static aErr sPut(const uint8_t*, void* ref)
    {
        static_cast<BootloaderInput*>(ref)->m_written += 1;
        return aErrNone;
    }
    static aErr sWrite(const uint8_t*, uint32_t count, void* ref)
    {
        static_cast<BootloaderInput*>(ref)->m_written += count;
        return aErrNone;
    }
    static aErr sDelete(void*) { return aErrNone; }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    size_t m_chunkLeft = 0;
    bool m_inChunk = false;
    uint64_t m_written = 0;
};

#endif
