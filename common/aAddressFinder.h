/*
 * Finding the device behind a link server that names none: its module
 * address and serial number, as the client streams of every process of the
 * host find them together (aStream_Client.h asks, this decides what).
 *
 * A server that speaks the plain protocol forwards every request to its
 * device and holds every client behind one that its device leaves
 * unanswered (for 2 s); and a device answers only two module-address
 * queries that come close together, however far apart "close" is for it.
 * So a stream asks as little as it can:
 *  - what one stream finds out about a server's device serves the others,
 *    of its own process and of the host's other processes of the same user:
 *    the module address the device answered at (and when, and its serial
 *    number once known), that a request at an address went unanswered (the
 *    device may have moved; the server holds its clients meanwhile), that a
 *    module-address query went unanswered, and that a connection to the
 *    server was lost (what was found before is void);
 *  - at a module address found a moment ago, every stream asks the serial
 *    number itself (the device's answer is what counts: what another process
 *    wrote is a hint, never the truth);
 *  - otherwise one stream of the host at a time asks: its own session's
 *    address (or one another client link of its process confirmed) unless
 *    a request went unanswered there, else the module-address query; the
 *    others wait for what it finds.  After an unanswered request, a
 *    module-address query is sent only by a stream whose bound lasts beyond
 *    the server's hold.
 *
 * The host-wide part is a small file per server in the user's own state
 * directory (aPlatform_OpenUserStateFile): no other user can write a wrong
 * hint into it or hold anything of it.  Waiting for another process is bounded and never
 * fatal: the turn to ask is a lease its holder renews while it waits for its
 * answer; a holder that is stopped or gone loses it at once, one that is
 * hung as soon as it stops renewing, and any holder after at most a
 * connect's bound.  Where the file cannot be used (no safe directory, its
 * lock held too long), a stream goes on with what its own process knows.
 */
#ifndef _aAddressFinder_H_
#define _aAddressFinder_H_

#include "aDefs.h"
#include "aError.h"

#if defined(TESSAL_SIM_USB)
aC_BEGIN
/* Test seams, present only in builds made with the simulated USB backend.
 * The directories tried for the user's state directory (NULL: the usual
 * ones; see aPlatform_SetStateDirectories). */
aLIBEXPORT void aAddressFinder_SetStateDirectories(const char* const* directories, int count);
/* The path of the host-wide file of the server at address/port (network
 * order); aErrNotFound when no safe place exists. */
aLIBEXPORT aErr aAddressFinder_StatePath(uint32_t address, uint16_t port, char* path, uint32_t size);
/* Notes, host-wide, that the device of the server at address/port (network
 * order) answered at moduleAddress just now, as a client stream does. */
aLIBEXPORT aErr aAddressFinder_NoteAnswer(uint32_t address, uint16_t port, uint8_t moduleAddress,
                                          uint32_t serialNumber);
/* Takes the host's turn to ask the device of the server at address/port
 * (network order) for this process, as a stream does before it asks, and
 * renews it no more; aErrBusy when another process holds it, aErrNotFound
 * when no turns are to be had. */
aLIBEXPORT aErr aAddressFinder_TakeTurn(uint32_t address, uint16_t port);
/* Removes the files of this user's state directory that nothing wrote for
 * `seconds`, as a process does once (after an hour). */
aLIBEXPORT void aAddressFinder_RemoveOldFiles(uint32_t seconds);
/* What the file names the holder of a turn by: this process's id, the
 * identity of its process-id namespace and its start time; 0 when the
 * system tells too little. */
aLIBEXPORT int aAddressFinder_ThisProcess(uint32_t* pid, uint64_t* pidNamespace, uint64_t* startTime);
/* How the holder named so is seen from this process: 0 alive (or not to be
 * told), 1 stopped, 2 gone. */
aLIBEXPORT int aAddressFinder_HolderState(uint32_t pid, uint64_t pidNamespace, uint64_t startTime);
aC_END
#endif

#ifdef __cplusplus
#include <memory>

struct aClientSession;

/* Who the device is, as its server or the device itself told. */
struct aDeviceIdentity {
    uint32_t serialNumber = 0;
    uint8_t moduleAddress = 0; /* 0: not told */
};

/* The requests a client stream sends its server's device on its own.  A
 * wait may end early with a late greeting answer that names the device
 * (*id then holds what it names). */
class aDeviceAsker {
public:
    virtual ~aDeviceAsker() = default;
    /* The serial-number get to `address`. */
    virtual aErr sendSerialNumberQuery(uint8_t address) = 0;
    /* Waits up to waitMS for its reply: *id the device's serial number and
     * address; aErrTimeout when none came. */
    virtual aErr awaitSerialNumber(uint8_t address, uint32_t waitMS, aDeviceIdentity* id) = 0;
    /* The module-address query. */
    virtual aErr sendAddressQuery() = 0;
    /* Waits up to waitMS for its answer: *address; aErrTimeout when none came. */
    virtual aErr awaitAddress(uint32_t waitMS, uint8_t* address, aDeviceIdentity* id) = 0;
};

/* The session of a client link talks to the server at address/port. */
void aAddressFinder_AddSession(uint32_t address, uint16_t port,
                               const std::shared_ptr<aClientSession>& session);

/* Finds the device behind the server at address/port through `asker` by
 * `deadline` (aTime_GetMSTicks): *id its serial number and, as a rule, its
 * module address.  The session (may be null) tells what the client link
 * knows: its device's serial number (a hint of another device is not taken)
 * and module address. */
aErr aAddressFinder_Identify(aDeviceAsker& asker, uint32_t address, uint16_t port, uint32_t deadline,
                             const std::shared_ptr<aClientSession>& session, aDeviceIdentity* id);

/* A connection to the server at address/port was lost: what was found
 * there before is void (its device may come back elsewhere). */
void aAddressFinder_ConnectionLost(uint32_t address, uint16_t port);
#endif

#endif /* _aAddressFinder_H_ */
