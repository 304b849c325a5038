// The two fatal forms, and the one bounded formatter into buf.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "service/service.h"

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

// Formats a link message or a has-received text into buf and returns its
// length. Names are checked before anything is formatted, so a text that
// does not fit means a broken invariant, never a truncated message.
int
format_buf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (length < 0 || (size_t)length >= sizeof buf)
        fatalx("message too long");
    return length;
}
