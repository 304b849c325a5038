/*
 * The limit that the benchmark measures service against: the least that a
 * tree of processes can do for the same work, with the same system calls.
 * Each process prints one line per message, forwards the message to one
 * child and replies with one or two bytes; spawning (with fork, as a
 * program that forks for each child does), the exit order and the
 * two-FIFO swap with its checks, locks and watched waits are done as
 * service does them.
 * Started as
 * "./baseline root"; it starts its children as "./baseline node".
 *
 * Root commands, one per line on standard input:
 *   s    spawn a child of the root
 *   cN   spawn at the bottom of the chain below the root's child N
 *   h    walk a message down the chain below the first child and back
 *   x    swap secrets between the bottoms of the first two chains
 *   t    take the whole tree down, bottom-up, and end
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/report_words.h"

enum { IN = 3, OUT = 4, TREE_LOCK = 5, MAX_CHILDREN = 8192 };

struct child {
    pid_t pid;
    int read_fd, write_fd;
};

static struct child children[MAX_CHILDREN];
static int child_count;
static int is_root;
static uint64_t secret;
static uid_t own_uid;
static pid_t own_pid;       /* read once, as service keeps its own */
static int lock_watch = -1; /* the root's watch of the lock file */

static void
die(const char *step)
{
    perror(step);
    exit(1);
}

static void
put(int fd, const void *data, size_t len)
{
    if (write(fd, data, len) != (ssize_t)len)
        die("write");
}

static void
get(int fd, void *data, size_t len)
{
    if (read(fd, data, len) != (ssize_t)len)
        die("read");
}

static void
say(const char *what)
{
    char line[64];
    int len = snprintf(line, sizeof line, "%d" RECEIVED_WORDS "%s\n",
                       (int)own_pid, what);
    put(1, line, (size_t)len);
}

static void
spawn_child(void)
{
    int message[2], reply[2];
    if (pipe2(message, O_CLOEXEC) < 0 || pipe2(reply, O_CLOEXEC) < 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int out = fcntl(reply[1], F_DUPFD, OUT + 1);
        int in = fcntl(message[0], F_DUPFD, OUT + 1);
        close(reply[1]);
        close(message[0]);
        close(reply[0]);
        close(message[1]);
        dup2(out, OUT);
        dup2(in, IN);
        close(in);
        close(out);
        execl("./baseline", "baseline", "node", (char *)NULL);
        die("exec");
    }
    close(reply[1]);
    close(message[0]);
    unsigned char ready;
    get(reply[0], &ready, 1);
    children[child_count++] = (struct child){pid, reply[0], message[1]};
}

/* The messages down the tree, as service's words: one write each, no
 * terminator. */
static const char SPAWN_TEXT[] = "spawn k39 k40";
static const char HOP_TEXT[] = "kill nobody";
static const char KILLALL_TEXT[] = "killall";
static const char EXCHANGE_TEXT[] = "exchange k40 m40";
static const char EXCHANGE_FOUNDONE_TEXT[] = "exchange_foundone k40 m40";

static void
put_text(int fd, const char *text)
{
    put(fd, text, strlen(text));
}

static void
chain_spawn(int index)
{
    if (child_count <= index) {
        spawn_child();
        return;
    }
    unsigned char status;
    put_text(children[index].write_fd, SPAWN_TEXT);
    get(children[index].read_fd, &status, 1);
}

static void
hop(void)
{
    unsigned char status[2] = {0, 0};
    if (child_count > 0) {
        put_text(children[0].write_fd, HOP_TEXT);
        get(children[0].read_fd, status, 2);
    }
}

static unsigned char
take_down(void)
{
    unsigned char total = 0, status[2];
    static const unsigned char order[2] = {3, 0};
    for (int i = 0; i < child_count; i++) {
        put_text(children[i].write_fd, KILLALL_TEXT);
        get(children[i].read_fd, status, 2);
        total = (unsigned char)(total + status[1] + 1);
        put(children[i].write_fd, order, 2);
        if (waitpid(children[i].pid, NULL, 0) < 0)
            die("waitpid");
        close(children[i].read_fd);
        close(children[i].write_fd);
    }
    return total;
}

static void
make_fifo(const char *path)
{
    struct stat st;
    if (mkfifo(path, 0600) < 0 &&
        (errno != EEXIST || lstat(path, &st) < 0 || !S_ISFIFO(st.st_mode) ||
         st.st_uid != own_uid))
        die("mkfifo");
}

/* As service opens a FIFO: without following links, checked by fstat. */
static int
open_fifo(const char *path, int flags)
{
    struct stat st;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISFIFO(st.st_mode) ||
        st.st_uid != own_uid)
        die("open");
    return fd;
}

/* The path still names the lock file that the whole tree holds, as the
 * root checks once it holds the lock and each party before its claim. */
static void
check_lock_file(void)
{
    struct stat open_file, named;
    if (fstat(TREE_LOCK, &open_file) < 0 ||
        lstat(".service.lock", &named) < 0 || open_file.st_ino != named.st_ino)
        die("lock file");
}

/* The receiving FIFO, open for reading and writing and locked, as a
 * service claims its role before it replies. */
static int
claim(const char *path)
{
    check_lock_file();
    make_fifo(path);
    int fd = open_fifo(path, O_RDWR | O_NONBLOCK);
    struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
    if (fcntl(fd, F_SETLK, &whole) < 0)
        die("fcntl");
    return fd;
}

static void
fifo_send(const char *path)
{
    int fd = open_fifo(path, O_WRONLY);
    put(fd, &secret, sizeof secret);
    close(fd);
}

static uint64_t
fifo_receive(int fd, const char *path)
{
    uint64_t value;
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {IN, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            die("poll");
        if (fds[1].revents != 0)
            die("parent");
        ssize_t got = read(fd, &value, sizeof value);
        if (got == (ssize_t)sizeof value)
            break;
        if (got >= 0 || errno != EAGAIN)
            die("read");
    }
    say("a secret");
    close(fd);
    if (unlink(path) < 0)
        die("unlink");
    return value;
}

static void
guard(int on)
{
    struct pollfd parent = {IN, POLLIN, 0};
    if (prctl(PR_SET_PDEATHSIG, on ? SIGKILL : 0) < 0)
        die("prctl");
    if (on && poll(&parent, 1, 0) > 0)
        die("parent");
}

/* The bottom of chain 1 is the first party, that of chain 2 the second. */
static void
swap(int role, int claimed)
{
    const char *receive = role == 1 ? "s_to_f.fifo" : "f_to_s.fifo";
    const char *send = role == 1 ? "f_to_s.fifo" : "s_to_f.fifo";
    uint64_t value;
    guard(1);
    make_fifo(send);
    if (role == 1) {
        value = fifo_receive(claimed, receive);
        fifo_send(send);
    } else {
        fifo_send(send);
        value = fifo_receive(claimed, receive);
    }
    secret = value;
    guard(0);
}

/* The completion wait of service: the children's bytes as they come,
 * and the watched descriptor (the parent link, or the root's watch of
 * the lock file), whose turn means that the tree must end. */
static void
wait_done(const int *fds, int count, int watched)
{
    struct pollfd wait[3];
    unsigned char done;
    int waiting = count;
    for (int i = 0; i < count; i++)
        wait[i] = (struct pollfd){fds[i], POLLIN, 0};
    wait[count] = (struct pollfd){watched, POLLIN, 0};
    while (waiting > 0) {
        if (poll(wait, count + 1, -1) < 0)
            die("poll");
        if (wait[count].revents != 0)
            die("watched");
        for (int i = 0; i < count; i++) {
            if (wait[i].fd < 0 || wait[i].revents == 0)
                continue;
            get(wait[i].fd, &done, 1);
            wait[i].fd = -1;
            waiting--;
        }
    }
}

static void
exchange_node(char role)
{
    unsigned char found = 1, done = 0;
    if (child_count > 0) {
        put_text(children[0].write_fd,
                 role == '1' ? EXCHANGE_TEXT : EXCHANGE_FOUNDONE_TEXT);
        get(children[0].read_fd, &found, 1);
        put(OUT, &found, 1);
        wait_done(&children[0].read_fd, 1, IN);
    } else {
        int claimed = claim(role == '1' ? "s_to_f.fifo" : "f_to_s.fifo");
        put(OUT, &found, 1);
        swap(role - '0', claimed);
    }
    put(OUT, &done, 1);
}

/* A FIFO of ours left at a path goes, as the Manager removes it. */
static void
remove_leftover(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == own_uid &&
        unlink(path) < 0)
        die("unlink");
}

/* The root's wait for a child's reply during an exchange, with the lock
 * file's watch beside it, as the Manager waits. */
static void
get_watching(int fd, void *data, size_t len)
{
    struct pollfd wait[2] = {{fd, POLLIN, 0}, {lock_watch, POLLIN, 0}};
    if (poll(wait, 2, -1) < 0)
        die("poll");
    if (wait[1].revents != 0)
        die("lock file");
    get(fd, data, len);
}

/* The whole tree holds the lock file, opened by the root at start-up on
 * TREE_LOCK and watched there; the root locks it for the exchange, checks
 * that the path still names it and removes leftover FIFOs, as the Manager
 * does. */
static void
open_tree_lock(void)
{
    int fd = open(".service.lock", O_RDONLY | O_CREAT, 0600);
    if (fd < 0 || dup2(fd, TREE_LOCK) < 0)
        die("lock file");
    if (fd != TREE_LOCK)
        close(fd);
    lock_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (lock_watch < 0 ||
        inotify_add_watch(lock_watch, "/proc/self/fd/5",
                          IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0)
        die("inotify");
}

static void
exchange_root(void)
{
    unsigned char status;
    if (flock(TREE_LOCK, LOCK_EX) < 0)
        die("flock");
    check_lock_file();
    remove_leftover("s_to_f.fifo");
    remove_leftover("f_to_s.fifo");
    put_text(children[0].write_fd, EXCHANGE_TEXT);
    get_watching(children[0].read_fd, &status, 1);
    put_text(children[1].write_fd, EXCHANGE_FOUNDONE_TEXT);
    get_watching(children[1].read_fd, &status, 1);
    int parties[2] = {children[0].read_fd, children[1].read_fd};
    wait_done(parties, 2, lock_watch);
    flock(TREE_LOCK, LOCK_UN);
}

/* What the message's words ask: the words are those of service's
 * messages, of the same lengths as the benchmark's, but only their first
 * letters are read. */
static char
kind_of(const char *message)
{
    if (message[0] == 'k')
        return message[4] == 'a' ? 't' : 'h';
    if (message[0] == 'e')
        return message[8] == '_' ? '2' : '1';
    return 'c';
}

static void
node_loop(void)
{
    char message[128];
    for (;;) {
        ssize_t len = read(IN, message, sizeof message - 1);
        if (len <= 0)
            die("read");
        message[len] = '\0';
        unsigned char status[2] = {0, 0};
        char kind = kind_of(message);
        if (kind != 't')
            say(message);
        switch (kind) {
        case 'c':
            chain_spawn(0);
            status[0] = 1;
            put(OUT, status, 1);
            break;
        case 'h':
            hop();
            put(OUT, status, 2);
            break;
        case '1':
        case '2':
            exchange_node(kind);
            break;
        case 't':
            status[0] = 2;
            status[1] = take_down();
            put(OUT, status, 2);
            get(IN, status, 2);
            exit(0);
        }
    }
}

static void
root_loop(void)
{
    char line[64];
    for (;;) {
        ssize_t len = read(0, line, sizeof line - 1);
        if (len <= 0)
            exit(1);
        line[len] = '\0';
        line[strcspn(line, "\n")] = '\0';
        say(line);
        switch (line[0]) {
        case 's':
            spawn_child();
            break;
        case 'c':
            chain_spawn(line[1] - '0');
            break;
        case 'h':
            hop();
            break;
        case 'x':
            exchange_root();
            break;
        case 't':
            take_down();
            say("done");
            exit(0);
        }
        say("done");
    }
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    is_root = strcmp(argv[1], "root") == 0;
    own_uid = geteuid();
    own_pid = getpid();
    srand((unsigned)own_pid);
    secret = (uint64_t)rand();
    say("start");
    if (is_root) {
        /* Two descriptors for each child, as the Manager raises its own. */
        struct rlimit files;
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        open_tree_lock();
        root_loop();
    } else {
        unsigned char ready = 1;
        put(OUT, &ready, 1);
        node_loop();
    }
    return 0;
}
