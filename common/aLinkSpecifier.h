/*
 * The link specifier: a fixed 128-byte record that names a transport and
 * says how to reach one device through it.
 *
 * Discovery fills it, the managed link table opens links from it, and the
 * network beacon carries it unchanged as its payload, so its layout is a wire
 * format: 32 unsigned 32-bit words in host order (little-endian), no padding.
 * Unused words are 0.  A link spec is always allocated and copied whole.
 *
 *  word  field                USB            TCPIP                   serial          Nimbo
 *  0     type                 1              2                       3               4
 *  1     serialNumber         device serial  from the reply          device serial   device serial
 *  2     moduleAddress        0              reply byte 1            caller's        0 or device's *
 *  3     routerAddress        0              reply byte 1            caller's        0
 *  4     routerSerialNumber   0              the serial number       caller's        0
 *  5     model                pid low byte   reply byte 12           caller's        device model
 *  6     transport            serial again   IPv4 (network order)    baud rate       server IPv4 (network order)
 *  7     transport2           0              TCP port                port name ...   server port
 *  8-31  (more)               0              0                       ... port name   0
 *
 * For the serial transport the port-name text, with its NUL, occupies words
 * 7 to 31 (portName, 100 bytes).
 * (*) A server of this project names its device's module address in its
 * beacon once it knows it; 0 means not known.
 */
#ifndef _aLinkSpec_H_
#define _aLinkSpec_H_

#include "aDefs.h"

aC_BEGIN

typedef uint32_t linkType;

enum {
    linkTypeUSB = 1,
    linkTypeTCPIP = 2,
    linkTypeSerial = 3,
    linkTypeNimbo = 4
};

#define aLINKSPEC_WORDS 32u
#define aLINKSPEC_PORTNAME_SIZE 100u

typedef struct linkSpec {
    linkType type;               /* word 0 */
    uint32_t serialNumber;       /* word 1 */
    uint32_t moduleAddress;      /* word 2 */
    uint32_t routerAddress;      /* word 3 */
    uint32_t routerSerialNumber; /* word 4 */
    uint32_t model;              /* word 5 */
    uint32_t transport;          /* word 6 */
    union {
        uint32_t transport2;                   /* word 7 */
        char portName[aLINKSPEC_PORTNAME_SIZE]; /* words 7-31 (serial) */
        uint32_t more[25];                      /* words 7-31 as words */
    };
} linkSpec;

/* A new zeroed link spec with word 0 set to `type`; NULL when memory runs out. */
aLIBEXPORT linkSpec* aLinkSpec_Create(linkType type);
/* A new heap copy of `spec`; NULL when memory runs out. */
aLIBEXPORT linkSpec* aLinkSpec_Copy(linkSpec spec);
/* Frees *spec and sets it to NULL; aErrParam for a NULL pointer or record. */
aLIBEXPORT aErr aLinkSpec_Destroy(linkSpec** spec);

aC_END

#ifdef __cplusplus
static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
#else
_Static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
#endif

#endif /* _aLinkSpec_H_ */
