// The path of one FIFO of an exchange.
#include <cstdio>

#include "link/fatal.h"
#include "link/fifopath.h"

void
fifoname(char path[FIFO_PATH_SIZE], const char *sender, const char *receiver)
{
    int length =
        snprintf(path, FIFO_PATH_SIZE, FIFO_NAME_FORMAT, sender, receiver);
    if (length < 0 || length >= FIFO_PATH_SIZE)
        fatalx("fifo name too long");
}
