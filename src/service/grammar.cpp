// The command table and the rules for names: which commands a service
// accepts, and the text of its has-received line.
#include <cstring>

#include "link/fifopath.h"
#include "link/link.h"
#include "service/grammar.h"
#include "service/report.h"
#include "service/service.h"

const char MANAGER_NAME[] = "Manager";

// The texts that names fill, at their longest, fit their buffers with a
// terminator: a link message in a child's input buffer and in buf, a
// has-received text in buf, a FIFO path in its buffer.
constexpr size_t LONGEST_NAME = SERVICE_NAME_SIZE - 1;
static_assert(sizeof EXCHANGE_FOUNDONE_WORD - 1 + 2 * (1 + LONGEST_NAME) <
                  BUF_SIZE,
              "the longest link message fits a child's input buffer");
static_assert(sizeof FIFO_NAME_FORMAT - 1 - 4 + 2 * LONGEST_NAME <
                  FIFO_PATH_SIZE,
              "the longest FIFO path fits its buffer");

// "killall" and "exchange_foundone" are words that only a parent sends.
static const command_row COMMANDS[] = {
    {SPAWN_WORD, COMMAND_SPAWN, false, 3},
    {KILL_WORD, COMMAND_KILL, false, 2},
    {KILLALL_MESSAGE, COMMAND_KILLALL, true, 1},
    {EXCHANGE_WORD, COMMAND_EXCHANGE, false, 3},
    {EXCHANGE_FOUNDONE_WORD, COMMAND_EXCHANGE_FOUNDONE, true, 3},
};

// The role is tested before any token count.
const command_row *
find_command(const char *word, bool manager)
{
    for (const command_row &row : COMMANDS)
        if (strcmp(word, row.word) == 0 && !(row.child_only && manager))
            return &row;
    return nullptr;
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

// "x" and "x_to_x" give x_to_x_to_x.fifo in both directions: each party
// would read what it wrote itself.
bool
fifo_paths_collide(const char *first_name, const char *second_name)
{
    char there[FIFO_PATH_SIZE], back[FIFO_PATH_SIZE];
    fifoname(there, first_name, second_name);
    fifoname(back, second_name, first_name);
    return strcmp(first_name, second_name) != 0 && strcmp(there, back) == 0;
}

// Only the names that the row uses are checked. A second "Manager" would
// take the root's role and never send its ready byte, so no service may
// be created under that name. Two names whose FIFOs would be one file
// both ways cannot exchange: each party would read its own secret.
bool
command_names_valid(const command_row *row, char *const tokens[])
{
    switch (row->kind) {
    case COMMAND_SPAWN:
        return valid_service_name(tokens[1]) && valid_service_name(tokens[2]) &&
               strcmp(tokens[2], MANAGER_NAME) != 0;
    case COMMAND_KILL:
        return valid_service_name(tokens[1]);
    case COMMAND_EXCHANGE:
    case COMMAND_EXCHANGE_FOUNDONE:
        return valid_service_name(tokens[1]) && valid_service_name(tokens[2]) &&
               !fifo_paths_collide(tokens[1], tokens[2]);
    case COMMAND_KILLALL:
        break;
    }
    return true;
}

command_verdict
check_command(char *const tokens[], int count, bool manager,
              const command_row **row)
{
    if (count < 1)
        return TOO_FEW_TOKENS;
    const command_row *found = find_command(tokens[0], manager);
    if (found == nullptr)
        return UNKNOWN_WORD;
    if (count < found->min_tokens)
        return TOO_FEW_TOKENS;
    if (!command_names_valid(found, tokens))
        return INVALID_NAME;
    *row = found;
    return COMMAND_OK;
}

// The has-received text, built from the tokens into buf; both exchange
// words read alike. Returns its length.
int
format_receive_text(const command_row *row, char *const tokens[])
{
    switch (row->kind) {
    case COMMAND_SPAWN:
        return format_buf(SPAWN_MESSAGE, tokens[1], tokens[2]);
    case COMMAND_KILL:
        return format_buf(KILL_MESSAGE, tokens[1]);
    case COMMAND_EXCHANGE:
    case COMMAND_EXCHANGE_FOUNDONE:
        return format_buf(EXCHANGE_WORD " %s %s", tokens[1], tokens[2]);
    case COMMAND_KILLALL:
        break;
    }
    buf[0] = '\0';
    return 0;
}
