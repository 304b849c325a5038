/* What the experiments do first: run on one CPU, as the tree's services
 * do, and start each round with a new FIFO. */
#ifndef KERNEL_ONE_CPU_H
#define KERNEL_ONE_CPU_H

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

static inline void
run_on_one_cpu(void)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
}

static inline void
new_fifo(const char *path)
{
    unlink(path);
    mkfifo(path, 0600);
}

#endif
