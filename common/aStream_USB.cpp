/*
 * USB stream: bulk IN packets handed out byte by byte, writes in chunks of
 * the OUT pipe's maximum packet size.  The transfers go through the USB
 * backend of aPlatformUSB.h (libusb, or a simulated one in test builds).
 */
#include "aStream_USB.h"

#include "aPlatform.h"
#include "aPlatformUSB.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

namespace {

struct aUSBRecord {
    const aUSBBackend* backend; /* the backend that opened the device */
    void* handle;
    uint16_t inMaxPacket;
    uint16_t outMaxPacket;
    uint32_t check;
    uint8_t* readBuffer; /* inMaxPacket bytes; touched by the reader only */
    uint32_t readCount;
    uint32_t readIndex;
};

aErr sCheck(aUSBRecord* r)
{
    if (r == NULL || r->check != aUSB_CHECK)
        return aErrParam;
    if (r->handle == NULL)
        return aErrIO;
    return aErrNone;
}

aErr sUSBGet(uint8_t* byte, void* ref)
{
    aUSBRecord* r = (aUSBRecord*)ref;
    aErr err = sCheck(r);
    if (err != aErrNone)
        return err;
    if (byte == NULL)
        return aErrParam;
    if (r->readIndex < r->readCount) {
        *byte = r->readBuffer[r->readIndex++];
        return aErrNone;
    }
    r->readCount = 0;
    r->readIndex = 0;
    uint32_t got = 0;
    int rc = r->backend->read(r->handle, r->readBuffer, r->inMaxPacket, aUSB_READ_TIMEOUT_MS,
                              &got, r->backend->ctx);
    if (got > r->inMaxPacket)
        got = r->inMaxPacket;
    if (got > 0 && (rc == aUSB_SUCCESS || rc == aUSB_ERROR_TIMEOUT)) {
        /* A time-out can come with the bytes of a packet. */
        r->readCount = got;
        r->readIndex = 1;
        *byte = r->readBuffer[0];
        return aErrNone;
    }
    switch (rc) {
    case aUSB_SUCCESS:   /* a zero-length packet */
    case aUSB_ERROR_TIMEOUT:
    case aUSB_ERROR_PIPE: /* stall; the backend cleared it */
        return aErrNotReady;
    case aUSB_ERROR_INTERRUPTED:
        return aErrCancel;
    case aUSB_ERROR_ACCESS:
        return aErrPermission;
    case aUSB_ERROR_NO_DEVICE:
    case aUSB_ERROR_NOT_FOUND:
        return aErrConnection; /* unplugged or restarted: this handle is done */
    default: /* IO, OVERFLOW, ...: may pass */
        return aErrIO;
    }
}

aErr sUSBWrite(const uint8_t* data, uint32_t count, void* ref)
{
    aUSBRecord* r = (aUSBRecord*)ref;
    aErr err = sCheck(r);
    if (err != aErrNone)
        return err;
    if (count == 0)
        return aErrNone;
    if (data == NULL)
        return aErrParam;
    uint32_t done = 0;
    uint32_t tries = 0;
    /* The whole block is bounded, however slowly the device takes it. */
    const uint32_t deadline = aPlatform_TickMS() + aUSB_WRITE_BOUND_MS;
    while (done < count) {
        if (done > 0 && (int32_t)(aPlatform_TickMS() - deadline) >= 0)
            return aErrWrite;
        uint32_t chunk = count - done;
        if (chunk > r->outMaxPacket)
            chunk = r->outMaxPacket;
        if (chunk == 512)
            chunk = 511; /* its last byte goes with the next chunk */
        uint32_t written = 0;
        int rc = r->backend->write(r->handle, data + done, chunk, aUSB_WRITE_TIMEOUT_MS, &written,
                                   r->backend->ctx);
        if (written > chunk)
            written = chunk;
        done += written;
        if (rc == aUSB_SUCCESS && written == chunk)
            continue;
        /* A failed or short chunk counts as one try. */
        if (rc == aUSB_ERROR_NO_DEVICE || rc == aUSB_ERROR_NOT_FOUND)
            return aErrConnection; /* the device is gone: retrying cannot help */
        if (rc == aUSB_ERROR_IO)
            return aErrIO;
        if (rc == aUSB_ERROR_ACCESS)
            return aErrPermission;
        if (++tries >= aUSB_WRITE_TRIES)
            return aErrWrite;
    }
    return aErrNone;
}

aErr sUSBPut(const uint8_t* byte, void* ref)
{
    return sUSBWrite(byte, 1, ref);
}

aErr sUSBDelete(void* ref)
{
    aUSBRecord* r = (aUSBRecord*)ref;
    if (r == NULL || r->check != aUSB_CHECK)
        return aErrParam;
    if (r->handle != NULL)
        r->backend->close(r->handle, r->backend->ctx);
    r->handle = NULL;
    r->check = 0;
    free(r->readBuffer);
    delete r;
    return aErrNone;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStreamRecord** stream)
{
    if (stream == NULL)
        return aErrParam;
    *stream = NULL;
    if (serialNumber == 0)
        return aErrNotFound;

    std::vector<aUSBDeviceInfo> devices;
    try {
        devices.resize(aUSB_MAX_RAW_DEVICES);
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
    uint32_t count = 0;
    if (aPlatformUSB_Enumerate(devices.data(), (uint32_t)devices.size(), &count) != aErrNone)
        return aErrNotFound;
    const aUSBDeviceInfo* found = NULL;
    for (uint32_t i = 0; i < count; ++i) {
        if (devices[i].serialNumber == serialNumber) {
            found = &devices[i];
            break;
        }
    }
    if (found == NULL)
        return aErrNotFound;

    const aUSBBackend* backend = aPlatformUSB_Backend();
    aUSBOpenDevice opened;
    memset(&opened, 0, sizeof(opened));
    int rc = backend->open(found->location, &opened, backend->ctx);
    if (rc != aUSB_SUCCESS || opened.handle == NULL) {
        switch (rc) {
        case aUSB_ERROR_ACCESS:
            fprintf(stderr,
                    "USB device %08X at %s: permission denied. Check the device permissions "
                    "(a udev rule giving your user read/write access to USB devices of vendor "
                    "%04x).\n",
                    serialNumber, found->location, aUSB_VENDOR_ID);
            return aErrPermission;
        case aUSB_ERROR_BUSY:
            /* Another program claimed the device's interface (a host gives
             * it to one at a time): the object layer reaches the device
             * through that program's local link server instead. */
            return aErrBusy;
        case aUSB_ERROR_NOT_SUPPORTED:
            return aErrInitialization;
        case aUSB_ERROR_NO_MEM:
            return aErrMemory;
        default:
            return aErrNotFound;
        }
    }
    if (opened.inMaxPacket == 0 || opened.outMaxPacket == 0) {
        backend->close(opened.handle, backend->ctx);
        return aErrInitialization;
    }

    aUSBRecord* r = new (std::nothrow) aUSBRecord();
    uint8_t* buffer = (uint8_t*)malloc(opened.inMaxPacket);
    if (r == NULL || buffer == NULL) {
        delete r;
        free(buffer);
        backend->close(opened.handle, backend->ctx);
        return aErrMemory;
    }
    r->backend = backend;
    r->handle = opened.handle;
    r->inMaxPacket = opened.inMaxPacket;
    r->outMaxPacket = opened.outMaxPacket;
    r->check = aUSB_CHECK;
    r->readBuffer = buffer;
    r->readCount = 0;
    r->readIndex = 0;

    aStreamRecord* s = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, r);
    if (s == NULL) {
        sUSBDelete(r);
        return aErrMemory;
    }
    *stream = s;
    return aErrNone;
}
