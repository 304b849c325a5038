/* The order in which the end of a process lets go of what it held.
 *
 * A process holds the only flock of a lock file on descriptor LOCK_FD and
 * a FIFO on FIFO_FD, with 8 bytes in it and a record lock on it, and is
 * killed.  A waiter blocked in flock on the lock file gets it, then looks
 * at the FIFO: are its bytes still there, is the record lock still held?
 * The process and the waiter share one CPU, as the tree's services do.
 *
 *   release_order LOCK_FD FIFO_FD ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

static void
place(int fd, int at)
{
    if (fd != at && (dup2(fd, at) != at || close(fd) != 0))
        exit(2);
}

int
main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int lock_fd = atoi(argv[1]), fifo_fd = atoi(argv[2]);
    int rounds = atoi(argv[3]), data_left = 0, lock_left = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        new_fifo("f.fifo");
        int go[2];
        if (pipe2(go, O_CLOEXEC) < 0)
            return 2;
        pid_t p = fork();
        if (p == 0) {
            place(fcntl(open("lock", O_RDONLY | O_CREAT, 0600), F_DUPFD, 100),
                  lock_fd);
            place(fcntl(open("f.fifo", O_RDWR | O_NONBLOCK), F_DUPFD, 100),
                  fifo_fd);
            uint64_t v = 42;
            struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
            if (flock(lock_fd, LOCK_EX) < 0 || write(fifo_fd, &v, 8) != 8 ||
                fcntl(fifo_fd, F_SETLK, &whole) < 0)
                exit(3);
            write(go[1], "x", 1);
            pause();
        }
        char c;
        if (read(go[0], &c, 1) != 1)
            return 3;
        int l = open("lock", O_RDONLY);
        kill(p, SIGKILL);
        flock(l, LOCK_EX); /* returns once the dead one's flock is gone */
        int fifo = open("f.fifo", O_RDWR | O_NONBLOCK);
        struct flock probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
        fcntl(fifo, F_GETLK, &probe);
        lock_left += probe.l_type != F_UNLCK;
        uint64_t v;
        data_left += read(fifo, &v, 8) == 8;
        close(fifo);
        close(l);
        close(go[0]);
        close(go[1]);
        waitpid(p, NULL, 0);
    }
    printf("flock on %d, FIFO on %d: once the flock was free, the FIFO's "
           "bytes were there in %d of %d rounds, its record lock in %d\n",
           lock_fd, fifo_fd, data_left, rounds, lock_left);
    return 0;
}
