/* What the experiments share: they run on one CPU, as the tree's
 * services do, start each round with a new FIFO, fail alike, and kill a
 * process that holds a FIFO. */
#ifndef KERNEL_ONE_CPU_H
#define KERNEL_ONE_CPU_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* A call of the set-up that fails ends the experiment with status 2 and
 * perror's message: a figure from a round that was not set up as
 * described would mean nothing. The calls whose result is the
 * measurement are not checked here. */
static inline void
must(int ok, const char *what)
{
    if (!ok) {
        perror(what);
        exit(2);
    }
}

static inline void
run_on_one_cpu(void)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    must(sched_setaffinity(0, sizeof one, &one) == 0, "sched_setaffinity");
}

static inline void
new_fifo(const char *path)
{
    must(unlink(path) == 0 || errno == ENOENT, "unlink");
    must(mkfifo(path, 0600) == 0, "mkfifo");
}

/* A process that holds path open for reading and writing, as a claim
 * does, with 8 bytes in it where fill says so, until it is killed (or the
 * experiment ends, which a failed set-up may do first). Returns its pid
 * once it holds the FIFO. */
static inline pid_t
hold_fifo(const char *path, int fill)
{
    int go[2];
    must(pipe2(go, O_CLOEXEC) == 0, "pipe");
    pid_t p = fork();
    must(p >= 0, "fork");
    if (p == 0) {
        must(prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl");
        int fd = open(path, O_RDWR | O_NONBLOCK);
        uint64_t v = 42;
        must(fd >= 0 && (!fill || write(fd, &v, 8) == 8), "hold the FIFO");
        must(write(go[1], "x", 1) == 1, "write go");
        for (;;)
            pause();
    }
    close(go[1]);
    char c;
    must(read(go[0], &c, 1) == 1, "the holder's word");
    close(go[0]);
    return p;
}

#endif
