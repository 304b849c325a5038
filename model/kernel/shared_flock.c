/* The tree's lock belongs to one open file that every service holds: is
 * its flock kept until the last of them has ended?
 *
 * A parent takes the flock of a lock file and leaves the open file to two
 * children, A and B. A is killed and reaped, so all of its end is done;
 * then a waiter with an open file of its own tries the flock without
 * blocking. Then B is killed, and the waiter's blocking flock returns.
 *
 *   shared_flock ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

static pid_t
holder(int fd)
{
    pid_t p = fork();
    if (p == 0) {
        (void)fd; /* inherited: the same open file, and its flock */
        pause();
        _exit(0);
    }
    return p;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), kept = 0, got_after_last = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        int fd = open("lock", O_RDONLY | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) < 0)
            return 3;
        pid_t a = holder(fd), b = holder(fd);
        close(fd);
        int waiter = open("lock", O_RDONLY);
        kill(a, SIGKILL);
        waitpid(a, NULL, 0);
        kept += flock(waiter, LOCK_EX | LOCK_NB) < 0;
        kill(b, SIGKILL);
        got_after_last += flock(waiter, LOCK_EX) == 0;
        waitpid(b, NULL, 0);
        close(waiter);
    }
    printf("with one of two holders ended, the flock was still held in %d "
           "of %d rounds; the waiter got it once both had ended in %d\n",
           kept, rounds, got_after_last);
    return 0;
}
