// The two fatal forms, and the one bounded formatter into buf.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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

// fatal for a new process before it runs the program: it shares its
// creator's memory state, so it must not run exit handlers or touch stdio.
// The message reads as perror's, in one write.
NEW_PROCESS_CODE void
fatal_new_process(const char *step)
{
    const char *reason = strerror(errno);
    char message[256];
    size_t length = 0;
    const char *parts[] = {step, ": ", reason, "\n"};
    for (const char *part : parts)
        for (const char *c = part; *c != '\0' && length < sizeof message; c++)
            message[length++] = *c;
    ssize_t written = write(STDERR_FILENO, message, length);
    (void)written; // nothing is left to tell if it fails
    _exit(1);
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
