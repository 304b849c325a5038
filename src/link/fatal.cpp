// The two fatal forms.
#include <cstdio>
#include <cstdlib>

#include "link/fatal.h"

// A failed or short system call: the step, then the reason in errno.
// Callers clear errno before the call, so a short read or end of file
// reads "Success" instead of a stale reason.
void
fatal(const char *step)
{
    perror(step);
    exit(1);
}

// A violation of the protocol or of the command grammar.
void
fatalx(const char *message)
{
    fprintf(stderr, "%s\n", message);
    exit(1);
}
