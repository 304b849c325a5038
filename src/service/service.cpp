// The process-wide state of a service, and its start-up: everything up
// to its command loop, which the commands know nothing of.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/fatal.h"
#include "link/link.h"
#include "link/treelock.h"
#include "service/grammar.h"
#include "service/report.h"
#include "service/service.h"

char service_name[SERVICE_NAME_SIZE];
uint64_t secret;
char *inputbuf;
size_t inputbufSize = BUF_SIZE;
char *input_argv[MAX_TOKENS];
char buf[BUF_SIZE];

// A child's buffer never grows, so it needs no heap: a process that never
// calls malloc starts and ends faster, and every spawn and kill pays that.
static char child_inputbuf[BUF_SIZE];

static const char USAGE[] = "Usage: ./service [service_name]\n";

static void open_missing_standard_streams(void);
static void reset_inherited_signals(void);
static void refuse_directory_open_to_all(void);
static void send_ready_byte(void);
static void raise_open_files_limit(void);
static void pin_to_one_cpu(void);

// Returns false when the service is not to run its command loop: the
// usage text, whose status is 0.
bool
start_service(int argc, char **argv)
{
    int pid = getpid();
    open_missing_standard_streams();
    reset_inherited_signals();
    if (argc != 2) {
        fputs(USAGE, stderr);
        return false;
    }
    if (!valid_service_name(argv[1]))
        fatalx("invalid service name");
    strncpy(service_name, argv[1], sizeof service_name - 1);
    if (is_manager()) {
        refuse_directory_open_to_all();
        // The lock file and the FIFOs are 0600 whatever the starter's
        // umask: a tighter one would leave a lock file or a FIFO that even
        // its owner may not open, and the lock file stays for every later
        // tree. Every service inherits the mask through fork and exec.
        umask(077);
    }

    srand(pid);
    secret = (uint64_t)rand();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    print_banner(pid);

    if (is_manager()) {
        // The reader grows the Manager's buffer for a long line.
        inputbuf = (char *)malloc(inputbufSize);
        if (inputbuf == nullptr)
            fatal("malloc error");
        raise_open_files_limit();
        open_tree_lock();
        pin_to_one_cpu();
    } else {
        inputbuf = child_inputbuf;
        send_ready_byte();
    }
    return true;
}

// A descriptor 0, 1 or 2 left closed would be taken by the first pipe, and
// messages for standard error would go down a link as commands. Done
// before anything else opens a descriptor.
static void
open_missing_standard_streams(void)
{
    for (int fd = 0; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as those below it are open.
        if (open("/dev/null", O_RDWR) < 0)
            fatal("error opening /dev/null");
    }
}

// The tree behaves alike whatever its starter left: a parent that ignores
// SIGCHLD would have the kernel reap every child by itself, and the
// reaping of a killed service would fail; one that ignores or blocks
// SIGPIPE would turn the silent end of a service that writes to a
// vanished child into a failed write, and a tree whose reader of standard
// output has gone would run on. A blocked mask survives exec as an
// ignored signal does. The three calls fail only for a signal number or
// a mask that is not valid, which these are not, so their results are
// not tested (the fault sweep fails them anyway, and the tree still ends
// in order).
static void
reset_inherited_signals(void)
{
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Every service runs ./service from the working directory and meets its
// peer at FIFOs there: whoever may replace files in it could run their
// own program as this user, or take an exchange's FIFOs away midway. A
// sticky directory lets each user remove only their own files.
static void
refuse_directory_open_to_all(void)
{
    struct stat status;
    if (stat(".", &status) < 0)
        fatal("error checking working directory");
    if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0)
        fatalx("working directory writable by others");
}

// At an orderly end: the Manager's buffer came from the heap.
void
release_input_buffer(void)
{
    if (inputbuf != child_inputbuf)
        free(inputbuf);
    inputbuf = nullptr;
}

bool
is_manager(void)
{
    return strcmp(service_name, MANAGER_NAME) == 0;
}

// The banner line has been printed, so the creator's next output comes
// after it.
static void
send_ready_byte(void)
{
    unsigned char ready = READY_BYTE;
    send_exact(PARENT_OUT_FD, &ready, 1, "write error");
}

// A service holds two descriptors per child. The Manager raises its soft
// limit as far as it may go, and every service inherits the limit.
static void
raise_open_files_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // Refused, the tree runs with the limit it was given, and a spawn
        // that finds no descriptor says so.
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The search of every command goes one service at a time, as a strict
// request and reply, and the two parties of an exchange mostly hand each
// other the turn, so the tree loses little on one CPU; and a service
// woken on the CPU that its waker leaves costs a fraction of one woken on
// another (docs/development.md's Performance section has the figures). The
// Manager stays on the CPU it runs on, within the set it was given, and
// every service inherits that; SERVICE_PIN=0 keeps the set as it was.
// Nothing fails if it cannot: the tree then runs where it may.
static void
pin_to_one_cpu(void)
{
    const char *pin = getenv("SERVICE_PIN");
    if (pin != nullptr && strcmp(pin, "0") == 0)
        return;
    cpu_set_t allowed;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE ||
        sched_getaffinity(0, sizeof allowed, &allowed) < 0 ||
        !CPU_ISSET(cpu, &allowed))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}
