// The tree's exchange lock (treelock.cpp): the Manager opens it before its
// first spawn, every service inherits it on TREE_LOCK_FD, and the Manager
// holds it for each exchange.
#ifndef LINK_TREELOCK_H
#define LINK_TREELOCK_H

#include "link/link.h"

void open_tree_lock(void);
// Returns false only for a tree that runs without a lock, in a directory
// where it could make none at start-up and still cannot. A lock file that
// is no longer the tree's, or that others could open, ends the tree.
bool lock_tree(void);
void unlock_tree(void);

#endif
