/* The order in which the end of a process lets go of what it held.
 *
 * A process holds the only flock of a lock file on descriptor LOCK_FD and
 * a FIFO on FIFO_FD, with 8 bytes in it and a lock on it, and is killed.
 * A waiter blocked in flock on the lock file gets it, then looks at the
 * FIFO: are its bytes still there, is the FIFO's lock still held?  Before
 * the kill the waiter looks at the lock too, which shows that its probe
 * sees a lock that is there.  The FIFO's lock is a record lock, as a
 * party's claim is ("record"), or, as the control, a flock ("flock"),
 * which goes only with the file's final release.  The process and the
 * waiter share one CPU, as the tree's services do.
 *
 *   release_order LOCK_FD FIFO_FD ROUNDS record|flock
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* Opens path on descriptor `at` and on no other. */
static int
open_at(const char *path, int flags, int at)
{
    int fd = open(path, flags, 0600);
    must(fd >= 0, path);
    if (fd == at)
        return fd;
    must(dup2(fd, at) == at && close(fd) == 0, "dup2");
    return at;
}

static int
lock_fifo(int fd, int record)
{
    if (!record)
        return flock(fd, LOCK_EX | LOCK_NB);
    struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    return fcntl(fd, F_SETLK, &whole);
}

/* Whether another process holds the FIFO's lock. */
static int
fifo_lock_held(int fd, int record)
{
    if (!record)
        return flock(fd, LOCK_EX | LOCK_NB) < 0;
    struct flock probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    must(fcntl(fd, F_GETLK, &probe) == 0, "F_GETLK");
    return probe.l_type != F_UNLCK;
}

int
main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    int lock_fd = atoi(argv[1]), fifo_fd = atoi(argv[2]);
    int rounds = atoi(argv[3]), record = strcmp(argv[4], "record") == 0;
    int data_left = 0, lock_left = 0, lock_seen_alive = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        new_fifo("f.fifo");
        int go[2];
        /* Above both numbers, out of their way. */
        must(pipe2(go, O_CLOEXEC) == 0 &&
                 dup3(go[0], 1020, O_CLOEXEC) == 1020 &&
                 dup3(go[1], 1021, O_CLOEXEC) == 1021,
             "pipe");
        close(go[0]);
        close(go[1]);
        pid_t p = fork();
        must(p >= 0, "fork");
        if (p == 0) {
            must(prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl");
            open_at("lock", O_RDONLY | O_CREAT, lock_fd);
            open_at("f.fifo", O_RDWR | O_NONBLOCK, fifo_fd);
            uint64_t v = 42;
            must(flock(lock_fd, LOCK_EX) == 0 && write(fifo_fd, &v, 8) == 8 &&
                     lock_fifo(fifo_fd, record) == 0,
                 "hold");
            must(write(1021, "x", 1) == 1, "write go");
            pause();
        }
        close(1021);
        char c;
        must(read(1020, &c, 1) == 1, "the holder's word");
        /* The probe's own control: it sees the lock while the holder
         * lives, so a 0 after the kill is the lock gone, not a probe
         * that sees nothing. */
        int before = open("f.fifo", O_RDWR | O_NONBLOCK);
        must(before >= 0, "open f.fifo");
        lock_seen_alive += fifo_lock_held(before, record);
        close(before);
        int l = open("lock", O_RDONLY);
        must(l >= 0 && kill(p, SIGKILL) == 0, "kill");
        /* returns once the dead one's flock is gone */
        must(flock(l, LOCK_EX) == 0, "flock");
        int fifo = open("f.fifo", O_RDWR | O_NONBLOCK);
        must(fifo >= 0, "open f.fifo");
        lock_left += fifo_lock_held(fifo, record);
        uint64_t v;
        data_left += read(fifo, &v, 8) == 8;
        close(fifo);
        close(l);
        close(1020);
        must(waitpid(p, NULL, 0) == p, "waitpid");
    }
    printf("release_order: flock on %d, FIFO on %d with %s: once the "
           "flock was free, the FIFO's bytes were there in %d of %d rounds, "
           "its lock in %d; while the holder lived, its lock was seen in "
           "%d\n",
           lock_fd, fifo_fd, record ? "a record lock" : "a flock", data_left,
           rounds, lock_left, lock_seen_alive);
    return 0;
}
