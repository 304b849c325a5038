// The tree's exchange lock: one open file of ours in the working
// directory, held by every service of the tree on TREE_LOCK_FD.
//
// Trees that share a working directory share its FIFO paths, so their
// exchanges must take turns. The Manager takes the lock for each exchange.
// The lock belongs to the open file, which every service of the tree
// holds: a Manager that dies mid-exchange leaves it held until the last
// service of its tree has ended, so no other tree's exchange can meet the
// dying tree's parties at their FIFOs.
//
// That holds only while every tree locks the same file, so the lock is
// the file the Manager opened at start-up and nothing else. Once the path
// no longer names it, or others could open it, a tree started since
// would lock some other file, or anyone could hold this one: every
// exchange fails instead of running beside such a tree. An exchange runs
// without a lock only where no lock file could be made at start-up and
// still none can: a directory we may not write, where the exchange cannot
// make its FIFOs either.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/fatal.h"
#include "link/treelock.h"

static const char TREE_LOCK_PATH[] = ".service.lock";
static const char LOCK_STEP[] = "error locking working directory";

// What the Manager found at the path at start-up.
enum lock_state {
    LOCK_HELD,    // the tree holds the file on TREE_LOCK_FD
    LOCK_NO_ROOM, // a directory we may not write: no lock, no FIFOs
    LOCK_REFUSED, // something that is not a private file of ours
};

static lock_state state = LOCK_NO_ROOM;
static int refused_errno;

// A regular file of our own user that no other user may open: anyone who
// can open it can lock it, and stall every exchange. A file that was ever
// open to others may still be open in someone else's process, so loose
// bits are refused, never taken away. Anything else is refused with
// EPERM.
static bool
is_private_file(const struct stat *status)
{
    return S_ISREG(status->st_mode) && status->st_uid == geteuid() &&
           (status->st_mode & 077) == 0;
}

// Opens the lock file, making it if it is missing. Returns -1 with the
// reason in errno.
static int
open_own_lock_file(void)
{
    int fd =
        open(TREE_LOCK_PATH,
             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat status;
    int reason = 0;
    if (fstat(fd, &status) < 0)
        reason = errno;
    else if (!is_private_file(&status))
        reason = EPERM;
    if (reason != 0) {
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// Nothing at the path, and no right to make anything there.
static bool
directory_not_writable(int reason)
{
    struct stat status;
    return (reason == EACCES || reason == EROFS) &&
           lstat(TREE_LOCK_PATH, &status) < 0 && errno == ENOENT;
}

// Puts the lock file on TREE_LOCK_FD, without close-on-exec, so that
// every service of the tree inherits it. Returns -1 with the reason in
// errno; a descriptor limit below TREE_LOCK_FD + 1 leaves it no room.
static int
place_lock(int fd)
{
    if (fd == TREE_LOCK_FD)
        return fcntl(fd, F_SETFD, 0);
    int placed = dup2(fd, TREE_LOCK_FD);
    int reason = errno == EBADF ? EMFILE : errno;
    close(fd);
    errno = reason;
    return placed < 0 ? -1 : 0;
}

// Whatever the Manager inherited on TREE_LOCK_FD makes way: a tree
// without its lock holds nothing there, and no service of it inherits
// anything on that number.
void
open_tree_lock(void)
{
    int fd = open_own_lock_file();
    if (fd >= 0 && place_lock(fd) == 0) {
        state = LOCK_HELD;
        return;
    }
    refused_errno = errno;
    state = directory_not_writable(refused_errno) ? LOCK_NO_ROOM : LOCK_REFUSED;
    close(TREE_LOCK_FD);
}

[[noreturn]] static void
fail_closed(int reason)
{
    errno = reason;
    fatal(LOCK_STEP);
}

static bool
same_file(const struct stat *one, const struct stat *other)
{
    return one->st_dev == other->st_dev && one->st_ino == other->st_ino;
}

// With the lock held: the path must still name the tree's file, and the
// file must still be private. A file removed, renamed or replaced is no
// longer what a tree started since would lock ("Stale file handle"); one
// opened up to others may be held by anyone ("Operation not permitted").
static void
check_lock_file(void)
{
    struct stat held, named;
    if (fstat(TREE_LOCK_FD, &held) < 0)
        fatal(LOCK_STEP);
    if (lstat(TREE_LOCK_PATH, &named) < 0) {
        if (errno != ENOENT)
            fatal(LOCK_STEP);
        fail_closed(ESTALE);
    }
    if (!same_file(&held, &named))
        fail_closed(ESTALE);
    if (!is_private_file(&held))
        fail_closed(EPERM);
}

// A tree that started without its lock never takes one: a file made now
// would not be held by the services it already has. Once the directory
// could hold the file, or something stands at its path, a tree started
// since may hold a lock there, and an exchange without one could meet its
// parties ("No locks available").
static void
check_still_no_room(void)
{
    struct stat status;
    if (lstat(TREE_LOCK_PATH, &status) == 0)
        fail_closed(ENOLCK);
    if (errno != ENOENT)
        fatal(LOCK_STEP);
    if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0)
        fail_closed(ENOLCK);
    if (errno != EACCES && errno != EROFS)
        fatal(LOCK_STEP);
}

// Waits for as long as another tree's exchange goes on in this directory,
// and returns whether the tree now holds its lock; it returns false only
// for a tree without room for one. Every other way ends the tree.
bool
lock_tree(void)
{
    switch (state) {
    case LOCK_REFUSED:
        fail_closed(refused_errno);
    case LOCK_NO_ROOM:
        check_still_no_room();
        return false;
    case LOCK_HELD:
        break;
    }
    if (flock(TREE_LOCK_FD, LOCK_EX) < 0)
        fatal(LOCK_STEP);
    check_lock_file();
    return true;
}

// flock cannot fail to unlock a lock that this open file holds, on a
// descriptor that stays open; the lock goes with the file's last
// descriptor in any case.
void
unlock_tree(void)
{
    if (state == LOCK_HELD)
        (void)flock(TREE_LOCK_FD, LOCK_UN);
}
