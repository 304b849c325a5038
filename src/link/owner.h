// Whose files a service takes for its own, and which file is which: the
// lock file and every FIFO must be its effective user's, and each check
// that a path still names a file compares the two by device and inode.
#ifndef LINK_OWNER_H
#define LINK_OWNER_H

#include <sys/stat.h>
#include <sys/types.h>

// The effective user id, asked of the kernel once per process: a service
// never changes its user, and the checks ask for it at every exchange.
uid_t own_uid(void);

bool same_file(const struct stat *one, const struct stat *other);

#endif
