// Report lines, the Manager's word on a called-off exchange, and the one
// bounded formatter into buf for link messages and has-received texts.
// Each report line is one whole line written with one write, so lines of
// different services never interleave on the shared output. A line is put
// together in a small buffer here rather than formatted by printf, which
// formats onto an unbuffered stream through a buffer of 8 kB on the
// stack: a page or two of every service's memory.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "link/fatal.h"
#include "service/report.h"
#include "service/report_words.h"
#include "service/service.h"

namespace {

// Room for the longest line: a has-received line of a whole buf.
enum { LINE_SIZE = SERVICE_NAME_SIZE + 16 + BUF_SIZE };

// Room for the decimal digits of any 64-bit number and the terminator.
enum { DIGITS_SIZE = 21 };

// The decimal digits of value, in text, which has DIGITS_SIZE bytes.
const char *
decimal(char text[DIGITS_SIZE], uint64_t value)
{
    char *at = text + DIGITS_SIZE - 1;
    *at = '\0';
    do {
        *--at = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return at;
}

// Puts parts of text one after the other into text, cut at size bytes,
// without terminator, and returns the length.
size_t
join_text(char *text, size_t size, const char *const parts[], size_t count)
{
    size_t length = 0;
    for (size_t i = 0; i < count; i++)
        for (const char *c = parts[i]; *c != '\0' && length < size; c++)
            text[length++] = *c;
    return length;
}

// The shared output may have been left non-blocking by the starter, and
// its flags are the starter's too: a full pipe then refuses a line
// (EAGAIN) that must still arrive, so the writer waits for room. A pipe
// takes a line of at most PIPE_BUF bytes whole or not at all; other
// files may take part of it. Like any print, its result is not tested
// otherwise.
void
write_whole(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= (size_t)written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        struct pollfd room = {fd, POLLOUT, 0};
        if (written == 0 || errno != EAGAIN || poll(&room, 1, -1) < 0)
            return;
    }
}

// Puts the parts together and writes them on fd with one write.
void
write_joined(int fd, std::initializer_list<const char *> parts)
{
    char line[LINE_SIZE];
    size_t length = join_text(line, sizeof line, parts.begin(), parts.size());
    write_whole(fd, line, length);
}

void
write_line(std::initializer_list<const char *> parts)
{
    write_joined(STDOUT_FILENO, parts);
}

} // namespace

void
print_banner(int pid)
{
    char pid_text[DIGITS_SIZE], secret_text[DIGITS_SIZE];
    write_line({service_name, BANNER_WORDS, decimal(pid_text, (uint64_t)pid),
                BANNER_SECRET_WORDS, decimal(secret_text, secret), "\n"});
}

void
print_receive_command(const char *name, const char *text)
{
    write_line({name, RECEIVED_WORDS, text, "\n"});
}

void
print_spawn(const char *parent_name, const char *child_name)
{
    write_line({parent_name, SPAWNED_WORDS, child_name, "\n"});
}

void
print_not_exist(const char *name)
{
    write_line({name, NOT_EXIST_WORDS "\n"});
}

void
print_kill(const char *name, int count)
{
    char count_text[DIGITS_SIZE];
    write_line({name, KILLED_AND_WORDS, decimal(count_text, (uint64_t)count),
                KILLED_WORDS "\n"});
}

void
print_acquire_secret(const char *name, const char *peer, uint64_t new_secret)
{
    char secret_text[DIGITS_SIZE];
    write_line({name, ACQUIRED_WORDS, peer, ACQUIRED_VALUE_WORDS,
                decimal(secret_text, new_secret), "\n"});
}

void
print_exchange(const char *first_name, const char *second_name)
{
    write_line(
        {first_name, EXCHANGED_AND_WORDS, second_name, EXCHANGED_WORDS "\n"});
}

void
say_parties_missing(const char *first_name, const char *second_name)
{
    write_joined(STDERR_FILENO,
                 {first_name, MISSING_OR_WORDS, second_name, MISSING_WORDS});
}

// Names are checked before anything is formatted, so a text that does not
// fit means a broken invariant, never a truncated message.
int
vformat_buf(const char *format, va_list args)
{
    int length = vsnprintf(buf, sizeof buf, format, args);
    if (length < 0 || (size_t)length >= sizeof buf)
        fatalx("message too long");
    return length;
}

int
format_buf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vformat_buf(format, args);
    va_end(args);
    return length;
}
