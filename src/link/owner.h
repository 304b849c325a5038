// Whose files a service takes for its own: the lock file and every FIFO
// must be its effective user's.
#ifndef LINK_OWNER_H
#define LINK_OWNER_H

#include <sys/types.h>

// The effective user id, asked of the kernel once per process: a service
// never changes its user, and the checks ask for it at every exchange.
uid_t own_uid(void);

#endif
