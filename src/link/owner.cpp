/*
 * Tells the lock checks who owns a file and whether two match.
 */
#include <unistd.h>

#include "link/owner.h"

uid_t
own_uid(void)
{
    // geteuid cannot fail.
    static const uid_t uid = geteuid();
    return uid;
}

bool
same_file(const struct stat *one, const struct stat *other)
{
    // Inode numbers are unique only within one device.
    return one->st_dev == other->st_dev && one->st_ino == other->st_ino;
}
