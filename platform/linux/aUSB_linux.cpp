/*
 * libusb-1.0 backend of the USB access layer (aPlatformUSB.h).
 */
#include "aPlatformUSB.h"

#include <libusb.h>

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

namespace {

// Serialises the first-use check in sContext, so threads racing to the first call create one
// libusb context, not several.
std::mutex gInitLock;
libusb_context* gContext = NULL;

/* The process-wide libusb context, made on first use; NULL when libusb
 * cannot be initialised (asked again next time). */
libusb_context* sContext()
{
    std::lock_guard<std::mutex> hold(gInitLock);
    if (gContext == NULL) {
        libusb_context* c = NULL;
        // On failure gContext stays NULL and nothing is stored, so the next caller tries
        // libusb_init again instead of keeping the failure.
        if (libusb_init(&c) != LIBUSB_SUCCESS)
            return NULL;
        gContext = c;
    }
    return gContext;
}

// The object behind the opaque void* handle that sOpen stores in aUSBOpenDevice::handle and that
// sRead, sWrite and sClose cast back; sFindInterface fills the interface number and the two bulk
// endpoint addresses, and sClose releases and frees it.
struct Handle {
    libusb_device_handle* device;
    int interfaceNumber;
    uint8_t inEndpoint;
    uint8_t outEndpoint;
};

// Fills the bus, the port path and the text form "bus-port.port..." that sSerialText uses as the
// sysfs directory name and that sOpen compares with the caller's location; for example bus 3 with
// ports {1, 4} gives "3-1.4".
void sLocation(libusb_device* dev, aUSBRawDevice* out)
{
    out->bus = libusb_get_bus_number(dev);
    uint8_t ports[aUSB_MAX_PORTS];
    int n = libusb_get_port_numbers(dev, ports, (int)sizeof(ports));
    // A negative result from libusb_get_port_numbers is an error code and counts as no ports, so
    // the location for bus 3 becomes just "3-".
    out->portCount = n > 0 ? (uint8_t)n : 0;
    memcpy(out->ports, ports, out->portCount);
    int used = snprintf(out->location, sizeof(out->location), "%u-", (unsigned)out->bus);
    // snprintf returns the length it wanted to write, so once used reaches the buffer size the
    // text is cut and the loop stops rather than computing a write offset past the end.
    for (uint8_t i = 0; i < out->portCount && used > 0 && used < (int)sizeof(out->location); ++i)
        used += snprintf(out->location + used, sizeof(out->location) - (size_t)used,
                         i == 0 ? "%u" : ".%u", (unsigned)ports[i]);
}

/* Reads the serial text from sysfs (no device access needed), else from the
 * string descriptor. */
void sSerialText(libusb_device* dev, const libusb_device_descriptor& d, aUSBRawDevice* out)
{
    // The serial is empty whenever neither sysfs nor the string descriptor yields text.
    out->serialText[0] = '\0';
    char path[256];
    snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s/serial", out->location);
    // The "e" mode flag is the glibc close-on-exec extension; reading sysfs does not open the USB
    // device itself.
    FILE* f = fopen(path, "re");
    if (f != NULL) {
        if (fgets(out->serialText, sizeof(out->serialText), f) != NULL) {
            size_t len = strlen(out->serialText);
            // Strips the line ending that sysfs attribute files carry, so "ABC\n" becomes "ABC".
            while (len > 0 && (out->serialText[len - 1] == '\n' || out->serialText[len - 1] == '\r'))
                out->serialText[--len] = '\0';
        }
        fclose(f);
        // An empty or unreadable sysfs file falls through to the string descriptor instead of
        // returning.
        if (out->serialText[0] != '\0')
            return;
    }
    // A string index of 0 means the device declares no serial string, so there is nothing to ask
    // for.
    if (d.iSerialNumber == 0)
        return;
    libusb_device_handle* h = NULL;
    // If the device cannot be opened here, the serial stays empty and the device is still listed.
    if (libusb_open(dev, &h) != LIBUSB_SUCCESS)
        return;
    int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, (unsigned char*)out->serialText,
                                               (int)sizeof(out->serialText));
    // The call returns the byte count or a negative error; the terminator goes at that count,
    // clamped to the last byte when the descriptor filled the whole buffer.
    if (n < 0)
        out->serialText[0] = '\0';
    else
        out->serialText[n < (int)sizeof(out->serialText) ? n : (int)sizeof(out->serialText) - 1] = '\0';
    libusb_close(h);
}

// Returns aErrNotFound with *count 0 when there is no libusb context or the device list cannot be
// read; otherwise it stores at most maximum entries and drops the rest without error, so *count
// never exceeds maximum.
aErr sList(aUSBRawDevice* devices, uint32_t maximum, uint32_t* count, void*)
{
    *count = 0;
    libusb_context* ctx = sContext();
    if (ctx == NULL)
        return aErrNotFound;
    libusb_device** list = NULL;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return aErrNotFound;
    uint32_t stored = 0;
    for (ssize_t i = 0; i < n && stored < maximum; ++i) {
        libusb_device_descriptor d;
        // A device whose descriptor cannot be read is skipped without using up an output slot.
        if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS)
            continue;
        aUSBRawDevice* out = &devices[stored++];
        // Zeroing first leaves serialText empty for every device whose serial is not read.
        memset(out, 0, sizeof(*out));
        out->vendorId = d.idVendor;
        out->productId = d.idProduct;
        sLocation(list[i], out);
        if (d.idVendor == aUSB_VENDOR_ID) /* only the maker's devices are opened */
            sSerialText(list[i], d, out);
    }
    // Passing 1 drops the list's references to every device; no libusb_device pointer from it is
    // kept after this.
    libusb_free_device_list(list, 1);
    *count = stored;
    return aErrNone;
}

/* Finds the vendor interface and its bulk endpoints in the active
 * configuration. */
int sFindInterface(libusb_device* dev, Handle* h, uint16_t* inMax, uint16_t* outMax)
{
    libusb_config_descriptor* config = NULL;
    int rc = libusb_get_active_config_descriptor(dev, &config);
    // A device without an active configuration reports LIBUSB_ERROR_NOT_FOUND, which is mapped to
    // the same NOT_SUPPORTED result as a configuration without a matching interface.
    if (rc != LIBUSB_SUCCESS)
        return rc == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_NOT_SUPPORTED : rc;
    int result = LIBUSB_ERROR_NOT_SUPPORTED;
    // Stops at the first interface that matches; only alternate setting 0 of each interface is
    // examined.
    for (int i = 0; i < config->bNumInterfaces && result != LIBUSB_SUCCESS; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        if (alt.bInterfaceClass != aUSB_INTERFACE_CLASS ||
            alt.bInterfaceSubClass != aUSB_INTERFACE_SUBCLASS ||
            alt.bInterfaceProtocol != aUSB_INTERFACE_PROTOCOL)
            continue;
        uint8_t in = 0, out = 0;
        uint16_t inSize = 0, outSize = 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            // The low two bits of bmAttributes hold the transfer type; interrupt and isochronous
            // endpoints are skipped.
            if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            // If an interface has several bulk endpoints in one direction, the last one listed
            // wins.
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                in = ep.bEndpointAddress;
                // Only the low 11 bits of wMaxPacketSize are the packet size; the bits above count
                // extra transactions, so 0x0A00 yields 512.
                inSize = ep.wMaxPacketSize & 0x07FF;
            } else {
                out = ep.bEndpointAddress;
                outSize = ep.wMaxPacketSize & 0x07FF;
            }
        }
        // Both directions with a nonzero packet size are required; otherwise the search goes on
        // with the next interface.
        if (in != 0 && out != 0 && inSize != 0 && outSize != 0) {
            h->interfaceNumber = alt.bInterfaceNumber;
            h->inEndpoint = in;
            h->outEndpoint = out;
            *inMax = inSize;
            *outMax = outSize;
            result = LIBUSB_SUCCESS;
        }
    }
    libusb_free_config_descriptor(config);
    return result;
}

// Returns a libusb error code, not an aErr: LIBUSB_ERROR_NOT_FOUND when libusb is unavailable,
// LIBUSB_ERROR_NO_DEVICE when no device has the given location, else the code of the first failing
// step. device->handle is set only on success, and each failure path closes and frees what it
// made.
int sOpen(const char* location, aUSBOpenDevice* device, void*)
{
    libusb_context* ctx = sContext();
    if (ctx == NULL)
        return LIBUSB_ERROR_NOT_FOUND;
    libusb_device** list = NULL;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    libusb_device* dev = NULL;
    for (ssize_t i = 0; i < n && dev == NULL; ++i) {
        aUSBRawDevice where;
        memset(&where, 0, sizeof(where));
        sLocation(list[i], &where);
        // Locations are rebuilt with sLocation, so the caller's string must match that exact
        // format, as sList reports it.
        if (strcmp(where.location, location) == 0)
            dev = list[i];
    }
    int rc = LIBUSB_ERROR_NO_DEVICE;
    Handle* h = NULL;
    if (dev != NULL) {
        h = new (std::nothrow) Handle();
        // libusb_open takes its own reference to the device, so the handle stays valid after the
        // list is freed below.
        rc = h == NULL ? LIBUSB_ERROR_NO_MEM : libusb_open(dev, &h->device);
        if (rc == LIBUSB_SUCCESS) {
            rc = sFindInterface(dev, h, &device->inMaxPacket, &device->outMaxPacket);
            if (rc == LIBUSB_SUCCESS)
                rc = libusb_claim_interface(h->device, h->interfaceNumber);
            if (rc == LIBUSB_SUCCESS) {
                // Clearing both endpoints drops any stall left on them before the first transfer;
                // the results are ignored, so a failed clear does not fail the open.
                libusb_clear_halt(h->device, h->inEndpoint);
                libusb_clear_halt(h->device, h->outEndpoint);
                device->handle = h;
            } else {
                // Reached only when libusb_open succeeded; when it failed there is no device
                // handle to close.
                libusb_close(h->device);
            }
        }
        if (rc != LIBUSB_SUCCESS) {
            delete h;
            h = NULL;
        }
    }
    libusb_free_device_list(list, 1);
    return rc;
}

// *transferred reports what libusb moved whatever the result, so a time-out can still hand back
// part of the data. A stall (LIBUSB_ERROR_PIPE) clears that endpoint's halt so the next transfer
// can run, but the error is still returned.
int sTransfer(Handle* h, uint8_t endpoint, uint8_t* data, uint32_t size, uint32_t timeoutMS,
              uint32_t* transferred)
{
    int got = 0;
    int rc = libusb_bulk_transfer(h->device, endpoint, data, (int)size, &got, timeoutMS);
    *transferred = got > 0 ? (uint32_t)got : 0;
    if (rc == LIBUSB_ERROR_PIPE)
        libusb_clear_halt(h->device, endpoint);
    return rc;
}

int sRead(void* handle, uint8_t* data, uint32_t size, uint32_t timeoutMS, uint32_t* transferred,
          void*)
{
    Handle* h = (Handle*)handle;
    return sTransfer(h, h->inEndpoint, data, size, timeoutMS, transferred);
}

int sWrite(void* handle, const uint8_t* data, uint32_t size, uint32_t timeoutMS,
           uint32_t* transferred, void*)
{
    Handle* h = (Handle*)handle;
    // libusb_bulk_transfer takes a non-const buffer for both directions; on an OUT endpoint it
    // only reads from it.
    return sTransfer(h, h->outEndpoint, const_cast<uint8_t*>(data), size, timeoutMS, transferred);
}

void sClose(void* handle, void*)
{
    Handle* h = (Handle*)handle;
    // A NULL handle is accepted and does nothing.
    if (h == NULL)
        return;
    // The interface is released before the device handle is closed, because the release needs the
    // open handle.
    libusb_release_interface(h->device, h->interfaceNumber);
    libusb_close(h->device);
    delete h;
}

// Initialisers follow the member order of aUSBBackend: list, open, read, write, close; the
// trailing NULL fills the last member.
const aUSBBackend kLibusb = {sList, sOpen, sRead, sWrite, sClose, NULL};

} // namespace

const aUSBBackend* aPlatformUSB_LibusbBackend(void)
{
    // Returns the same static table on every call; nothing is allocated.
    return &kLibusb;
}
