// Waiting during an exchange while watching the links, and leaving when
// one shows that a side of the tree has ended.
//
// Nothing comes from the parent during an exchange, so descriptor 3 turns
// readable only when the parent has ended. A child on a party's path to
// its peer sends nothing before the peer's part is done, and the peer
// sends its secret before that: a byte or an end there first means that
// side of the tree has failed. Either way the waiting service ends, and
// the failure travels on as any other.
#ifndef COMMANDS_WATCH_H
#define COMMANDS_WATCH_H

// What a party watches besides its parent: the link to the child on its
// path to the peer, or none.
enum { NO_WATCHED_CHILD = -1 };

// The step of a failed read of a fifo-finished byte.
extern const char FIFO_FINISHED_WAIT_STEP[];

// What one wait takes at the most: the links on a party's path, or a
// claim.
enum { MOST_WANTED = 2 };

// Waits until one of the count descriptors of wanted (at most MOST_WANTED)
// is readable and returns its index, while it watches the parent link
// (every service but the Manager, which has none) and watched_child. The
// Manager, which holds the tree's lock meanwhile, watches the lock file
// instead, and ends the tree if it is no longer the tree's.
int wait_watching(const int wanted[], int count, int watched_child);

// Does not wait: ends the service if its parent has already ended.
void leave_if_parent_ended(void);

#endif
