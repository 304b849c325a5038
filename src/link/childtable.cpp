// The child table: creating a child with its link, and letting it end.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/link.h"
#include "service/service.h"

childnode *childlist;

[[noreturn]] static void
start_child_program(const char *name, const int message[2], const int reply[2]);
static void wait_ready_byte(const childnode *child);
static void append_child(childnode *child);

// Creates the child `name` with its link and enters it at the tail of
// childlist once it has sent its ready byte.
void
spawn_child(const char *name)
{
    childnode *child = (childnode *)malloc(sizeof *child);
    if (child == nullptr)
        fatal("malloc error");
    child->next = nullptr;

    // Close-on-exec on all four ends: no other service ever holds a copy,
    // so end of file tells exactly when the other side has ended.
    int message[2], reply[2];
    errno = 0;
    if (pipe2(message, O_CLOEXEC) < 0)
        fatal("pipe error");
    errno = 0;
    if (pipe2(reply, O_CLOEXEC) < 0)
        fatal("pipe error");
    child->read_fd = reply[0];
    child->write_fd = message[1];

    errno = 0;
    pid_t pid = fork();
    if (pid < 0)
        fatal("fork error");
    if (pid == 0)
        start_child_program(name, message, reply);

    close(reply[1]);
    close(message[0]);
    child->pid = pid;
    wait_ready_byte(child);
    append_child(child);
}

// Copies a descriptor above the link's own numbers. The four pipe ends may
// themselves be 3 and 4, so each end is copied out of the way before any
// of them is put in place.
static int
copy_above_link(int fd)
{
    errno = 0;
    int copy = fcntl(fd, F_DUPFD, PARENT_OUT_FD + 1);
    if (copy < 0)
        fatal_new_process("dup error");
    return copy;
}

static void
place_descriptor(int fd, int target)
{
    errno = 0;
    if (dup2(fd, target) < 0)
        fatal_new_process("dup2 error");
}

// In the new process: put the link on 3 and 4 and run the service. A
// process that cannot set up its link ends here, before its ready byte,
// so its creator sees a failed spawn.
static void
start_child_program(const char *name, const int message[2], const int reply[2])
{
    int reply_copy = copy_above_link(reply[1]);
    int message_copy = copy_above_link(message[0]);
    close(reply[1]);
    close(message[0]);
    close(reply[0]);
    close(message[1]);
    // dup2 replaces the creator's own parent link on 3 and 4.
    place_descriptor(reply_copy, PARENT_OUT_FD);
    place_descriptor(message_copy, PARENT_IN_FD);
    close(message_copy);
    close(reply_copy);

    errno = 0;
    execl("./service", "service", name, (char *)nullptr);
    fatal_new_process("exec error");
}

static void
wait_ready_byte(const childnode *child)
{
    unsigned char ready = 0;
    errno = 0;
    if (read(child->read_fd, &ready, 1) != 1 || ready != READY_BYTE)
        fatal("read error");
}

static void
append_child(childnode *child)
{
    childnode **tail = &childlist;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = child;
}

// Orders a child that has replied KILL_SELF_DONE to exit, reaps it, and
// releases its link. The caller has already taken the record out of any
// list it still uses.
void
let_child_suicide(childnode *child)
{
    const unsigned char order[2] = {KILL_ORDER_EXIT, 0};
    send_exact(child->write_fd, order, sizeof order,
               "error telling child to suicide");
    errno = 0;
    if (waitpid(child->pid, nullptr, 0) < 0)
        fatal("waitpid error");
    close(child->read_fd);
    close(child->write_fd);
    free(child);
}
