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
// A lock that silently went missing would let two trees meet at the same
// FIFOs, so an exchange runs without one only where no lock file can be
// made: a directory we may not write, where the exchange cannot make its
// FIFOs either. Anything else at the path that is not a private file of
// ours makes every exchange fail.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/fatal.h"
#include "link/link.h"

static const char TREE_LOCK_PATH[] = ".service.lock";
static const char LOCK_STEP[] = "error locking working directory";

// What the Manager found at the path at start-up.
enum lock_state {
    LOCK_HELD,    // the tree holds the file on TREE_LOCK_FD
    LOCK_NO_ROOM, // a directory we may not write: no lock, no FIFOs
    LOCK_REFUSED, // something that is not ours: exchanges fail
};

static lock_state state = LOCK_NO_ROOM;
static int refused_errno;
// The Manager's own descriptor of the file at the path during an
// exchange, when that is no longer the tree's file; -1 otherwise.
static int path_lock_fd = -1;

// Opens the lock file, making it if it is missing. Only a regular file of
// our own user will do, and no other user may open it: anyone who can
// open it can lock it, and stall every exchange. Loose bits, as touch or
// a checkout leave them, are taken away. Returns -1 with the reason in
// errno.
static int
open_own_lock_file(void)
{
    int fd =
        open(TREE_LOCK_PATH,
             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat status;
    bool usable = fstat(fd, &status) == 0;
    if (usable && (!S_ISREG(status.st_mode) || status.st_uid != geteuid())) {
        errno = EPERM;
        usable = false;
    }
    if (usable && (status.st_mode & 077) != 0)
        usable = fchmod(fd, 0600) == 0;
    if (!usable) {
        int reason = errno;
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

static void
take(int fd)
{
    if (flock(fd, LOCK_EX) < 0)
        fatal(LOCK_STEP);
}

static bool
same_file(const struct stat *one, const struct stat *other)
{
    return one->st_dev == other->st_dev && one->st_ino == other->st_ino;
}

// Whether the path still names the open file fd.
static bool
at_path(int fd)
{
    struct stat open_file, named;
    if (fstat(fd, &open_file) < 0)
        fatal(LOCK_STEP);
    if (lstat(TREE_LOCK_PATH, &named) < 0) {
        if (errno != ENOENT)
            fatal(LOCK_STEP);
        return false;
    }
    return same_file(&open_file, &named);
}

// The descriptor whose file should be the one at the path: the Manager's
// own one of the file at the path, or else the tree's; -1 for neither.
static int
held_lock(void)
{
    if (path_lock_fd >= 0)
        return path_lock_fd;
    return state == LOCK_HELD ? TREE_LOCK_FD : -1;
}

// Takes the lock of the file now at the path, in a descriptor of the
// Manager's own: one that a tree started since the tree's own file went
// away made and locks, or one made now in a directory that had no room
// for it at start-up. The tree's own file, back at the path, is not taken
// twice: a second open file of it would wait for the tree's own lock.
// Returns false when the directory has no room for the file.
static bool
take_path_lock(void)
{
    int fd = open_own_lock_file();
    if (fd < 0) {
        if (directory_not_writable(errno))
            return false;
        fatal(LOCK_STEP);
    }
    struct stat opened, own;
    if (state == LOCK_HELD &&
        (fstat(fd, &opened) < 0 || fstat(TREE_LOCK_FD, &own) < 0))
        fatal(LOCK_STEP);
    if (state == LOCK_HELD && same_file(&opened, &own)) {
        close(fd);
        return true;
    }
    take(fd);
    path_lock_fd = fd;
    return true;
}

// Waits for as long as another tree's exchange goes on in this directory,
// and returns whether the tree now holds a lock. A lock file removed or
// replaced while the tree runs is noticed here: the tree's own file still
// keeps out the trees that hold it, and the file at the path those
// started since, so the Manager takes both, its own first. Every Manager
// holds at most its own and then waits only for the one at the path, so
// no two wait for each other.
bool
lock_tree(void)
{
    if (state == LOCK_REFUSED) {
        errno = refused_errno;
        fatal(LOCK_STEP);
    }
    if (state == LOCK_HELD)
        take(TREE_LOCK_FD);
    while (held_lock() < 0 || !at_path(held_lock())) {
        if (path_lock_fd >= 0) {
            close(path_lock_fd); // replaced again before we had it
            path_lock_fd = -1;
        }
        // With no room for a file at the path, the tree's own file is
        // all there is; no tree started since can have made another.
        if (!take_path_lock())
            return state == LOCK_HELD;
    }
    return true;
}

void
unlock_tree(void)
{
    if (path_lock_fd >= 0) {
        close(path_lock_fd);
        path_lock_fd = -1;
    }
    if (state == LOCK_HELD)
        flock(TREE_LOCK_FD, LOCK_UN);
}
