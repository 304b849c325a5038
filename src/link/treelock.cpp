// The tree's exchange lock: one open file of ours in the working
// directory, held by every service of the tree on TREE_LOCK_FD.
//
// Trees that share a working directory share its FIFO paths, so their
// exchanges must take turns. The Manager takes the lock for each exchange.
// The lock belongs to the open file, which every service of the tree
// holds: a Manager that dies mid-exchange leaves it held until the last
// service of its tree has ended, so no other tree's exchange can meet the
// dying tree's parties at their FIFOs.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/link.h"
#include "service/fatal.h"

static const char TREE_LOCK_PATH[] = ".service.lock";

static bool have_tree_lock;

// Only a file of our own user that no other user may open will do: anyone
// who can open it can lock it, and stall every exchange of the tree.
static bool
is_own_private_file(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Where the file cannot be ours (a directory we may not write, something
// else at its path, no room at TREE_LOCK_FD) the tree runs without it.
// Anything the Manager inherited at TREE_LOCK_FD makes way, so that no
// service holds more than its link and this lock.
void
open_tree_lock(void)
{
    int fd =
        open(TREE_LOCK_PATH,
             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 && !is_own_private_file(fd)) {
        close(fd);
        fd = -1;
    }
    // Not close-on-exec: every service of the tree inherits it.
    if (fd == TREE_LOCK_FD) {
        have_tree_lock = fcntl(fd, F_SETFD, 0) == 0;
    } else if (fd >= 0) {
        have_tree_lock = dup2(fd, TREE_LOCK_FD) == TREE_LOCK_FD;
        close(fd);
    }
    if (!have_tree_lock)
        close(TREE_LOCK_FD);
}

// Waits for as long as another tree's exchange goes on in this directory.
void
lock_tree(void)
{
    if (!have_tree_lock)
        return;
    if (flock(TREE_LOCK_FD, LOCK_EX) < 0)
        fatal("error locking working directory");
}

void
unlock_tree(void)
{
    if (have_tree_lock)
        flock(TREE_LOCK_FD, LOCK_UN);
}
