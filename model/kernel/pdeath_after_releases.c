/* A process P ends holding the last flock of a file, a FIFO with data
 * and the write end of a pipe to its own parent.  Its child C has asked
 * for a parent-death signal.  When the signal comes, are all of P's final
 * releases done: the flock free, the FIFO's data gone, the pipe at end of
 * file?  argv[1]: rounds. */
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

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]), early = 0;
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++) {
        new_fifo("f.fifo");
        int up[2], go[2], verdict[2];
        pipe(up);
        pipe(go);
        pipe(verdict);
        pid_t p = fork();
        if (p == 0) {
            close(up[0]);
            int l = open("lock", O_RDONLY | O_CREAT, 0600);
            flock(l, LOCK_EX);
            int fifo = open("f.fifo", O_RDWR | O_NONBLOCK);
            uint64_t v = 42;
            write(fifo, &v, 8);
            pid_t c = fork();
            if (c == 0) {
                signal(SIGUSR1, on_signal);
                prctl(PR_SET_PDEATHSIG, SIGUSR1);
                close(l);
                close(fifo);
                close(up[1]);
                write(go[1], "x", 1);
                while (!fired)
                    pause();
                int mine = open("lock", O_RDONLY);
                int lock_free = flock(mine, LOCK_EX | LOCK_NB) == 0;
                int f = open("f.fifo", O_RDONLY | O_NONBLOCK);
                uint64_t got;
                int data_gone = read(f, &got, 8) != 8;
                struct pollfd eof = {up[0], POLLIN, 0};
                int pipe_ended =
                    poll(&eof, 1, 0) == 1 && read(up[0], &got, 1) == 0;
                char ok = lock_free && data_gone && pipe_ended ? 'y' : 'n';
                write(verdict[1], &ok, 1);
                _exit(0);
            }
            pause();
        }
        close(up[1]);
        char c;
        read(go[0], &c, 1);
        kill(p, SIGKILL);
        waitpid(p, NULL, 0);
        read(verdict[0], &c, 1);
        if (c != 'y')
            early++;
        close(up[0]);
        close(go[0]);
        close(go[1]);
        close(verdict[0]);
        close(verdict[1]);
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
    }
    printf("parent-death signal before the parent's releases were done: %d of "
           "%d\n",
           early, rounds);
    return 0;
}
