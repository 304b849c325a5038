/* What a creator reads when its new process ends before its ready byte.
 *
 * The creator makes the reply pipe and a new process as a spawn does
 * (clone with CLONE_VM, CLONE_VFORK and CLONE_FILES; the new process puts
 * the pipe's write end on REPLY_FD and leaves the shared table with
 * close_range), which ends before it writes: before it runs the program
 * (_exit, as a failed set-up does) or after (the program it runs kills
 * itself). Once waitpid has returned it, the creator, which has closed
 * its own copies of the write end, looks at the read end without waiting:
 * end of file?  That is the end of file that a spawn's wait for the ready
 * byte relies on, and it shows that waitpid returns only after the ended
 * process's pipe ends are released.  The control keeps the creator's copy
 * of the write end open, and then no end of file can come.
 *
 *   ready_eof ROUNDS         (ready_eof --die is the program it runs)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

#define REPLY_FD 20

static char stack[64 * 1024] __attribute__((aligned(16)));
static const char *self;

struct plan {
    int reply_write;
    int run_program;
};

static int
new_process(void *argument)
{
    const struct plan *plan = argument;
    if (dup2(plan->reply_write, REPLY_FD) < 0 ||
        close_range(REPLY_FD + 1, ~0U, CLOSE_RANGE_UNSHARE) < 0)
        _exit(2);
    if (!plan->run_program)
        _exit(1);
    execl(self, self, "--die", (char *)NULL);
    _exit(2);
}

/* One round: whether the creator saw end of file at once. */
static int
round_sees_eof(int run_program, int keep_copy)
{
    int reply[2];
    must(pipe2(reply, O_CLOEXEC) == 0, "pipe2");
    struct plan plan = {reply[1], run_program};
    pid_t pid = clone(new_process, stack + sizeof stack,
                      CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &plan);
    must(pid > 0, "clone");
    /* The new process has left the table: the copy it made on REPLY_FD
     * stays in the creator's. */
    close(REPLY_FD);
    if (!keep_copy)
        close(reply[1]);
    int status;
    must(waitpid(pid, &status, 0) == pid, "waitpid");
    struct pollfd end = {reply[0], POLLIN, 0};
    char byte;
    int eof = poll(&end, 1, 0) == 1 && read(reply[0], &byte, 1) == 0;
    close(reply[0]);
    if (keep_copy)
        close(reply[1]);
    return eof;
}

int
main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--die") == 0) {
        kill(getpid(), SIGKILL);
        return 2;
    }
    if (argc != 2)
        return 2;
    self = "/proc/self/exe";
    int rounds = atoi(argv[1]);
    run_on_one_cpu();
    int before_exec = 0, after_exec = 0, kept = 0;
    for (int r = 0; r < rounds; r++) {
        before_exec += round_sees_eof(0, 0);
        after_exec += round_sees_eof(1, 0);
        kept += round_sees_eof(r % 2, 1);
    }
    printf("ready_eof: a new process that ended before its ready byte, "
           "before its exec or after it: once waitpid had returned it, "
           "end of file at once in %d and %d of %d rounds; with the "
           "creator's copy of the write end kept, in %d\n",
           before_exec, after_exec, rounds, kept);
    return 0;
}
