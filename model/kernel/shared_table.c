/* A creator killed while its new process still runs in its descriptor
 * table.
 *
 * An observer holds the read end of a pipe whose only write end is held
 * by a creator (as a parent holds its child's link). The creator makes a
 * new process as a spawn does (clone with CLONE_VM, CLONE_VFORK and
 * CLONE_FILES), which waits at a gate before it leaves the shared table
 * with close_range. The observer kills the creator in its vfork wait and
 * reaps it, then looks at its pipe without waiting: end of file?  Then it
 * opens the gate and waits for end of file. The control lets the new
 * process leave the table before the gate, and the creator's end then
 * comes with its death. The model takes from this that the release of a
 * creator's pipe ends waits while a new process shares its table, and
 * that a vfork wait ends with SIGKILL.
 *
 *   shared_table ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* The creator's descriptors: the new process's gate and its word that it
 * waits there on 3 and 4, which it keeps when it leaves the table, and
 * the creator's end of the observer's pipe above them, which it drops. */
#define GATE_FD 3
#define TOLD_FD 4
#define FIRST_CLOSED 5
#define LINK_FD 10

static char stack[64 * 1024] __attribute__((aligned(16)));

struct plan {
    int gate, told, leave_first;
};

static int
new_process(void *argument)
{
    const struct plan *plan = argument;
    if (plan->leave_first &&
        close_range(FIRST_CLOSED, ~0U, CLOSE_RANGE_UNSHARE) < 0)
        _exit(2);
    char byte = 'x';
    if (write(plan->told, &byte, 1) != 1)
        _exit(2);
    if (read(plan->gate, &byte, 1) != 1)
        _exit(2);
    if (!plan->leave_first &&
        close_range(FIRST_CLOSED, ~0U, CLOSE_RANGE_UNSHARE) < 0)
        _exit(2);
    _exit(0);
}

/* The creator: its write end of the observer's pipe on LINK_FD, held and
 * never written, and a new process that waits. */
static void
creator(int link, int gate, int told, int leave_first)
{
    must(dup2(gate, 100) == 100 && dup2(told, 101) == 101 &&
             dup2(link, 102) == 102,
         "dup2");
    must(close_range(3, 99, 0) == 0, "close_range");
    must(dup2(100, GATE_FD) == GATE_FD && dup2(101, TOLD_FD) == TOLD_FD &&
             dup2(102, LINK_FD) == LINK_FD,
         "dup2");
    must(close_range(LINK_FD + 1, ~0U, 0) == 0, "close_range");
    struct plan plan = {GATE_FD, TOLD_FD, leave_first};
    must(clone(new_process, stack + sizeof stack,
               CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &plan) > 0,
         "clone");
    _exit(0);
}

static int
eof_within(int fd, int ms)
{
    struct pollfd end = {fd, POLLIN, 0};
    char byte;
    return poll(&end, 1, ms) == 1 && read(fd, &byte, 1) == 0;
}

/* One round: end of file at once after the creator's reaping, and (for
 * the first way) once the gate is open. */
static void
one_round(int leave_first, int *at_once, int *after_gate)
{
    int link[2], gate[2], told[2];
    must(pipe2(link, O_CLOEXEC) == 0 && pipe2(gate, 0) == 0 &&
             pipe2(told, 0) == 0,
         "pipe2");
    pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0)
        creator(link[1], gate[0], told[1], leave_first);
    close(link[1]);
    close(gate[0]);
    close(told[1]);
    char byte;
    must(read(told[0], &byte, 1) == 1, "read told");
    must(kill(pid, SIGKILL) == 0, "kill");
    /* the vfork wait ends with the kill: reaped while the new process
     * still waits at its gate */
    must(waitpid(pid, NULL, 0) == pid, "waitpid");
    *at_once += eof_within(link[0], 0);
    must(write(gate[1], "x", 1) == 1, "open gate");
    if (after_gate != NULL)
        *after_gate += eof_within(link[0], 5000);
    close(link[0]);
    close(gate[1]);
    close(told[0]);
    /* the new process is this one's now, as a subreaper */
    while (waitpid(-1, NULL, 0) > 0)
        ;
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]);
    run_on_one_cpu();
    must(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "prctl");
    int shared_at_once = 0, after_leaving = 0, control_at_once = 0;
    for (int r = 0; r < rounds; r++) {
        one_round(0, &shared_at_once, &after_leaving);
        one_round(1, &control_at_once, NULL);
    }
    printf("shared_table: a creator killed and reaped while its new process "
           "ran in its table: end of file of its pipe at once in %d of %d "
           "rounds, once the new process had left the table in %d; with the "
           "new process gone from the table before, at once in %d\n",
           shared_at_once, rounds, after_leaving, control_at_once);
    return 0;
}
