// The command reader: one line of standard input at the Manager, one link
// message from the parent at any other service, split into tokens.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// getline grows inputbuf for a long line and keeps the larger buffer.
static void
read_line(void)
{
    errno = 0;
    ssize_t length = getline(&inputbuf, &inputbufSize, stdin);
    if (length == -1)
        fatal("error reading input from stdin");
    if (length > 0 && inputbuf[length - 1] == '\n')
        inputbuf[length - 1] = '\0';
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
