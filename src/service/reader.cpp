// The command reader: one line of standard input at the Manager, one link
// message from the parent at any other service, split into tokens.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "link/fatal.h"
#include "service/reader.h"
#include "service/service.h"

static void read_line(void);
static void read_message(int fd);

// Reads the next command from source (0: standard input, else a link
// descriptor) and leaves its tokens in input_argv. Returns the token count;
// at the end of the source the process ends.
int
readInput(int source)
{
    if (source == 0)
        read_line();
    else
        read_message(source);
    return split_command(inputbuf, input_argv);
}

// The Manager's standard input, read ahead in blocks: the bytes after
// the line taken wait here for the next one.
static char ahead[4096];
static size_t ahead_start, ahead_end;

// Standard input may have been left non-blocking by the starter, and its
// open file is the starter's too, so its flags stay as they are: the
// Manager waits for input instead. Returns false at the end of input.
static bool
read_ahead(void)
{
    for (;;) {
        errno = 0;
        ssize_t got = read(STDIN_FILENO, ahead, sizeof ahead);
        if (got > 0) {
            ahead_start = 0;
            ahead_end = (size_t)got;
            return true;
        }
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            fatal("error reading input from stdin");
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, -1) < 0 && errno != EINTR)
            fatal("error reading input from stdin");
    }
}

// Keeps room for one more byte and the terminator, growing inputbuf for
// a long line; the larger buffer stays for the lines after it.
static void
make_room(size_t length)
{
    if (length + 2 <= inputbufSize)
        return;
    size_t size = inputbufSize * 2;
    char *grown = (char *)realloc(inputbuf, size);
    if (grown == nullptr)
        fatal("error reading input from stdin");
    inputbuf = grown;
    inputbufSize = size;
}

// One line, without its newline, as getline would take it: the last line
// of the input may lack the newline; an input that has ended with no line
// ends the Manager ("Success").
static void
read_line(void)
{
    size_t length = 0;
    for (;;) {
        if (ahead_start == ahead_end && !read_ahead()) {
            if (length > 0)
                break;
            errno = 0;
            fatal("error reading input from stdin");
        }
        char c = ahead[ahead_start++];
        if (c == '\n')
            break;
        make_room(length);
        inputbuf[length++] = c;
    }
    inputbuf[length] = '\0';
}

// One read is one whole message: a parent writes each message with one
// write and sends the next only after the reply. A read that fills the
// whole buffer leaves no room for the terminator, so the message is
// longer than any the protocol sends.
static void
read_message(int fd)
{
    errno = 0;
    ssize_t length = read(fd, inputbuf, inputbufSize);
    if (length <= 0)
        fatal("error reading from pipe");
    if ((size_t)length >= inputbufSize)
        fatalx("link message too long");
    inputbuf[length] = '\0';
}

// Only the space separates tokens; text after the third token is ignored.
int
split_command(char *text, char *tokens[MAX_TOKENS])
{
    int count = 0;
    for (char *token = strtok(text, " ");
         token != nullptr && count < MAX_TOKENS; token = strtok(nullptr, " "))
        tokens[count++] = token;
    return count;
}
