// Start-up of a service and its command loop.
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

#include "commands/commands.h"
#include "link/fatal.h"
#include "link/link.h"
#include "link/treelock.h"
#include "service/grammar.h"
#include "service/reader.h"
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

[[noreturn]] static void command_loop(void);
static void check_argc(int argc, int min_tokens);
static void open_missing_standard_streams(void);
static void reset_inherited_signals(void);
static void refuse_directory_open_to_all(void);
static void send_ready_byte(void);
static void raise_open_files_limit(void);
static void pin_to_one_cpu(void);

int
service_main(int argc, char **argv)
{
    int pid = getpid();
    open_missing_standard_streams();
    reset_inherited_signals();
    if (argc != 2) {
        fputs(USAGE, stderr);
        return 0;
    }
    if (!valid_service_name(argv[1]))
        fatalx("invalid service name");
    strncpy(service_name, argv[1], sizeof service_name - 1);
    if (is_manager())
        refuse_directory_open_to_all();

    srand(pid);
    secret = (uint64_t)rand();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    print_banner(pid);

    if (is_manager()) {
        // getline grows the Manager's buffer for a long line.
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
    command_loop();
    /* NOTREACHED */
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
// ignored signal does.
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

static void
check_argc(int argc, int min_tokens)
{
    if (argc < min_tokens)
        fatalx("received command arguments are insufficient");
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
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The search of every command goes one service at a time, as a strict
// request and reply, and the two parties of an exchange mostly hand each
// other the turn, so the tree loses little on one CPU; and a service
// woken on the CPU that its waker leaves costs a fraction of one woken on
// another (the README's Performance section has the figures). The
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

// The has-received line of every command but "killall".
static void
say_received(const command_row *row)
{
    format_receive_text(row, input_argv);
    print_receive_command(service_name, buf);
}

// The row's operation, with the tokens that the row uses.
static void
run_command(const command_row *row)
{
    switch (row->kind) {
    case COMMAND_KILLALL:
        terminate(); // with no has-received line; it never returns
    case COMMAND_SPAWN:
        say_received(row);
        spawn(input_argv[1], input_argv[2]);
        break;
    case COMMAND_KILL:
        say_received(row);
        find_kill(input_argv[1]);
        break;
    case COMMAND_EXCHANGE:
    case COMMAND_EXCHANGE_FOUNDONE:
        say_received(row);
        exchange(input_argv[1], input_argv[2],
                 row->kind == COMMAND_EXCHANGE_FOUNDONE);
        break;
    }
}

static void
command_loop(void)
{
    int source = is_manager() ? 0 : PARENT_IN_FD;
    for (;;) {
        int argc = readInput(source);
        check_argc(argc, 1);
        const command_row *row = find_command(input_argv[0], is_manager());
        if (row == nullptr)
            fatalx("invalid command");
        check_argc(argc, row->min_tokens);
        if (!command_names_valid(row, input_argv))
            fatalx("invalid service name");
        run_command(row);
    }
}
