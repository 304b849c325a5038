// The tree's exchange lock (treelock.cpp): the Manager opens it before its
// first spawn, every service inherits it on TREE_LOCK_FD, and the Manager
// holds it for each exchange and watches it while the exchange lasts.
#ifndef LINK_TREELOCK_H
#define LINK_TREELOCK_H

#include "link/link.h"

void open_tree_lock(void);
// Takes the lock for one exchange. A tree that holds no lock file (one
// could not be made at start-up, or what stood at the path was refused),
// or whose file is no longer the tree's or is open to others, ends here.
void lock_tree(void);
void unlock_tree(void);
// At a service's orderly end: another tree's exchange may wait for the
// last holder of the lock.
void release_tree_lock(void);
// The Manager's watch of the lock, closed last at its orderly end.
void stop_watching_tree_lock(void);

// For a party other than the Manager, before it claims its FIFO: its
// Manager may have ended since it sent the command, and the lock file
// changed with no one watching. Ends the service as lock_tree would;
// a service given no lock at all goes on.
void check_inherited_lock(void);

// While the Manager holds the lock: the descriptor that turns readable
// when the lock file may have changed, or -1 where no watch could be
// had; then the Manager checks the file every LOCK_RECHECK_MS.
enum { LOCK_RECHECK_MS = 100 };
int lock_watch_fd(void);
// Checks the lock file again after its watch woke or the time ran out;
// a lock file that is no longer the tree's ends the tree.
void recheck_tree_lock(void);

#endif
