/*
 * A pseudo-terminal for a simulated serial device: raw mode at 115200 baud,
 * both ends close-on-exec, the master non-blocking.  The caller keeps the
 * slave fd (`hold`) open for as long as the device exists, so that the
 * master does not hang up while the host closes and reopens the port by
 * `path`.
 */
#ifndef DEVSIM_RAWPTY_H
#define DEVSIM_RAWPTY_H

#include <string>

namespace devsim {

/* True with *master, *hold and *path set; false with *error (when given). */
bool OpenRawPty(int* master, int* hold, std::string* path, std::string* error);

/* For the thread that answers on such a pty: a chip answers on its own
 * clock, whatever else the host is doing.  The calling thread is put ahead
 * of the host's ordinary work (real-time priority, where the process may
 * set it; elsewhere it stays as it was).  It must block while idle. */
void AnswerLikeAChip();

}  // namespace devsim

#endif
