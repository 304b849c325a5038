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
#include "link/owner.h"
#include "service/service.h"

static const char SEND_STEP[] = "error sending secret of self";

static bool
is_own_fifo(const struct stat *status)
{
    return S_ISFIFO(status->st_mode) && status->st_uid == own_uid();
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
// removed itself, each with the file that its first open found there:
// once its reader has removed it, the path may name another FIFO. The
// reader removes it only after this service has opened it and sent a
// secret there, so until then any FIFO of ours at the path is the one
// made. From its first open on, a descriptor stays open on it until the
// exchange is over: a file system may give a freed inode's number to the
// next file made, and the file held open is never freed, so no other
// file can have its device and inode meanwhile. A service that ends on a
// failure removes them on its way out (exit runs the handler; a signal
// does not), unless a party has claimed one: a claimed FIFO is its
// claimant's to remove, and stands here too. A service has at most two:
// its receiving FIFO and its sending one, or the Manager the two of a
// call-off.
enum { MOST_MADE = 2 };
struct made_fifo {
    char path[FIFO_PATH_SIZE];
    bool opened; // file holds what the first open found
    struct stat file;
    int pin; // a descriptor of this record's own on the file, or -1
};
static made_fifo made[MOST_MADE];
static int made_count;

// Whether another process holds a claim on the FIFO open on fd: then it
// is that party's to read and remove.
static bool
claimed_by_another(int fd)
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

static bool
is_made_file(const made_fifo *fifo, const struct stat *status)
{
    return is_own_fifo(status) &&
           (!fifo->opened || same_file(status, &fifo->file));
}

// Only while the path still names the FIFO that was made, and no party
// has claimed it.
static void
remove_made_fifo(const made_fifo *fifo)
{
    int fd = open(fifo->path, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && is_made_file(fifo, &opened) &&
        !claimed_by_another(fd) && lstat(fifo->path, &named) == 0 &&
        same_file(&named, &opened))
        (void)unlink(fifo->path);
    close(fd);
}

// An exit handler: the service is ending already, and fails no further.
static void
remove_made_fifos(void)
{
    for (int i = 0; i < made_count; i++)
        remove_made_fifo(&made[i]);
    made_count = 0;
}

static void
remember_made(const char *path)
{
    static bool handler_set;
    // POSIX lets a process register 32 handlers at least; this is one.
    if (!handler_set)
        handler_set = atexit(remove_made_fifos) == 0;
    if (made_count == MOST_MADE)
        return;
    snprintf(made[made_count].path, FIFO_PATH_SIZE, "%s", path);
    made[made_count].pin = -1;
    made[made_count++].opened = false;
}

static made_fifo *
made_at(const char *path)
{
    for (int i = 0; i < made_count; i++)
        if (strcmp(made[i].path, path) == 0)
            return &made[i];
    return nullptr;
}

// A descriptor on a FIFO made here is kept until the exchange is over,
// any other is closed now.
static void
close_unless_made(const char *path, int fd)
{
    made_fifo *fifo = made_at(path);
    if (fifo == nullptr || fifo->pin >= 0) {
        close(fd);
        return;
    }
    fifo->pin = fd;
}

static void
unpin(made_fifo *fifo)
{
    if (fifo->pin >= 0)
        close(fifo->pin);
    fifo->pin = -1;
}

static void
learn_opened(const char *path, const struct stat *file)
{
    made_fifo *fifo = made_at(path);
    if (fifo == nullptr || fifo->opened)
        return;
    fifo->opened = true;
    fifo->file = *file;
}

// A party's claimed FIFO is its own to remove, whoever made it: while it
// holds the claim, the maker leaves it alone.
static void
remember_claimed(const char *path, const struct stat *file)
{
    if (made_at(path) != nullptr)
        return; // made here, and opened just now
    remember_made(path);
    learn_opened(path, file);
}

static void
forget_made(const char *path)
{
    made_fifo *fifo = made_at(path);
    if (fifo == nullptr)
        return;
    unpin(fifo);
    *fifo = made[--made_count];
}

void
forget_made_fifos(void)
{
    for (int i = 0; i < made_count; i++)
        unpin(&made[i]);
    made_count = 0;
}

// One of ours already there is used as it is (the peer made it);
// anything else at that path, another user's FIFO too, is refused.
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

void
remove_unclaimed_fifo(const char *path)
{
    if (unlink(path) < 0 && errno != ENOENT)
        fatal("unlink fifo error");
    forget_made(path);
}

// With the tree's lock held no other exchange is under way in this
// directory, so a FIFO of ours at a pair's path is a leftover: of an
// exchange cut short, or of a tree that is still ending. The end of a
// process frees its lock and its FIFOs' buffers in any order, so such a
// FIFO may still hold a secret, or still be open in a dying party. The
// parties then make new FIFOs, new files with empty buffers that nothing
// else holds. A leftover gone between the look and the removal is gone
// all the same.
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
    const char *sender[2] = {second_name, first_name};
    for (int i = 0; i < 2; i++) {
        char path[FIFO_PATH_SIZE];
        fifoname(path, sender[i], sender[1 - i]);
        if (!remove_if_own_fifo(path))
            fatal("unlink fifo error");
    }
}

// The path may have been replaced since it was made, so the descriptor
// itself is checked: a link is never followed, and nothing is read from
// or written to what is not our own FIFO.
static void
check_opened(const char *path, int fd, struct stat *status)
{
    if (fstat(fd, status) < 0)
        fatal("open fifo error");
    refuse_unless_own_fifo(status, EPERM, "open fifo error");
    learn_opened(path, status);
}

static int
open_fifo_as(const char *path, int flags, struct stat *status)
{
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fatal("open fifo error");
    check_opened(path, fd, status);
    return fd;
}

static int
open_fifo(const char *path, int flags)
{
    struct stat status;
    return open_fifo_as(path, flags, &status);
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
    struct stat file;
    int fd = open_fifo_as(claim->read_path, O_RDWR | O_NONBLOCK, &file);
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
    remember_claimed(claim->read_path, &file);
    return true;
}

void
drop_claim(fifo_claim *claim)
{
    if (claim->state != CLAIM_HELD)
        return;
    // Still claimed while it goes, so that no exit handler of the service
    // that made it removes it first.
    remove_fifo(claim->read_path);
    close(claim->fd);
    claim->state = CLAIM_NONE;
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

// Opens a FIFO that is there, without waiting: -1 where it is missing,
// or, for a writer, where nobody reads it yet.
static int
open_fifo_if_there(const char *path, int flags)
{
    int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENXIO)
            return -1;
        fatal("open fifo error");
    }
    struct stat status;
    check_opened(path, fd, &status);
    return fd;
}

// A writer that opens without waiting has nothing to wait for afterwards
// either: the FIFO is a fresh one, made since the Manager removed what
// stood there, so its buffer is empty, and 8 bytes go in one write.
int
open_sending_fifo_now(const char *path)
{
    return open_fifo_if_there(path, O_WRONLY);
}

int
open_sending_fifo_waiting(const char *path)
{
    make_fifo(path);
    return open_fifo(path, O_WRONLY);
}

void
send_secret_on(int fd, const char *path)
{
    send_exact(fd, &secret, sizeof secret, SEND_STEP);
    close_unless_made(path, fd);
}

// The peer's claim has made the FIFO before its found count came up; one
// that is missing all the same is made here.
int
send_secret_holding(const char *path)
{
    int fd = open_fifo_if_there(path, O_RDWR);
    if (fd < 0) {
        make_fifo(path);
        fd = open_fifo(path, O_RDWR | O_NONBLOCK);
    }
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
