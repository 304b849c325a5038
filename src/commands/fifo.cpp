// The FIFO files of an exchange. Modes are 0600 rather than 0666: a secret
// is for the two parties, not for every user who can open the directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/fifo.h"
#include "link/link.h"
#include "service/service.h"

const uint64_t EXCHANGE_CALLED_OFF = 0x43414c4c45444f46ULL;

void
fifoname(char path[FIFO_PATH_SIZE], const char *sender, const char *receiver)
{
    int length =
        snprintf(path, FIFO_PATH_SIZE, "%s_to_%s.fifo", sender, receiver);
    if (length < 0 || length >= FIFO_PATH_SIZE)
        fatalx("fifo name too long");
}

// "x" and "x_to_x" give x_to_x_to_x.fifo in both directions: each party
// would read what it wrote itself.
bool
fifo_paths_collide(const char *first_name, const char *second_name)
{
    char there[FIFO_PATH_SIZE], back[FIFO_PATH_SIZE];
    fifoname(there, first_name, second_name);
    fifoname(back, second_name, first_name);
    return strcmp(first_name, second_name) != 0 && strcmp(there, back) == 0;
}

// Ends the service with step and reason unless status is that of a FIFO
// of this service's own user.
static void
refuse_unless_own_fifo(const struct stat *status, int reason, const char *step)
{
    if (S_ISFIFO(status->st_mode) && status->st_uid == geteuid())
        return;
    errno = reason;
    fatal(step);
}

// One left by an interrupted exchange is used as it is; anything else at
// that path, another user's FIFO too, is refused.
void
make_fifo(const char *path)
{
    errno = 0;
    if (mkfifo(path, 0600) == 0)
        return;
    if (errno != EEXIST)
        fatal("mkfifo error");
    struct stat status;
    if (lstat(path, &status) < 0)
        fatal("mkfifo error");
    refuse_unless_own_fifo(&status, EEXIST, "mkfifo error");
}

void
remove_fifo(const char *path)
{
    errno = 0;
    if (unlink(path) < 0)
        fatal("unlink fifo error");
}

// The path may have been replaced since it was made, so the descriptor
// itself is checked: a link is never followed, and nothing is read from
// or written to what is not our own FIFO.
int
open_fifo(const char *path, int flags)
{
    errno = 0;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fatal("open fifo error");
    struct stat status;
    if (fstat(fd, &status) < 0)
        fatal("open fifo error");
    refuse_unless_own_fifo(&status, EPERM, "open fifo error");
    return fd;
}

// Non-blocking: a reader never waits at a read that poll announced, even
// if something else took the bytes first.
int
claim_fifo(const char *path)
{
    make_fifo(path);
    int fd = open_fifo(path, O_RDWR | O_NONBLOCK);
    errno = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno != EWOULDBLOCK)
        fatal("flock error");
    close(fd);
    return -1;
}

void
send_secret(const char *path)
{
    int fd = open_fifo(path, O_WRONLY);
    send_exact(fd, &secret, sizeof secret, "error sending secret of self");
    close(fd);
}

int
send_secret_holding(const char *path)
{
    int fd = open_fifo(path, O_RDWR | O_NONBLOCK);
    send_exact(fd, &secret, sizeof secret, "error sending secret of self");
    return fd;
}

// Nothing comes from the parent during an exchange, so descriptor 3 turns
// readable only when the parent has ended, and the read sees end of file.
void
leave_with_parent(void)
{
    char byte;
    errno = 0;
    if (read(PARENT_IN_FD, &byte, 1) <= 0)
        fatal("error reading from pipe");
    fatalx("message out of turn");
}

// A child on the peer's path sends nothing before the peer's part is
// done, and the peer sends its secret before that: a byte or an end on
// its link first means that side of the tree has failed.
[[noreturn]] static void
leave_with_child(int watched)
{
    unsigned char early;
    receive_exact(watched, &early, 1,
                  "error waiting for child to finish doing fifo");
    fatalx("message out of turn");
}

// The claim is held open for writing too, so no end of file ever comes
// on it; only the peer's secret, or the end of a watched link, ends the
// wait.
uint64_t
receive_secret(int claim, int watched)
{
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {claim, POLLIN, 0};
    if (watched != -1)
        fds[count++] = {watched, POLLIN, 0};
    if (!is_manager())
        fds[count++] = {PARENT_IN_FD, POLLIN, 0};
    for (;;) {
        errno = 0;
        if (poll(fds, count, -1) < 0)
            fatal("poll error");
        if (fds[0].revents != 0) {
            uint64_t value = 0;
            errno = 0;
            ssize_t got = read(claim, &value, sizeof value);
            if (got == (ssize_t)sizeof value)
                return value;
            if (got < 0 && errno == EAGAIN)
                continue;
            fatal("error reading secret of peer");
        }
        for (int i = 1; i < count; i++) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == PARENT_IN_FD)
                leave_with_parent();
            leave_with_child(watched);
        }
    }
}

// Both FIFOs exist and are open before the first value goes in: the party
// removes both files once it has read that value. The Manager keeps the
// descriptors until the completion wait is over, as the party may not have
// opened its end yet.
int
open_call_off(const char *first_name, const char *second_name, int fd[2])
{
    char path[2][FIFO_PATH_SIZE];
    fifoname(path[0], second_name, first_name);
    fifoname(path[1], first_name, second_name);
    int count = strcmp(path[0], path[1]) == 0 ? 1 : 2;
    for (int i = 0; i < count; i++)
        make_fifo(path[i]);
    for (int i = 0; i < count; i++)
        fd[i] = open_fifo(path[i], O_RDWR | O_NONBLOCK);
    for (int i = 0; i < count; i++)
        send_exact(fd[i], &EXCHANGE_CALLED_OFF, sizeof EXCHANGE_CALLED_OFF,
                   "error calling off exchange");
    return count;
}
