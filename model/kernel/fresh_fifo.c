/* What the Manager's removal of a leftover FIFO relies on: once the path
 * is unlinked and made anew, the bytes in the old FIFO, still held by a
 * process that is ending, cannot be read at the path.
 *
 * A process holds a FIFO with 8 bytes in it and is killed. At once, before
 * its end is done, the observer removes the path, makes a new FIFO there,
 * opens it and reads. The control opens the old path instead, as a party
 * did before the removal.
 *
 *   fresh_fifo ROUNDS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* Whether a reader at the path finds the dying process's bytes. */
static int
bytes_reach_the_path(int remove_first)
{
    new_fifo("f.fifo");
    int go[2];
    if (pipe2(go, O_CLOEXEC) < 0)
        exit(2);
    pid_t p = fork();
    if (p == 0) {
        int fd = open("f.fifo", O_RDWR | O_NONBLOCK);
        uint64_t v = 42;
        if (fd < 0 || write(fd, &v, 8) != 8)
            _exit(3);
        write(go[1], "x", 1);
        pause();
    }
    char c;
    if (read(go[0], &c, 1) != 1)
        exit(3);
    kill(p, SIGKILL);
    if (remove_first && (unlink("f.fifo") < 0 || mkfifo("f.fifo", 0600) < 0))
        exit(4);
    int fd = open("f.fifo", O_RDWR | O_NONBLOCK);
    uint64_t v;
    int found = read(fd, &v, 8) == 8;
    close(fd);
    close(go[0]);
    close(go[1]);
    waitpid(p, NULL, 0);
    return found;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), fresh = 0, old = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        fresh += bytes_reach_the_path(1);
        old += bytes_reach_the_path(0);
    }
    printf("fresh_fifo: a reader at the path found the dying process's bytes "
           "in %d of %d "
           "rounds after the path was made anew, and in %d of %d at the old "
           "FIFO\n",
           fresh, rounds, old, rounds);
    return 0;
}
