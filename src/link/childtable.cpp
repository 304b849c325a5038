// The child table: creating a child with its link, and letting it end.
//
// A new process shares its creator's memory and descriptor table until it
// runs the program (clone with CLONE_VM, CLONE_VFORK and CLONE_FILES), and
// then keeps only descriptors 0 to 4 and the tree's lock on 5. So a spawn
// copies no page tables and no descriptor table, and the program closes no
// inherited descriptor one by one: its cost does not grow with the
// creator's children. The creator is suspended meanwhile, so the new
// process may lend itself the creator's descriptors 3 and 4 to put its
// link there; the creator puts its own back when it resumes.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/fatal.h"
#include "link/link.h"

childnode *childlist;

// Code of a new process before it runs the program, on a stack of its own
// that the address sanitizer does not know of.
#define NEW_PROCESS_CODE __attribute__((no_sanitize("address")))

// The descriptors that the new process lends itself for its link.
enum { FIRST_LENT_FD = PARENT_IN_FD, LENT = 2 };
static_assert(FIRST_LENT_FD + LENT == TREE_LOCK_FD,
              "the lock lies right above the lent link");

// What the new process and its creator share about one spawn.
struct spawn_plan {
    const char *name;
    int message[2], reply[2];
    int saved[LENT];       // copies of the creator's 3 and 4, or -1
    int saved_flags[LENT]; // their descriptor flags; -1: they were not open
    int save_errno;        // why a copy could not be made, or 0
};

// Valgrind follows a clone only as a fork; its build of the program copies
// the descriptor table instead of sharing it.
#ifdef SERVICE_SPAWN_COPIES_TABLE
static const int SPAWN_FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
#else
static const int SPAWN_FLAGS = CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD;
#endif

// The new process runs on this stack until it runs the program. Only a
// creator touches it, and only a few pages of it.
static char new_process_stack[64 * 1024] __attribute__((aligned(16)));

[[noreturn]] NEW_PROCESS_CODE static void fatal_new_process(const char *step);
static void open_link_pipes(spawn_plan *plan);
static void save_link_descriptors(spawn_plan *plan);
NEW_PROCESS_CODE static int start_child_program(void *argument);
static void restore_link(const spawn_plan *plan);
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

    spawn_plan plan = {};
    plan.name = name;
    for (int i = 0; i < LENT; i++)
        plan.saved[i] = -1;
    open_link_pipes(&plan);
    child->read_fd = plan.reply[0];
    child->write_fd = plan.message[1];

    save_link_descriptors(&plan);
    pid_t pid =
        clone(start_child_program, new_process_stack + sizeof new_process_stack,
              SPAWN_FLAGS, &plan);
    int clone_errno = errno;
    restore_link(&plan);
    if (pid < 0) {
        errno = clone_errno;
        fatal("fork error");
    }

    close(plan.reply[1]);
    close(plan.message[0]);
    child->pid = pid;
    wait_ready_byte(child);
    append_child(child);
}

// Close-on-exec on all four ends: no other service ever holds a copy, so
// end of file tells exactly when the other side has ended.
static void
open_link_pipes(spawn_plan *plan)
{
    if (pipe2(plan->message, O_CLOEXEC) < 0)
        fatal("pipe error");
    if (pipe2(plan->reply, O_CLOEXEC) < 0)
        fatal("pipe error");
}

// The descriptor that holds what `fd` held before 3 and 4 were lent out.
NEW_PROCESS_CODE static int
source_of(const spawn_plan *plan, int fd)
{
    if (fd >= FIRST_LENT_FD && fd < FIRST_LENT_FD + LENT)
        return plan->saved[fd - FIRST_LENT_FD];
    return fd;
}

// In the creator, before the new process exists: a copy of its own 3 and
// 4, to be put back once the new process has left the table. Copies land
// above the lock, out of the way. They are made here because a table that
// grows while it is shared makes the kernel wait for a grace period,
// milliseconds; the new process reports a failure, as it would have
// failed to make them itself.
static void
save_link_descriptors(spawn_plan *plan)
{
    for (int i = 0; i < LENT; i++) {
        int fd = FIRST_LENT_FD + i;
        plan->saved_flags[i] = fcntl(fd, F_GETFD);
        if (plan->saved_flags[i] < 0 && errno != EBADF)
            fatal("dup error");
        if (plan->saved_flags[i] < 0)
            continue; // nothing there yet
        plan->saved[i] = fcntl(fd, F_DUPFD_CLOEXEC, TREE_LOCK_FD + 1);
        if (plan->saved[i] < 0) {
            plan->save_errno = errno;
            return;
        }
    }
}

// In the new process, still in its creator's table: put the new link on 3
// and 4, taking the ends that stood there from the saved copies.
NEW_PROCESS_CODE static void
lend_link_descriptors(const spawn_plan *plan)
{
    if (plan->save_errno != 0) {
        errno = plan->save_errno;
        fatal_new_process("dup error");
    }
    int reply = source_of(plan, plan->reply[1]);
    int message = source_of(plan, plan->message[0]);
    if (dup2(reply, PARENT_OUT_FD) < 0)
        fatal_new_process("dup2 error");
    if (dup2(message, PARENT_IN_FD) < 0)
        fatal_new_process("dup2 error");
}

// Leaves the creator's table with a table of its own that holds 0 to 4
// and what stands on the lock's number only: close_range copies only the
// descriptors below the range it closes when the range runs to the end.
// In a tree without a lock, whatever the creator holds there is one of
// its own descriptors, all close-on-exec, which running the program
// drops. Where close_range is missing (before Linux 5.9) or refused (a
// sandbox that denies calls it does not know), running the program copies
// the table anyway and closes the rest, all of it close-on-exec, at a
// cost that grows with the creator's descriptors. Standard streams are
// always open (see start-up), so no pipe end stands below 3 where it
// would survive.
NEW_PROCESS_CODE static void
take_own_descriptors(void)
{
    // Failure only leaves the table shared until the program runs.
    (void)close_range(TREE_LOCK_FD + 1, ~0U, CLOSE_RANGE_UNSHARE);
}

// The new process. A process that cannot set up its link ends here,
// before its ready byte, so its creator sees a failed spawn.
NEW_PROCESS_CODE static int
start_child_program(void *argument)
{
    const spawn_plan *plan = (const spawn_plan *)argument;
    lend_link_descriptors(plan);
    take_own_descriptors();
    execl("./service", "service", plan->name, (char *)nullptr);
    fatal_new_process("exec error");
}

// fatal for a new process before it runs the program: it shares its
// creator's memory state, so it must not run exit handlers or touch stdio.
// The message reads as perror's, in one write.
NEW_PROCESS_CODE static void
fatal_new_process(const char *step)
{
    // strerror may translate, and so allocate; the untranslated text is
    // what perror prints here, since the program never sets a locale.
    const char *reason = strerrordesc_np(errno);
    if (reason == nullptr)
        reason = "Unknown error";
    const char *parts[] = {step, ": ", reason, "\n"};
    iovec message[4];
    for (int i = 0; i < 4; i++)
        message[i] = {(void *)parts[i], strlen(parts[i])};
    ssize_t written = writev(STDERR_FILENO, message, 4);
    (void)written; // nothing is left to tell if it fails
    _exit(1);
}

// In the creator, once the new process has left its table: its own 3 and
// 4 go back in place, with the flags they had. dup3 gets an open
// descriptor and a number that was open a moment ago, so it should not
// fail; if it does, the creator would keep its child's pipe end where its
// own link belongs and talk to the wrong process, so it ends instead.
static void
restore_link(const spawn_plan *plan)
{
    for (int i = 0; i < LENT; i++) {
        if (plan->saved_flags[i] < 0) {
            close(FIRST_LENT_FD + i);
            continue;
        }
        if (plan->saved[i] < 0)
            continue;
        int flags = (plan->saved_flags[i] & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
        if (dup3(plan->saved[i], FIRST_LENT_FD + i, flags) < 0)
            fatal("dup error");
        close(plan->saved[i]);
    }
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
    if (waitpid(child->pid, nullptr, 0) < 0)
        fatal("waitpid error");
    close(child->read_fd);
    close(child->write_fd);
    free(child);
}
