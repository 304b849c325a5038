/* A process P ends holding the last flock of a file, a FIFO with data
 * and the write end of a pipe to its own parent.  Its child C waits for
 * P's end.  When C looks, are all of P's final releases done: the flock
 * free, the FIFO's data gone, the pipe at end of file?
 *
 * C looks when its parent-death signal comes; the control looks as soon
 * as it is told that P has been killed, without waiting for the signal,
 * and shows that the releases take time that the signal waits out.
 *
 *   pdeath_after_releases ROUNDS */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

static volatile sig_atomic_t fired;
static void
on_signal(int s)
{
    (void)s;
    fired = 1;
}

/* In C: whether every release of its ended parent is done. up is the
 * read end of the pipe whose write end P held. */
static char
releases_done(int up)
{
    int mine = open("lock", O_RDONLY);
    must(mine >= 0, "open lock");
    int lock_free = flock(mine, LOCK_EX | LOCK_NB) == 0;
    close(mine);
    int f = open("f.fifo", O_RDONLY | O_NONBLOCK);
    must(f >= 0, "open f.fifo");
    uint64_t got;
    int data_gone = read(f, &got, 8) != 8;
    close(f);
    struct pollfd eof = {up, POLLIN, 0};
    int pipe_ended = poll(&eof, 1, 0) == 1 && read(up, &got, 1) == 0;
    return lock_free && data_gone && pipe_ended ? 'y' : 'n';
}

/* One round: 1 when C found a release not yet done. */
static int
round_finds_early(int on_signal_only)
{
    new_fifo("f.fifo");
    int up[2], go[2], now[2], verdict[2];
    must(pipe(up) == 0 && pipe(go) == 0 && pipe(now) == 0 && pipe(verdict) == 0,
         "pipe");
    pid_t p = fork();
    must(p >= 0, "fork");
    if (p == 0) {
        int l = open("lock", O_RDONLY | O_CREAT, 0600);
        must(l >= 0 && flock(l, LOCK_EX) == 0, "lock");
        int fifo = open("f.fifo", O_RDWR | O_NONBLOCK);
        uint64_t v = 42;
        must(fifo >= 0 && write(fifo, &v, 8) == 8, "fill f.fifo");
        pid_t c = fork();
        must(c >= 0, "fork");
        if (c == 0) {
            must(signal(SIGUSR1, on_signal) != SIG_ERR, "signal");
            if (on_signal_only)
                must(prctl(PR_SET_PDEATHSIG, SIGUSR1) == 0, "prctl");
            close(l);
            close(fifo);
            close(up[1]); /* only P holds the write end now */
            must(write(go[1], "x", 1) == 1, "write go");
            char byte;
            if (on_signal_only) {
                while (!fired)
                    pause();
            } else if (read(now[0], &byte, 1) != 1) {
                _exit(3);
            }
            char ok = releases_done(up[0]);
            must(write(verdict[1], &ok, 1) == 1, "write verdict");
            _exit(0);
        }
        close(up[0]);
        pause();
    }
    close(up[1]);
    char c;
    if (read(go[0], &c, 1) != 1)
        exit(3);
    must(kill(p, SIGKILL) == 0, "kill");
    if (!on_signal_only)
        must(write(now[1], "x", 1) == 1, "write now");
    must(waitpid(p, NULL, 0) == p, "waitpid");
    if (read(verdict[0], &c, 1) != 1)
        exit(3);
    int ends[] = {up[0], go[0], go[1], now[0], now[1], verdict[0], verdict[1]};
    for (size_t i = 0; i < sizeof ends / sizeof ends[0]; i++)
        close(ends[i]);
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    return c != 'y';
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), early = 0, control = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        early += round_finds_early(1);
        control += round_finds_early(0);
    }
    printf("pdeath_after_releases: a release of the ended parent not yet done "
           "when the parent-death signal came: %d of %d rounds; looking at "
           "once instead (control): %d of %d\n",
           early, rounds, control, rounds);
    return 0;
}
