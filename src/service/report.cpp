// Report lines: each is one whole line written with one write, so lines of
// different services never interleave on the shared output. A line is
// put together in a small buffer here rather than formatted by printf,
// which formats onto an unbuffered stream through a buffer of 8 kB on the
// stack: a page or two of every service's memory.
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "service/service.h"

namespace {

// Room for the longest line: a has-received line of a whole buf.
enum { LINE_SIZE = SERVICE_NAME_SIZE + 16 + BUF_SIZE };

struct report_line {
    char text[LINE_SIZE];
    size_t length;
};

// Text that does not fit is cut, never written past the buffer.
void
add_text(report_line *line, const char *text)
{
    size_t room = sizeof line->text - line->length;
    size_t length = strlen(text);
    if (length > room)
        length = room;
    memcpy(line->text + line->length, text, length);
    line->length += length;
}

void
add_number(report_line *line, uint64_t value)
{
    char digits[24];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    add_text(line, digits + at);
}

// Like any print, its result is not tested.
void
write_line(const report_line *line)
{
    ssize_t written = write(STDOUT_FILENO, line->text, line->length);
    (void)written;
}

} // namespace

void
print_banner(int pid)
{
    report_line line = {{}, 0};
    add_text(&line, service_name);
    add_text(&line, " has been spawned, pid: ");
    add_number(&line, (uint64_t)pid);
    add_text(&line, ", secret: ");
    add_number(&line, secret);
    add_text(&line, "\n");
    write_line(&line);
}

void
print_receive_command(const char *name, const char *text)
{
    report_line line = {{}, 0};
    add_text(&line, name);
    add_text(&line, " has received ");
    add_text(&line, text);
    add_text(&line, "\n");
    write_line(&line);
}

void
print_spawn(const char *parent_name, const char *child_name)
{
    report_line line = {{}, 0};
    add_text(&line, parent_name);
    add_text(&line, " has spawned a new service ");
    add_text(&line, child_name);
    add_text(&line, "\n");
    write_line(&line);
}

void
print_not_exist(const char *name)
{
    report_line line = {{}, 0};
    add_text(&line, name);
    add_text(&line, " doesn't exist\n");
    write_line(&line);
}

void
print_kill(const char *name, int count)
{
    report_line line = {{}, 0};
    add_text(&line, name);
    add_text(&line, " and ");
    add_number(&line, (uint64_t)count);
    add_text(&line, " child services are killed\n");
    write_line(&line);
}

void
print_acquire_secret(const char *name, const char *peer, uint64_t new_secret)
{
    report_line line = {{}, 0};
    add_text(&line, name);
    add_text(&line, " has acquired a new secret from ");
    add_text(&line, peer);
    add_text(&line, ", value: ");
    add_number(&line, new_secret);
    add_text(&line, "\n");
    write_line(&line);
}

void
print_exchange(const char *first_name, const char *second_name)
{
    report_line line = {{}, 0};
    add_text(&line, first_name);
    add_text(&line, " and ");
    add_text(&line, second_name);
    add_text(&line, " have exchanged their secrets\n");
    write_line(&line);
}
