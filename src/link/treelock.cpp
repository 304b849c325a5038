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
// would lock some other file, or anyone could hold this one: the tree
// ends instead of running an exchange beside such a tree. It checks when
// it takes the lock, watches the file for as long as the exchange lasts,
// and each party checks again before it claims its FIFO, for a subtree
// whose Manager has ended since. A tree that could make no lock at
// start-up never exchanges: it would run beside a tree that holds one.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/fatal.h"
#include "link/owner.h"
#include "link/treelock.h"

static const char TREE_LOCK_PATH[] = ".service.lock";
static const char LOCK_STEP[] = "error locking working directory";

// Why the Manager holds no lock, or 0 while it holds one.
static int refused_errno = ENOLCK;
// The watch on the held file, or -1.
static int watch_fd = -1;

// A regular file of our own user that no other user may open: anyone who
// can open it can lock it, and stall every exchange. A file that was ever
// open to others may still be open in someone else's process, so loose
// bits are refused, never taken away. Anything else is refused with
// EPERM.
static bool
is_private_file(const struct stat *status)
{
    return S_ISREG(status->st_mode) && status->st_uid == own_uid() &&
           (status->st_mode & 077) == 0;
}

// Opens the lock file, making it if it is missing (mode 0600: start-up
// has set the umask). Returns -1 with the reason in errno.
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

// A watch on the open file itself, through its descriptor, so that it is
// the held file whatever the path names by now: removing or replacing it
// changes its link count (IN_ATTRIB), so does opening it up, and a rename
// moves it. Without a watch (no /proc, or the user's inotify instances
// used up) the Manager checks the file at intervals instead. The watch
// lies right above the lock, where the links of the children begin, as
// the lock does: 3 and 4 stay free for the link a spawn lends out.
static void
watch_held_file(void)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    static const char HELD[] = "/proc/self/fd/5";
    static_assert(TREE_LOCK_FD == 5, "the watched path names the lock");
    if (inotify_add_watch(fd, HELD,
                          IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0)
        watch_fd = fcntl(fd, F_DUPFD_CLOEXEC, TREE_LOCK_FD + 1);
    close(fd);
}

// Whatever the Manager inherited on TREE_LOCK_FD makes way: a tree
// without its lock holds nothing there, and no service of it inherits
// anything on that number.
void
open_tree_lock(void)
{
    int fd = open_own_lock_file();
    if (fd >= 0 && place_lock(fd) == 0) {
        refused_errno = 0;
        watch_held_file();
        return;
    }
    refused_errno = errno;
    close(TREE_LOCK_FD);
}

[[noreturn]] static void
fail_closed(int reason)
{
    errno = reason;
    fatal(LOCK_STEP);
}

// The path must still name the file held on TREE_LOCK_FD, and the file
// must still be private. A file removed, renamed or replaced is no longer
// what a tree started since would lock ("Stale file handle"); one opened
// up to others may be held by anyone ("Operation not permitted").
static void
check_lock_file(const struct stat *held)
{
    struct stat named;
    if (lstat(TREE_LOCK_PATH, &named) < 0) {
        if (errno != ENOENT)
            fatal(LOCK_STEP);
        fail_closed(ESTALE);
    }
    if (!same_file(held, &named))
        fail_closed(ESTALE);
    if (!is_private_file(held))
        fail_closed(EPERM);
}

// none_is_fine: a service given no lock at all goes on.
static void
check_held_lock(bool none_is_fine)
{
    struct stat held;
    if (fstat(TREE_LOCK_FD, &held) < 0) {
        if (none_is_fine && errno == EBADF)
            return;
        fatal(LOCK_STEP);
    }
    check_lock_file(&held);
}

// Waits for as long as another tree's exchange goes on in this directory.
void
lock_tree(void)
{
    if (refused_errno != 0)
        fail_closed(refused_errno);
    if (flock(TREE_LOCK_FD, LOCK_EX) < 0)
        fatal(LOCK_STEP);
    check_held_lock(false);
}

// flock cannot fail to unlock a lock that this open file holds, on a
// descriptor that stays open; the lock goes with the file's last
// descriptor in any case.
void
unlock_tree(void)
{
    (void)flock(TREE_LOCK_FD, LOCK_UN);
}

void
release_tree_lock(void)
{
    close(TREE_LOCK_FD);
}

// Closing an inotify instance that holds a watch waits for the end of a
// grace period of the kernel's, far longer than any other close, so the
// Manager closes it only once its last line is out.
void
stop_watching_tree_lock(void)
{
    if (watch_fd >= 0)
        close(watch_fd);
    watch_fd = -1;
}

void
check_inherited_lock(void)
{
    check_held_lock(true);
}

int
lock_watch_fd(void)
{
    return watch_fd;
}

// The events are only a reason to look: the check decides. Whatever is
// left unread wakes the next wait, which looks again.
void
recheck_tree_lock(void)
{
    if (watch_fd >= 0) {
        alignas(inotify_event) char events[4096];
        ssize_t got = read(watch_fd, events, sizeof events);
        if (got < 0 && errno != EAGAIN)
            fatal(LOCK_STEP);
    }
    check_held_lock(false);
}
