/* Why a service holds a descriptor on each FIFO it made until the
 * exchange is over: the file system may give a freed inode's number to
 * the next file made, so a FIFO made at the same path after the first was
 * removed can carry the same device and inode; one held open is never
 * freed, so no other file gets its number meanwhile.
 *
 * A FIFO is made and opened, removed (as its reader removes it), and a
 * new one is made at the path, as another process could make it. With
 * the first still held, the two numbers never agree; the control closes
 * the first before the new one is made.
 *
 *   held_inode ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "one_cpu.h"

/* Whether the new FIFO at the path has the first one's number. */
static int
same_number(int held)
{
    new_fifo("f.fifo");
    int fd = open("f.fifo", O_RDWR | O_NONBLOCK);
    struct stat first, second;
    must(fd >= 0 && fstat(fd, &first) == 0, "open f.fifo");
    must(unlink("f.fifo") == 0, "unlink");
    if (!held)
        close(fd);
    must(mkfifo("f.fifo", 0600) == 0 && lstat("f.fifo", &second) == 0,
         "mkfifo");
    if (held)
        close(fd);
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), held = 0, closed = 0;
    for (int r = 0; r < rounds; r++) {
        held += same_number(1);
        closed += same_number(0);
    }
    printf("held_inode: a new FIFO at the path had the removed one's device "
           "and inode in %d of %d rounds while that one was held open, and "
           "in %d of %d once it was closed (control)\n",
           held, rounds, closed, rounds);
    return 0;
}
