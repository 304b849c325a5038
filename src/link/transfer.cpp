// Exact-length transfers. A pipe write of at most PIPE_BUF bytes is
// atomic, so one read of the reply's length takes exactly one reply, even
// when two replies wait in the pipe together.
#include <cerrno>
#include <unistd.h>

#include "link/fatal.h"
#include "link/link.h"

void
send_exact(int fd, const void *data, size_t len, const char *step)
{
    errno = 0;
    if (write(fd, data, len) != (ssize_t)len)
        fatal(step);
}

void
receive_exact(int fd, void *data, size_t len, const char *step)
{
    errno = 0;
    if (read(fd, data, len) != (ssize_t)len)
        fatal(step);
}
