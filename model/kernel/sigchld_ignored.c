/* What waitpid returns when a starter left SIGCHLD ignored.
 *
 * The program sets SIGCHLD to be ignored and runs itself again, so that
 * the disposition comes through exec as a service's would from its
 * starter. Then it makes children that end once told to, and waits for
 * each with waitpid: what does it return, and has the child ended by
 * then (the end of file of a pipe that the child held)?  The control
 * does the same with SIGCHLD at its default. That is why every service
 * resets SIGCHLD at its start: the model's waitpid of a killed child
 * returns it, and without the reset it fails.
 *
 *   sigchld_ignored ROUNDS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"

/* One round: 1 if waitpid returned the child, 0 if it failed with
 * ECHILD; *ended, whether the child had ended when it returned. */
static int
one_round(int *ended)
{
    int go[2], held[2];
    must(pipe(go) == 0 && pipe(held) == 0, "pipe");
    pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        close(go[1]);
        close(held[0]);
        char byte;
        _exit(read(go[0], &byte, 1) == 1 ? 0 : 2);
    }
    close(go[0]);
    close(held[1]);
    must(write(go[1], "x", 1) == 1, "write");
    pid_t got = waitpid(pid, NULL, 0);
    must(got == pid || (got < 0 && errno == ECHILD), "waitpid");
    struct pollfd end = {held[0], POLLIN, 0};
    char byte;
    *ended += poll(&end, 1, 0) == 1 && read(held[0], &byte, 1) == 0;
    close(go[1]);
    close(held[0]);
    return got == pid;
}

/* The rounds, in a program that the disposition came to through exec. */
static void
measure(int rounds, int *returned, int *ended)
{
    run_on_one_cpu();
    for (int r = 0; r < rounds; r++)
        *returned += one_round(ended);
}

int
main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--after-exec") == 0) {
        int returned = 0, ended = 0, rounds = atoi(argv[2]);
        measure(rounds, &returned, &ended);
        printf("%d %d\n", returned, ended);
        return 0;
    }
    if (argc != 2)
        return 2;
    int rounds = atoi(argv[1]);
    int figures[2][2];
    for (int ignored = 1; ignored >= 0; ignored--) {
        int out[2];
        must(pipe(out) == 0, "pipe");
        pid_t pid = fork();
        must(pid >= 0, "fork");
        if (pid == 0) {
            must(signal(SIGCHLD, ignored ? SIG_IGN : SIG_DFL) != SIG_ERR,
                 "signal");
            must(dup2(out[1], 1) == 1, "dup2");
            execl("/proc/self/exe", argv[0], "--after-exec", argv[1],
                  (char *)NULL);
            _exit(2);
        }
        close(out[1]);
        FILE *from = fdopen(out[0], "r");
        must(from != NULL && fscanf(from, "%d %d", &figures[ignored][0],
                                    &figures[ignored][1]) == 2,
             "the figures of the run after exec");
        fclose(from);
        must(waitpid(pid, NULL, 0) == pid, "waitpid");
    }
    printf("sigchld_ignored: with SIGCHLD ignored before exec, waitpid "
           "returned the child in %d of %d rounds (ECHILD in the others), "
           "the child had ended by then in %d; at its default, returned in "
           "%d, ended in %d\n",
           figures[1][0], rounds, figures[1][1], figures[0][0], figures[0][1]);
    return 0;
}
