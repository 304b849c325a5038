/* The tree's lock belongs to one open file that every service holds: is
 * its flock kept until the last of them has ended?
 *
 * A parent takes the flock of a lock file and leaves the open file to two
 * children, A and B, then closes its own descriptor. A is killed and
 * reaped, so all of its end is done; a waiter with an open file of its
 * own tries the flock without blocking. Then B is killed and reaped, and
 * the waiter tries again. The control takes the shared open file away:
 * A opens the file itself and takes the flock on its own open file, as a
 * Manager's lock on a descriptor of its own would be, and B holds
 * nothing; then A's end alone frees the lock.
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

/* A child that holds what it inherited, or opens and locks the file
 * itself with own_file; it says when it holds the lock. */
static pid_t
holder(int own_file)
{
    int ready[2];
    must(pipe(ready) == 0, "pipe");
    pid_t p = fork();
    must(p >= 0, "fork");
    if (p == 0) {
        if (own_file) {
            int fd = open("lock", O_RDONLY);
            must(fd >= 0 && flock(fd, LOCK_EX) == 0, "lock");
        }
        must(write(ready[1], "x", 1) == 1, "write ready");
        pause();
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) != 1)
        exit(3);
    close(ready[0]);
    close(ready[1]);
    return p;
}

static void
end(pid_t p)
{
    must(kill(p, SIGKILL) == 0 && waitpid(p, NULL, 0) == p, "end");
}

/* Counts the rounds in which the waiter found the lock held with A
 * ended, and free once both had ended. */
static void
run(int rounds, int shared, int *held_after_a, int *free_after_both)
{
    for (int r = 0; r < rounds; r++) {
        pid_t a, b;
        if (shared) {
            int fd = open("lock", O_RDONLY | O_CREAT, 0600);
            must(fd >= 0 && flock(fd, LOCK_EX) == 0, "lock");
            a = holder(0);
            b = holder(0);
            close(fd);
        } else {
            a = holder(1);
            b = holder(0);
        }
        int waiter = open("lock", O_RDONLY);
        must(waiter >= 0, "open lock");
        end(a);
        *held_after_a += flock(waiter, LOCK_EX | LOCK_NB) < 0;
        end(b);
        *free_after_both += flock(waiter, LOCK_EX | LOCK_NB) == 0;
        close(waiter);
    }
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]);
    int held = 0, freed = 0, own_held = 0, own_freed = 0;
    run_on_one_cpu();
    int made = open("lock", O_RDONLY | O_CREAT, 0600);
    must(made >= 0, "open lock");
    close(made);
    run(rounds, 1, &held, &freed);
    run(rounds, 0, &own_held, &own_freed);
    printf("shared_flock: with one of two holders of the open file ended, the "
           "flock was still held in %d of %d rounds, and free once both had "
           "ended in %d; locked on the first holder's own open file "
           "(control), still held in %d of %d, and free in %d\n",
           held, rounds, freed, own_held, rounds, own_freed);
    return 0;
}
