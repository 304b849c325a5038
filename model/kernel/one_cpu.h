/* What the experiments do first: run on one CPU, as the tree's services
 * do, and start each round with a new FIFO; and how they fail. */
#ifndef KERNEL_ONE_CPU_H
#define KERNEL_ONE_CPU_H

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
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

#endif
