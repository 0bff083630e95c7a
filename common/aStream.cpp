/*
 * Byte streams: four transport operations plus a push-back ring that lets a
 * reader give back bytes it took too early.  Also the file streams.
 *
 * A stream has no lock: one reader and one writer may use it at once.  The
 * ring belongs to the reader side only.
 */
#include "aStream.h"

#include "aFile.h"

#include <stdlib.h>
#include <string.h>

// The ring starts with this many bytes and grows by this many each time it fills, so a new stream
// allocates nothing until its first push-back.
#define aSTREAM_RING_STEP 512u
/* Reads up to this many bytes use a stack buffer instead of the heap. */
#define aSTREAM_STACK_BUFFER 64u

/* Takes the oldest pushed-back byte, if any. */
static bool sRingTake(aStreamRecord* s, uint8_t* byte)
{
    // A stream from aStream_Create has a zero count and a null ring, so this returns false without
    // touching the ring.
    if (s->ringCount == 0)
        return false;
    *byte = s->ring[s->ringRead];
    // The read index wraps modulo the capacity; bytes come out oldest first.
    s->ringRead = (s->ringRead + 1) % s->ringCapacity;
    s->ringCount--;
    return true;
}

/* Gives one byte back to the stream; it comes after those held already. */
static aErr sRingPush(aStreamRecord* s, uint8_t byte)
{
    // The first push-back allocates the ring and resets all three indices.
    if (s->ring == NULL) {
        s->ring = (uint8_t*)malloc(aSTREAM_RING_STEP);
        if (s->ring == NULL)
            return aErrMemory;
        s->ringCapacity = aSTREAM_RING_STEP;
        s->ringCount = 0;
        s->ringRead = 0;
        s->ringWrite = 0;
    } else if (s->ringCount == s->ringCapacity - 1) {
        // The ring grows when one slot is left, so the count stays below capacity. For example,
        // with 511 of 512 bytes held, it becomes 1024 bytes. The held bytes are copied oldest
        // first to slots 0 to 510, and the write index becomes 511.
        uint32_t capacity = s->ringCapacity + aSTREAM_RING_STEP;
        uint8_t* grown = (uint8_t*)malloc(capacity);
        if (grown == NULL)
            return aErrMemory;
        for (uint32_t i = 0; i < s->ringCount; i++)
            grown[i] = s->ring[(s->ringRead + i) % s->ringCapacity];
        free(s->ring);
        s->ring = grown;
        s->ringCapacity = capacity;
        s->ringRead = 0;
        s->ringWrite = s->ringCount;
    }
    // New bytes go after those already held, so bytes come back in the order they were pushed.
    s->ring[s->ringWrite] = byte;
    s->ringWrite = (s->ringWrite + 1) % s->ringCapacity;
    s->ringCount++;
    return aErrNone;
}

// Stops at the first failure; bytes pushed before it stay in the ring.
static aErr sPushAll(aStreamRecord* s, const uint8_t* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        aErr e = sRingPush(s, bytes[i]);
        if (e != aErrNone)
            return e;
    }
    return aErrNone;
}

aStreamRecord* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                              aStreamDeleteProc del, void* ref)
{
    // calloc zeroes the ring fields and the count, which the ring functions rely on.
    aStreamRecord* s = (aStreamRecord*)calloc(1, sizeof(aStreamRecord));
    if (s == NULL)
        return NULL;
    s->getProc = get;
    s->putProc = put;
    s->writeProc = write;
    s->deleteProc = del;
    s->ref = ref;
    s->check = aSTREAM_CHECK;
    return s;
}

aErr aStream_Read(aStreamRecord* stream, uint8_t* buffer, uint32_t count)
{
    if (!aVALIDSTREAM(stream) || buffer == NULL)
        return aErrParam;
    if (stream->getProc == NULL)
        return aErrMode;
    if (count == 0)
        return aErrNone;

    // Reads of up to 64 bytes are gathered on the stack; larger counts allocate exactly count
    // bytes, and if that fails the call returns aErrResource.
    uint8_t local[aSTREAM_STACK_BUFFER];
    uint8_t* work = local;
    if (count > sizeof(local)) {
        work = (uint8_t*)malloc(count);
        if (work == NULL)
            return aErrResource;
    }

    aErr err = aErrNone;
    uint32_t got = 0;
    // Pushed-back bytes are served first, then getProc supplies one byte per call until count
    // bytes are in or it fails.
    while (got < count) {
        if (sRingTake(stream, &work[got])) {
            got++;
            continue;
        }
        err = stream->getProc(&work[got], stream->ref);
        if (err != aErrNone)
            break;
        got++;
    }

    // Example: a read of 4 with 2 bytes in the ring, where getProc gives 1 byte and then
    // aErrNotReady. got is 3, and the ring is already empty, so those 3 bytes go back in their
    // original order and buffer is left untouched.
    if (got < count && err == aErrNotReady) {
        /* All or nothing: the caller finds the same bytes next time. */
        aErr pushed = sPushAll(stream, work, got);
        if (pushed != aErrNone)
            err = pushed;
    } else if (err == aErrNone || err == aErrEOF) {
        memcpy(buffer, work, got);
    }
    if (work != local)
        free(work);
    return err;
}

aErr aStream_Write(aStreamRecord* stream, const uint8_t* data, uint32_t count)
{
    if (!aVALIDSTREAM(stream) || data == NULL)
        return aErrParam;
    if (stream->writeProc == NULL && stream->putProc == NULL)
        return aErrMode;
    // A block of two or more bytes goes through writeProc in one call; a single byte goes through
    // putProc when there is one, and writeProc is used for every count when there is none.
    if (stream->writeProc != NULL && (count >= 2 || stream->putProc == NULL)) {
        if (count == 0)
            return aErrNone;
        return stream->writeProc(data, count, stream->ref);
    }
    for (uint32_t i = 0; i < count; i++) {
        aErr e = stream->putProc(&data[i], stream->ref);
        if (e != aErrNone)
            return e;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStreamRecord* stream, uint8_t* buffer, uint32_t* length,
                        uint32_t maximum, const uint8_t* separator, uint32_t separatorLength)
{
    if (!aVALIDSTREAM(stream) || buffer == NULL || separator == NULL || separatorLength == 0
        || maximum == 0)
        return aErrParam;
    if (stream->getProc == NULL)
        return aErrMode;

    /* `stored` holds the record's data; `taken` every byte taken from the
     * stream in order (data and separator bytes), so that a record cut
     * short by aErrNotReady can be given back whole. */
    uint64_t takenSize = (uint64_t)maximum + separatorLength;
    // stored is sized for maximum data bytes. taken is sized for maximum plus separatorLength
    // because the loop stops at maximum data bytes or at a full separator, whichever comes first.
    uint8_t* stored = (uint8_t*)malloc(maximum);
    uint8_t* taken = (uint8_t*)malloc((size_t)takenSize);
    if (stored == NULL || taken == NULL) {
        free(stored);
        free(taken);
        return aErrResource;
    }

    uint32_t count = 0;
    uint32_t matched = 0;
    uint32_t takenCount = 0;
    aErr err = aErrNone;
    for (;;) {
        uint8_t byte;
        err = aStream_Read(stream, &byte, 1);
        if (err != aErrNone)
            break;
        taken[takenCount++] = byte;
        // Example with separator "\r\n" and input "a\rb\n": 'a' is stored, '\r' matches, 'b' is
        // stored, '\n' completes the match, and the record is "ab".
        if (byte == separator[matched]) {
            /* Separator bytes are matched in order; data bytes between
             * them do not reset the match. */
            if (++matched == separatorLength)
                break;
            continue;
        }
        stored[count++] = byte;
        if (count == maximum)
            break; /* full: the record ends, the separator stays unread */
    }

    // End of stream after some data counts as a complete record. End of stream with no data, even
    // after partly matched separator bytes, gives aErrEOF with length 0.
    if (err == aErrEOF && count > 0)
        err = aErrNone;
    if (err == aErrNone) {
        memcpy(buffer, stored, count);
        if (length != NULL)
            *length = count;
    } else if (err == aErrEOF) {
        if (length != NULL)
            *length = 0;
    } else if (err == aErrNotReady) {
        // Every byte taken, separator bytes included, is pushed back, so the next call rereads the
        // record from its start.
        aErr pushed = sPushAll(stream, taken, takenCount);
        if (pushed != aErrNone)
            err = pushed;
    }
    free(stored);
    free(taken);
    return err;
}

aErr aStream_WriteRecord(aStreamRecord* stream, const uint8_t* data, uint32_t count,
                         const uint8_t* separator, uint32_t separatorLength)
{
    if (!aVALIDSTREAM(stream) || data == NULL || separator == NULL || separatorLength == 0)
        return aErrParam;
    // The separator is written only if the data was written.
    aErr e = aStream_Write(stream, data, count);
    if (e == aErrNone)
        e = aStream_Write(stream, separator, separatorLength);
    return e;
}

aErr aStream_ReadCString(aStreamRecord* stream, char* buffer, uint32_t size)
{
    if (buffer == NULL || size < 2)
        return aErrParam;
    static const uint8_t nul = 0;
    uint32_t length = 0;
    // A maximum of size - 1 leaves room for the terminator. A string longer than that ends the
    // record at size - 1 characters and leaves the rest unread.
    aErr e = aStream_ReadRecord(stream, (uint8_t*)buffer, &length, size - 1, &nul, 1);
    if (e == aErrNone)
        buffer[length] = '\0';
    return e;
}

/* One byte through put-byte (or write-block for a transport without it). */
static aErr sPutOne(aStreamRecord* stream, const uint8_t* byte)
{
    // Callers have already checked that putProc or writeProc is set.
    if (stream->putProc != NULL)
        return stream->putProc(byte, stream->ref);
    return stream->writeProc(byte, 1, stream->ref);
}

aErr aStream_WriteCString(aStreamRecord* stream, const char* text)
{
    if (!aVALIDSTREAM(stream) || text == NULL)
        return aErrParam;
    if (stream->writeProc == NULL && stream->putProc == NULL)
        return aErrMode;
    // The text's own NUL is not part of strlen; it is sent on its own afterwards so it goes
    // through put-byte when the transport has one.
    aErr e = aStream_Write(stream, (const uint8_t*)text, (uint32_t)strlen(text));
    if (e != aErrNone)
        return e;
    static const uint8_t nul = 0;
    return sPutOne(stream, &nul);
}

aErr aStream_ReadCStringRecord(aStreamRecord* stream, char* buffer, uint32_t size,
                               const char* separator)
{
    if (buffer == NULL || separator == NULL || size < 2)
        return aErrParam;
    uint32_t length = 0;
    aErr e = aStream_ReadRecord(stream, (uint8_t*)buffer, &length, size - 1,
                                (const uint8_t*)separator, (uint32_t)strlen(separator));
    if (e == aErrNone)
        buffer[length] = '\0';
    return e;
}

aErr aStream_WriteCStringRecord(aStreamRecord* stream, const char* text, const char* separator)
{
    if (!aVALIDSTREAM(stream) || text == NULL || separator == NULL)
        return aErrParam;
    aErr e = aStream_Write(stream, (const uint8_t*)text, (uint32_t)strlen(text));
    if (e == aErrNone)
        e = aStream_Write(stream, (const uint8_t*)separator, (uint32_t)strlen(separator) + 1);
    return e;
}

aErr aStream_Flush(aStreamRecord* source, aStreamRecord* destination)
{
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination))
        return aErrParam;
    if (source->getProc == NULL || destination->putProc == NULL)
        return aErrMode;
    for (;;) {
        uint8_t byte;
        // getProc is called directly, so bytes pushed back into the source's ring are not copied.
        // Only aErrEOF ends the copy as success; aErrNotReady is returned like any other error.
        aErr e = source->getProc(&byte, source->ref);
        if (e == aErrEOF)
            return aErrNone;
        if (e != aErrNone)
            return e;
        e = destination->putProc(&byte, destination->ref);
        if (e != aErrNone)
            return e;
    }
}

aErr aStream_Destroy(aStreamRecord** stream)
{
    if (stream == NULL)
        return aErrParam;
    aStreamRecord* s = *stream;
    *stream = NULL;
    if (!aVALIDSTREAM(s))
        return aErrParam;
    aErr result = aErrNone;
    if (s->deleteProc != NULL)
        result = s->deleteProc(s->ref);
    free(s->ring);
    s->ring = NULL;
    // The check value is zeroed before freeing so the record no longer passes aVALIDSTREAM.
    s->check = 0;
    free(s);
    return result;
}

/* File stream operations; the reference is an aFileRecord. */

static aErr sFileGet(uint8_t* byte, void* ref)
{
    // A null file reference fails with aErrIO in each file operation.
    if (ref == NULL)
        return aErrIO;
    uint32_t done = 0;
    return aFile_Read((aFileRecord*)ref, byte, 1, &done);
}

static aErr sFilePut(const uint8_t* byte, void* ref)
{
    if (ref == NULL)
        return aErrIO;
    return aFile_Write((aFileRecord*)ref, byte, 1, NULL);
}

static aErr sFileWrite(const uint8_t* data, uint32_t count, void* ref)
{
    if (ref == NULL)
        return aErrIO;
    return aFile_Write((aFileRecord*)ref, data, count, NULL);
}

static aErr sFileDelete(void* ref)
{
    if (ref == NULL)
        return aErrIO;
    aFileRecord* f = (aFileRecord*)ref;
    return aFile_Close(&f);
}

static aErr sCreateFileStream(const char* path, aStreamRecord** stream, uint32_t mode)
{
    // Every failure returns aErrResource. *stream is set to null first, so the caller finds null
    // whenever the call fails.
    if (stream == NULL)
        return aErrResource;
    *stream = NULL;
    if (path == NULL)
        return aErrResource;
    aFileRecord* f = aFile_Open(path, mode);
    if (f == NULL)
        return aErrResource;
    aStreamRecord* s;
    // A read-only file gets only get-byte; an output file gets put-byte and write-block, so blocks
    // of two or more bytes reach aFile_Write in one call.
    if (mode == aFileModeReadOnly)
        s = aStream_Create(sFileGet, NULL, NULL, sFileDelete, f);
    else
        s = aStream_Create(NULL, sFilePut, sFileWrite, sFileDelete, f);
    if (s == NULL) {
        // The file is closed here because no stream took ownership of it.
        aFile_Close(&f);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStreamRecord** stream)
{
    return sCreateFileStream(path, stream, aFileModeReadOnly);
}

aErr aStream_CreateFileOutput(const char* path, aStreamRecord** stream)
{
    return sCreateFileStream(path, stream, aFileModeWriteOnly);
}
