/*
 * A loopback TCP port that a test holds for as long as the object lives, so
 * that no other process (nor another test) can take it while the test's own
 * server is away: a socket bound to 127.0.0.1 that never listens.  A
 * connection to the port is refused unless the test listens on it through
 * listener().  The link servers of other processes bind without
 * SO_REUSEPORT, so they can never share it.
 */
#ifndef FLINTOR_HELD_PORT_H
#define FLINTOR_HELD_PORT_H

#include <stdint.h>

struct _zsock_t;

namespace testsupport {

class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    /* 0 when no port could be held. */
    uint16_t port() const { return m_port; }
    /* A new socket listening on the port (non-blocking), -1 on failure; the
     * caller owns it. */
    int listener() const;
    /* Binds a messaging socket (a ROUTER, say) to the port through a new
     * listener; the socket closes the listener when it is destroyed, and the
     * port stays held.  True on success. */
    bool bind(struct _zsock_t* socket) const;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace testsupport

#endif
