/* What the Manager's removal of leftover FIFOs is for: the bytes in a
 * FIFO outlive the kill of the process that holds it, until the final
 * release of its end, so a party that opened the path of a dying tree's
 * FIFO could read them.
 *
 * A process holds a FIFO with 8 bytes in it and is killed. At once, the
 * observer opens the path and reads. The control waits until the holder
 * has been reaped first, when its end and the FIFO's last descriptor are
 * gone: the bytes with them.
 *
 *   fresh_fifo ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* Whether a reader at the path finds the killed process's bytes. */
static int
bytes_outlive_the_kill(int after_reaping)
{
    new_fifo("f.fifo");
    pid_t p = hold_fifo("f.fifo", 1);
    must(kill(p, SIGKILL) == 0, "kill");
    if (after_reaping)
        must(waitpid(p, NULL, 0) == p, "waitpid");
    int fd = open("f.fifo", O_RDWR | O_NONBLOCK);
    must(fd >= 0, "open f.fifo");
    uint64_t v;
    int found = read(fd, &v, 8) == 8;
    close(fd);
    if (!after_reaping)
        must(waitpid(p, NULL, 0) == p, "waitpid");
    return found;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), at_once = 0, reaped = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        at_once += bytes_outlive_the_kill(0);
        reaped += bytes_outlive_the_kill(1);
    }
    printf("fresh_fifo: a reader at the path found the killed process's bytes "
           "in %d of %d rounds right after the kill, and in %d of %d once the "
           "process had been reaped (control)\n",
           at_once, rounds, reaped, rounds);
    return 0;
}
