// Start-up of a service and its command loop.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "commands/commands.h"
#include "link/link.h"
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
static const char MANAGER[] = "Manager";

[[noreturn]] static void command_loop(void);
static void send_ready_byte(void);
static void raise_open_files_limit(void);

int
service_main(int argc, char **argv)
{
    int pid = getpid();
    if (argc != 2) {
        fputs(USAGE, stderr);
        return 0;
    }
    if (!valid_service_name(argv[1]))
        fatalx("invalid service name");

    srand(pid);
    secret = (uint64_t)rand();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    strncpy(service_name, argv[1], sizeof service_name - 1);
    print_banner(pid);

    if (is_manager()) {
        // getline grows the Manager's buffer for a long line.
        inputbuf = (char *)malloc(inputbufSize);
        if (inputbuf == nullptr)
            fatal("malloc error");
        raise_open_files_limit();
    } else {
        inputbuf = child_inputbuf;
        send_ready_byte();
    }
    command_loop();
    /* NOTREACHED */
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
    return strcmp(service_name, MANAGER) == 0;
}

void
check_argc(int argc, int min_tokens)
{
    if (argc < min_tokens)
        fatalx("received command arguments are insufficient");
}

// Names end up in a 16-byte field, in link messages and in FIFO paths in
// the working directory, so they are short and never name a directory.
bool
valid_service_name(const char *name)
{
    size_t length = strlen(name);
    return length >= 1 && length < SERVICE_NAME_SIZE &&
           strchr(name, '/') == nullptr;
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

static void
require_name(const char *name)
{
    if (!valid_service_name(name))
        fatalx("invalid service name");
}

// A second "Manager" would take the root's role and never send its ready
// byte, so no service may be created under that name.
static void
require_new_name(const char *name)
{
    require_name(name);
    if (strcmp(name, MANAGER) == 0)
        fatalx("invalid service name");
}

static void
run_spawn(void)
{
    require_name(input_argv[1]);
    require_new_name(input_argv[2]);
    format_buf("spawn %s %s", input_argv[1], input_argv[2]);
    print_receive_command(service_name, buf);
    spawn(input_argv[1], input_argv[2]);
}

static void
run_kill(void)
{
    require_name(input_argv[1]);
    format_buf("kill %s", input_argv[1]);
    print_receive_command(service_name, buf);
    find_kill(input_argv[1]);
}

static void
run_killall(void)
{
    terminate();
}

static void
run_exchange_with(int foundone)
{
    require_name(input_argv[1]);
    require_name(input_argv[2]);
    format_buf("exchange %s %s", input_argv[1], input_argv[2]);
    print_receive_command(service_name, buf);
    exchange(input_argv[1], input_argv[2], foundone);
}

static void
run_exchange(void)
{
    run_exchange_with(0);
}

static void
run_exchange_foundone(void)
{
    run_exchange_with(1);
}

struct command_row {
    const char *word;
    bool child_only;
    int min_tokens;
    void (*run)(void);
};

// "killall" and "exchange_foundone" are words that only a parent sends.
static const command_row COMMANDS[] = {
    {"spawn", false, 3, run_spawn},
    {"kill", false, 2, run_kill},
    {"killall", true, 1, run_killall},
    {"exchange", false, 3, run_exchange},
    {"exchange_foundone", true, 3, run_exchange_foundone},
};

static const command_row *
find_command(const char *word)
{
    for (const command_row &row : COMMANDS)
        if (strcmp(word, row.word) == 0 && !(row.child_only && is_manager()))
            return &row;
    return nullptr;
}

static void
command_loop(void)
{
    int source = is_manager() ? 0 : PARENT_IN_FD;
    for (;;) {
        int argc = readInput(source);
        check_argc(argc, 1);
        const command_row *row = find_command(input_argv[0]);
        if (row == nullptr)
            fatalx("invalid command");
        check_argc(argc, row->min_tokens);
        row->run();
    }
}
