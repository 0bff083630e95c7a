#include "HeldPort.h"

#include <czmq.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

/* A TCP socket bound to 127.0.0.1:port (0: a port the system picks) that
 * may share its port with the test's other sockets (SO_REUSEPORT) and with
 * no one else. */
int boundSocket(uint16_t port, bool reuseAddress)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    /* The holder must not allow address reuse: a listener that sets it (as
     * the messaging library does) could otherwise bind beside it. */
    if ((reuseAddress && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

HeldPort::HeldPort()
{
    m_fd = boundSocket(0, false);
    if (m_fd < 0)
        return;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(m_fd, (sockaddr*)&a, &length) == 0)
        m_port = ntohs(a.sin_port);
}

HeldPort::~HeldPort()
{
    if (m_fd >= 0)
        close(m_fd);
}

int HeldPort::listener() const
{
    if (m_port == 0)
        return -1;
    int fd = boundSocket(m_port, true);
    if (fd < 0)
        return -1;
    if (listen(fd, 64) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HeldPort::bind(zsock_t* socket) const
{
    int fd = listener();
    if (fd < 0)
        return false;
    /* From here on the messaging socket owns the listener. */
    zsock_set_use_fd(socket, fd);
    return zsock_bind(socket, "tcp://127.0.0.1:%u", (unsigned)m_port) == (int)m_port;
}

}  // namespace testsupport
