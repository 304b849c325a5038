// The one wait of an exchange that watches the links.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "commands/watch.h"
#include "link/fatal.h"
#include "link/link.h"
#include "link/treelock.h"
#include "service/service.h"

const char FIFO_FINISHED_WAIT_STEP[] =
    "error waiting for child to finish doing fifo";

static const char OUT_OF_TURN[] = "message out of turn";

[[noreturn]] static void
leave_with_parent(void)
{
    char byte;
    errno = 0;
    if (read(PARENT_IN_FD, &byte, 1) <= 0)
        fatal("error reading from pipe");
    fatalx(OUT_OF_TURN);
}

[[noreturn]] static void
leave_with_child(int watched_child)
{
    unsigned char early;
    receive_exact(watched_child, &early, 1, FIFO_FINISHED_WAIT_STEP);
    fatalx(OUT_OF_TURN);
}

// What one wait watches besides what it wants: the parent link, or at
// the Manager the watch on the tree's lock file; and one child's link.
enum { MOST_WATCHED = 2 };

// One poll over wanted, the parent link or the lock's watch, and the
// watched child. A wake of the lock's watch comes first, so that nothing
// goes on once the lock file has changed; then what is wanted. Returns the
// index of a readable wanted descriptor, or count when the time ran out
// or the lock's watch woke.
static int
poll_watching(const int wanted[], int count, int watched_child, int timeout_ms)
{
    struct pollfd fds[MOST_WANTED + MOST_WATCHED];
    int watched = 0;
    for (int i = 0; i < count; i++)
        fds[i] = {wanted[i], POLLIN, 0};
    bool watches_lock = is_manager();
    int side = watches_lock ? lock_watch_fd() : PARENT_IN_FD;
    if (side >= 0)
        fds[count + watched++] = {side, POLLIN, 0};
    if (watched_child != NO_WATCHED_CHILD)
        fds[count + watched++] = {watched_child, POLLIN, 0};
    int ready = poll(fds, count + watched, timeout_ms);
    if (ready < 0)
        fatal("poll error");
    if (watches_lock && side >= 0 && fds[count].revents != 0)
        return count;
    for (int i = 0; i < count + watched && ready > 0; i++) {
        if (fds[i].revents == 0)
            continue;
        if (i < count)
            return i;
        if (fds[i].fd == PARENT_IN_FD)
            leave_with_parent();
        leave_with_child(watched_child);
    }
    return count;
}

// Only the Manager's waits end without a wanted descriptor: it holds the
// tree's lock, and looks at the lock file whenever its watch wakes, or
// at intervals where it has none.
int
wait_watching(const int wanted[], int count, int watched_child)
{
    bool rechecks = is_manager() && lock_watch_fd() < 0;
    for (;;) {
        int ready = poll_watching(wanted, count, watched_child,
                                  rechecks ? LOCK_RECHECK_MS : -1);
        if (ready < count)
            return ready;
        recheck_tree_lock();
    }
}

void
leave_if_parent_ended(void)
{
    poll_watching(nullptr, 0, NO_WATCHED_CHILD, 0);
}
