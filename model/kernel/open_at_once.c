/* What a party's open of its peer's FIFO without waiting finds, while the
 * process that held the FIFO's reading end is dying: the open takes the
 * FIFO for as long as that end is not yet finally released, as a blocking
 * open would, and finds no reader (ENXIO) only once it is.
 *
 * A process holds a FIFO open for reading and writing, as a claim does,
 * and is killed. At once, the observer opens the path with O_WRONLY |
 * O_NONBLOCK. The control opens only once the holder has been reaped, when
 * its end is gone.
 *
 *   open_at_once ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* Whether the open without waiting takes the FIFO. */
static int
opens_at_once(int after_reaping)
{
    new_fifo("f.fifo");
    pid_t p = hold_fifo("f.fifo", 0);
    must(kill(p, SIGKILL) == 0, "kill");
    if (after_reaping)
        must(waitpid(p, NULL, 0) == p, "waitpid");
    int fd = open("f.fifo", O_WRONLY | O_NONBLOCK);
    int opened = fd >= 0;
    if (fd < 0)
        must(errno == ENXIO, "open f.fifo to write");
    else
        close(fd);
    if (!after_reaping)
        must(waitpid(p, NULL, 0) == p, "waitpid");
    return opened;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), at_once = 0, reaped = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        at_once += opens_at_once(0);
        reaped += opens_at_once(1);
    }
    printf("open_at_once: an open without waiting took the FIFO of a killed "
           "reader in %d of %d rounds right after the kill, and in %d of %d "
           "once the reader had been reaped (control)\n",
           at_once, rounds, reaped, rounds);
    return 0;
}
