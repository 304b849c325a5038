#include <unistd.h>

#include "link/owner.h"

uid_t
own_uid(void)
{
    // geteuid cannot fail.
    static const uid_t uid = geteuid();
    return uid;
}
