/*
 * Creates a raw 115200-baud pseudo-terminal pair for a simulated serial device, and provides a
 * helper that moves the calling thread to FIFO real-time scheduling.
 */
#include "RawPty.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <string.h>
#include <termios.h>

namespace devsim {

bool OpenRawPty(int* master, int* hold, std::string* path, std::string* error)
{
    int m = -1, s = -1;
    char name[256];
    struct termios t;
    memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B115200);
    if (openpty(&m, &s, name, &t, nullptr) != 0) {
        if (error != nullptr)
            *error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    // Only the master becomes non-blocking; the slave returned as hold keeps blocking mode.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    *master = m;
    *hold = s;
    *path = name;
    return true;
}

void AnswerLikeAChip()
{
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace devsim
