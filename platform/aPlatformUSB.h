/*
 * USB access of the device library: listing the maker's devices and moving
 * bytes through the bulk pipes of one of them.
 *
 * Two layers:
 *  - a backend (aUSBBackend): raw operations on one kind of USB access.  The
 *    library's own is libusb-1.0 (platform/linux/aUSB_linux.cpp).  Builds
 *    made with TESSAL_SIM_USB add the simulated backend (tools/simusb/) and a
 *    seam through which a test installs a backend of its own; a release build
 *    has neither.
 *  - the generic functions below (common/aUSB.cpp), which pick the backend,
 *    keep only the maker's devices and read their serial numbers and models.
 *    USB discovery and the USB stream use only these.
 *
 * Backend selection, first that applies:
 *  1. a backend installed with aPlatformUSB_SetBackend (TESSAL_SIM_USB only);
 *  2. the simulated backend when the environment variable TESSAL_SIM_USB_DIR
 *     names a directory (TESSAL_SIM_USB only);
 *  3. libusb.
 *
 * Nothing here is exported except the seam (TESSAL_SIM_USB builds only).
 */
#ifndef _aPlatformUSB_H_
#define _aPlatformUSB_H_

#include "aDefs.h"

aC_BEGIN

#define aUSB_VENDOR_ID 0x6A3Fu
/* The vendor interface that carries the packet stream. */
#define aUSB_INTERFACE_CLASS 0xFFu
#define aUSB_INTERFACE_SUBCLASS 0x88u
#define aUSB_INTERFACE_PROTOCOL 0x10u

/* Result codes of backend operations.  The values are libusb's own, so a
 * libusb result passes through unchanged and a fake can name them alike. */
enum {
    aUSB_SUCCESS = 0,
    aUSB_ERROR_IO = -1,
    aUSB_ERROR_INVALID_PARAM = -2,
    aUSB_ERROR_ACCESS = -3,
    aUSB_ERROR_NO_DEVICE = -4,
    aUSB_ERROR_NOT_FOUND = -5,
    aUSB_ERROR_BUSY = -6,
    aUSB_ERROR_TIMEOUT = -7,
    aUSB_ERROR_OVERFLOW = -8,
    aUSB_ERROR_PIPE = -9,
    aUSB_ERROR_INTERRUPTED = -10,
    aUSB_ERROR_NO_MEM = -11,
    aUSB_ERROR_NOT_SUPPORTED = -12, /* open: no vendor interface or no bulk endpoints */
    aUSB_ERROR_OTHER = -99
};

#define aUSB_SERIAL_TEXT_SIZE 128
#define aUSB_LOCATION_SIZE 160
#define aUSB_MAX_PORTS 7

/* One USB device as a backend lists it (any vendor). */
typedef struct aUSBRawDevice {
    uint16_t vendorId;
    uint16_t productId;
    /* Serial-number string descriptor in ASCII; empty when it could not be read. */
    char serialText[aUSB_SERIAL_TEXT_SIZE];
    /* Where the device sits: bus number and port path from the root hub. */
    uint8_t bus;
    uint8_t portCount;
    uint8_t ports[aUSB_MAX_PORTS];
    /* Backend's own identity of the device, handed back to open (libusb:
     * "bus-port.port..."; simulated backend: its socket path). */
    char location[aUSB_LOCATION_SIZE];
} aUSBRawDevice;

/* An open device: the backend's handle and the pipes' maximum packet sizes. */
typedef struct aUSBOpenDevice {
    void* handle;
    uint16_t inMaxPacket;  /* bulk IN endpoint */
    uint16_t outMaxPacket; /* bulk OUT endpoint */
} aUSBOpenDevice;

typedef struct aUSBBackend {
    /* Lists present devices of every vendor into devices[0..maximum-1] and
     * sets *count to the number stored.  aErrNotFound when the system has no
     * USB subsystem or it cannot be initialised; aErrNone otherwise (also
     * with 0 devices). */
    aErr (*list)(aUSBRawDevice* devices, uint32_t maximum, uint32_t* count, void* ctx);
    /* Opens the device at `location`, claims its vendor interface and finds
     * its bulk endpoints.  aUSB_SUCCESS with *device filled, else an
     * aUSB_ERROR_ code (ACCESS: no permission; BUSY: claimed elsewhere;
     * NO_DEVICE/NOT_FOUND: gone; NOT_SUPPORTED: no vendor interface or
     * endpoints). */
    int (*open)(const char* location, aUSBOpenDevice* device, void* ctx);
    /* One bulk IN transfer of at most `size` bytes, waiting up to timeoutMS.
     * *transferred is set also when the result is an error (a time-out may
     * come with bytes).  Called by one thread at a time per handle. */
    int (*read)(void* handle, uint8_t* data, uint32_t size, uint32_t timeoutMS,
                uint32_t* transferred, void* ctx);
    /* One bulk OUT transfer of `size` bytes, waiting up to timeoutMS; sets
     * *transferred to the bytes taken (also on errors).  A read and a write
     * may run at once on one handle. */
    int (*write)(void* handle, const uint8_t* data, uint32_t size, uint32_t timeoutMS,
                 uint32_t* transferred, void* ctx);
    /* Releases the interface and closes the device. */
    void (*close)(void* handle, void* ctx);
    void* ctx;
} aUSBBackend;

/* One device of the maker, as enumeration reports it. */
typedef struct aUSBDeviceInfo {
    uint32_t serialNumber; /* 0 when the serial text has neither form */
    uint8_t model;         /* low byte of the product id */
    uint8_t bus;
    uint8_t portCount;
    uint8_t ports[aUSB_MAX_PORTS];
    char location[aUSB_LOCATION_SIZE];
} aUSBDeviceInfo;

/* Most devices one enumeration looks at (every vendor counted). */
#define aUSB_MAX_RAW_DEVICES 1024u

/* The backend now in use (see the selection order above); never NULL. */
const aUSBBackend* aPlatformUSB_Backend(void);

/* The libusb backend (platform/linux/aUSB_linux.cpp). */
const aUSBBackend* aPlatformUSB_LibusbBackend(void);

/*
 * Lists the maker's devices: vendor 0x6A3F and a product id 0x00mm.  Each
 * one is reported with its serial number read from the serial text:
 * "VAZIR%d.A" (decimal) when the text ends with ".A", else "%X"
 * (hexadecimal); neither form gives serial number 0.  Nothing is merged or
 * dropped here (duplicates and serial number 0 are the caller's to judge);
 * at most `maximum` are stored, in the backend's order.
 * Results: aErrParam (NULL arguments), aErrNotFound (no USB subsystem),
 * aErrNone with *count set.
 */
aErr aPlatformUSB_Enumerate(aUSBDeviceInfo* devices, uint32_t maximum, uint32_t* count);

/* Serial number of a serial-number text (forms above); false when it has
 * neither form (then *serial is 0). */
bool aPlatformUSB_ParseSerial(const char* text, uint32_t* serial);

#if defined(TESSAL_SIM_USB)
/* Test seam: installs a backend used by every later enumeration and open
 * (the structure must stay valid until replaced); NULL restores the normal
 * choice.  Present only in builds made with the simulated USB backend. */
aLIBEXPORT void aPlatformUSB_SetBackend(const aUSBBackend* backend);

/* The simulated backend (tools/simusb/aSimUSB_backend.cpp); it lists the
 * devices described in the directory named by TESSAL_SIM_USB_DIR. */
const aUSBBackend* aPlatformUSB_SimBackend(void);
#endif

aC_END

#endif /* _aPlatformUSB_H_ */
