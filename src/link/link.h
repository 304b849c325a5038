// The link between a parent and each of its children: its descriptors and
// status bytes, the table of a service's children, and the exact-length
// transfers that every message and reply of the link uses.
#ifndef LINK_LINK_H
#define LINK_LINK_H

#include <cstddef>
#include <sys/types.h>

// In a child: messages from the parent arrive on 3, replies leave on 4.
enum { PARENT_IN_FD = 3, PARENT_OUT_FD = 4 };

// The first byte of a kill status, and of the exit order that answers
// KILL_SELF_DONE.
enum {
    KILL_NOT_FOUND = 0,
    KILL_FOUND_BELOW = 1,
    KILL_SELF_DONE = 2,
    KILL_ORDER_EXIT = 3,
};

enum {
    READY_BYTE = 1,
    SPAWN_NOT_FOUND = 0,
    SPAWN_DONE = 1,
    FIFO_FINISHED = 0,
};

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

// One write or one read of exactly len bytes; anything else ends the
// process with the error printer and the given step.
void send_exact(int fd, const void *data, size_t len, const char *step);
void receive_exact(int fd, void *data, size_t len, const char *step);

#endif
