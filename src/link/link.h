// The words of the tree: the link between a parent and each of its
// children (its descriptors, messages and replies), the table of a
// service's children, and the exact-length transfers that every message
// and reply uses. docs/protocol.md shows them byte by byte.
#ifndef LINK_LINK_H
#define LINK_LINK_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* ---- the descriptors of the link ---- */

// In a child: messages from the parent arrive on 3, replies leave on 4.
// Every service of a tree with a lock holds it on TREE_LOCK_FD, right
// above the link: any descriptor limit that lets a child be created lets
// it exist, and every descriptor a service opens later lies above it.
enum { PARENT_IN_FD = 3, PARENT_OUT_FD = 4, TREE_LOCK_FD = 5 };

/* ---- replies, child to parent ---- */

// Each kind of reply has a type of its own, and travels as one byte (a
// kill status as two: the code and a count of services modulo 256).

// After a child's banner line: it is ready for messages.
enum ready_reply { READY_BYTE = 1 };

// The reply to a spawn message; anything but SPAWN_DONE counts as not
// found.
enum spawn_status { SPAWN_NOT_FOUND = 0, SPAWN_DONE = 1 };

// The first byte of a kill status, and of the exit order that answers
// KILL_SELF_DONE.
enum kill_code {
    KILL_NOT_FOUND = 0,
    KILL_FOUND_BELOW = 1,
    KILL_SELF_DONE = 2,
    KILL_ORDER_EXIT = 3,
};

// The reply to an exchange message: how many parties the subtree holds.
// Anything above FOUND_BOTH counts as FOUND_NONE.
enum found_count { FOUND_NONE = 0, FOUND_ONE = 1, FOUND_BOTH = 2 };

// The second reply to an exchange message, from a child that reported a
// party, once that party's part is done.
enum fifo_status { FIFO_FINISHED = 0 };

/* ---- messages, parent to child ---- */

// The messages from parent to child: a command word and its names, sent
// with one write and no terminator; the has-received lines read alike.
// Formats are macros, so that the compiler checks their arguments.
#define SPAWN_WORD "spawn"
#define SPAWN_MESSAGE SPAWN_WORD " %s %s" // parent's name, new name
#define KILL_WORD "kill"
#define KILL_MESSAGE KILL_WORD " %s"
#define KILLALL_MESSAGE "killall" // from a dying parent; no names
#define EXCHANGE_WORD "exchange"
#define EXCHANGE_FOUNDONE_WORD "exchange_foundone" // one party is known
#define EXCHANGE_MESSAGE "%s %s %s" // word, first name, second name

/* ---- the table of children (childtable.cpp) ---- */

struct childnode {
    pid_t pid;
    int read_fd;  // the child's replies arrive here
    int write_fd; // messages to the child go here
    childnode *next;
};

// This service's children, oldest first.
extern childnode *childlist;

void spawn_child(const char *name);
void let_child_suicide(childnode *child);

/* ---- exact-length transfers (transfer.cpp) ---- */

// One write or one read of exactly len bytes; anything else ends the
// process with the error printer and the given step.
void send_exact(int fd, const void *data, size_t len, const char *step);
void receive_exact(int fd, void *data, size_t len, const char *step);

#endif
