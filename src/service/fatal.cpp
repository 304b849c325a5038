// The two fatal forms, and the form for a new process.
#include <cerrno>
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
    // strerror may translate, and so allocate; the untranslated text is
    // what perror prints here, since the program never sets a locale.
    const char *reason = strerrordesc_np(errno);
    if (reason == nullptr)
        reason = "Unknown error";
    char message[256];
    const char *parts[] = {step, ": ", reason, "\n"};
    size_t length = join_text(message, sizeof message, parts, 4);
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
