// The FIFO files of an exchange. Modes are 0600 rather than 0666: a secret
// is for the two parties, not for every user who can open the directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/fifo.h"
#include "link/fatal.h"
#include "link/fifopath.h"
#include "link/link.h"
#include "service/service.h"

static const char SEND_STEP[] = "error sending secret of self";

static bool
is_own_fifo(const struct stat *status)
{
    return S_ISFIFO(status->st_mode) && status->st_uid == geteuid();
}

// Ends the service with step and reason unless status is that of a FIFO
// of this service's own user.
static void
refuse_unless_own_fifo(const struct stat *status, int reason, const char *step)
{
    if (is_own_fifo(status))
        return;
    errno = reason;
    fatal(step);
}

// The FIFOs that this service made in the exchange under way and has not
// removed itself. A service that ends on a failure removes them on its
// way out (exit runs the handler; a signal does not), so that only a
// service ended by a signal leaves a FIFO behind, for the next exchange
// to remove. A service makes at most its two: its receiving FIFO and its
// sending one, or the Manager the two of a call-off.
enum { MOST_MADE = 2 };
static char made_paths[MOST_MADE][FIFO_PATH_SIZE];
static int made_count;

static bool remove_if_own_fifo(const char *path);

// An exit handler: the service is ending already, and fails no further.
static void
remove_made_fifos(void)
{
    for (int i = 0; i < made_count; i++)
        (void)remove_if_own_fifo(made_paths[i]);
    made_count = 0;
}

static void
remember_made(const char *path)
{
    static bool handler_set;
    // POSIX lets a process register 32 handlers at least; this is one.
    if (!handler_set)
        handler_set = atexit(remove_made_fifos) == 0;
    if (made_count < MOST_MADE)
        snprintf(made_paths[made_count++], FIFO_PATH_SIZE, "%s", path);
}

static void
forget_made(const char *path)
{
    for (int i = 0; i < made_count; i++) {
        if (strcmp(made_paths[i], path) != 0)
            continue;
        made_count--;
        memmove(made_paths[i], made_paths[made_count], FIFO_PATH_SIZE);
        return;
    }
}

void
forget_made_fifos(void)
{
    made_count = 0;
}

// One of ours already there is used as it is (the peer made it, or, in a
// tree without a lock, an interrupted exchange left it); anything else at
// that path, another user's FIFO too, is refused.
void
make_fifo(const char *path)
{
    if (mkfifo(path, 0600) == 0) {
        remember_made(path);
        return;
    }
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
    if (unlink(path) < 0)
        fatal("unlink fifo error");
    forget_made(path);
}

// With the tree's lock held no other exchange is under way in this
// directory, so a FIFO of ours at a pair's path is a leftover: of an
// exchange cut short, or of a tree that is still ending. The end of a
// process frees its lock and its FIFOs' buffers in any order, so such a
// FIFO may still hold a secret, or still be open in a dying party. The
// parties then make new FIFOs, new files with empty buffers that nothing
// else holds.
// Returns false when it could not remove one.
static bool
remove_if_own_fifo(const char *path)
{
    struct stat status;
    if (lstat(path, &status) < 0 || !is_own_fifo(&status))
        return true;
    return unlink(path) == 0 || errno == ENOENT;
}

void
remove_leftover_fifos(const char *first_name, const char *second_name)
{
    char path[FIFO_PATH_SIZE];
    fifoname(path, second_name, first_name);
    if (!remove_if_own_fifo(path))
        fatal("unlink fifo error");
    fifoname(path, first_name, second_name);
    if (!remove_if_own_fifo(path))
        fatal("unlink fifo error");
}

// The path may have been replaced since it was made, so the descriptor
// itself is checked: a link is never followed, and nothing is read from
// or written to what is not our own FIFO.
static int
open_fifo(const char *path, int flags)
{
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
// if something else took the bytes first. Held open for writing too, so
// no end of file ever comes on it.
//
// The lock is a record lock of the process, not a flock: the kernel drops
// it as it closes the descriptor, also when the process is killed, and so
// before the tree's lock, whose flock goes only with the final release of
// the file. What the kernel releases late is the FIFO itself with its
// buffer: the Manager's removal of leftover FIFOs keeps that from the
// next exchange.
bool
claim_fifo(fifo_claim *claim, const char *peer)
{
    fifoname(claim->read_path, peer, service_name);
    make_fifo(claim->read_path);
    int fd = open_fifo(claim->read_path, O_RDWR | O_NONBLOCK);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &whole) < 0) {
        if (errno != EAGAIN && errno != EACCES)
            fatal("lock fifo error");
        close(fd);
        return false;
    }
    claim->fd = fd;
    claim->state = CLAIM_HELD;
    return true;
}

void
drop_claim(fifo_claim *claim)
{
    if (claim->state != CLAIM_HELD)
        return;
    close(claim->fd);
    claim->state = CLAIM_NONE;
    remove_fifo(claim->read_path);
}

bool
read_secret(const fifo_claim *claim, uint64_t *value)
{
    errno = 0;
    ssize_t got = read(claim->fd, value, sizeof *value);
    if (got == (ssize_t)sizeof *value)
        return true;
    if (got < 0 && errno == EAGAIN)
        return false;
    fatal("error reading secret of peer");
}

void
send_secret_once_opened(const char *path)
{
    int fd = open_fifo(path, O_WRONLY);
    send_exact(fd, &secret, sizeof secret, SEND_STEP);
    close(fd);
}

int
send_secret_holding(const char *path)
{
    int fd = open_fifo(path, O_RDWR | O_NONBLOCK);
    send_exact(fd, &secret, sizeof secret, SEND_STEP);
    return fd;
}

// Both FIFOs exist and are open before the first value goes in: the party
// removes both files once it has read that value. The Manager keeps the
// descriptors until the completion wait is over, as the party may not have
// opened its end yet.
void
open_call_off(const char *first_name, const char *second_name,
              call_off_fifos *held)
{
    char path[2][FIFO_PATH_SIZE];
    fifoname(path[0], second_name, first_name);
    fifoname(path[1], first_name, second_name);
    held->count = strcmp(path[0], path[1]) == 0 ? 1 : 2;
    for (int i = 0; i < held->count; i++)
        make_fifo(path[i]);
    for (int i = 0; i < held->count; i++)
        held->fd[i] = open_fifo(path[i], O_RDWR | O_NONBLOCK);
    for (int i = 0; i < held->count; i++)
        send_exact(held->fd[i], &EXCHANGE_CALLED_OFF,
                   sizeof EXCHANGE_CALLED_OFF, "error calling off exchange");
}

void
release_call_off(const call_off_fifos *held)
{
    for (int i = 0; i < held->count; i++)
        close(held->fd[i]);
}
