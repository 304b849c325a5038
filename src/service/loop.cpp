// The entry and the command loop: the one file of src/service/ that calls
// the commands. Everything the commands use (the service's state, its
// reader, its report lines) lives below them, in files that know nothing
// of the commands.
#include "service/loop.h"
#include "commands/commands.h"
#include "link/fatal.h"
#include "link/link.h"
#include "service/grammar.h"
#include "service/reader.h"
#include "service/report.h"
#include "service/service.h"

[[noreturn]] static void command_loop(void);

int
service_main(int argc, char **argv)
{
    if (!start_service(argc, argv))
        return 0;
    command_loop();
    /* NOTREACHED */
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

// A line that breaks the grammar ends the service, and with the Manager
// the whole tree.
static const command_row *
checked_command(int argc)
{
    const command_row *row = nullptr;
    switch (check_command(input_argv, argc, is_manager(), &row)) {
    case TOO_FEW_TOKENS:
        fatalx("received command arguments are insufficient");
    case UNKNOWN_WORD:
        fatalx("invalid command");
    case INVALID_NAME:
        fatalx("invalid service name");
    case COMMAND_OK:
        break;
    }
    return row;
}

static void
command_loop(void)
{
    int source = is_manager() ? 0 : PARENT_IN_FD;
    for (;;)
        run_command(checked_command(readInput(source)));
}
