// The command table and the rules for names and FIFO paths.
#ifndef SERVICE_GRAMMAR_H
#define SERVICE_GRAMMAR_H

#include "link/link.h"

enum command_kind {
    COMMAND_SPAWN,
    COMMAND_KILL,
    COMMAND_KILLALL,
    COMMAND_EXCHANGE,
    COMMAND_EXCHANGE_FOUNDONE,
};

struct command_row {
    const char *word;
    command_kind kind;
    bool child_only;
    int min_tokens;
};

extern const char MANAGER_NAME[];

bool valid_service_name(const char *name);
// True for two different names whose FIFOs would be one file both ways.
bool fifo_paths_collide(const char *first_name, const char *second_name);
const command_row *find_command(const char *word, bool manager);

// What the checks of one split command line found, made in this order:
// a word at all, a word of the table for this role, enough tokens for
// it, and names that the row's rules allow.
enum command_verdict { COMMAND_OK, TOO_FEW_TOKENS, UNKNOWN_WORD, INVALID_NAME };
// The command loop and the fuzzer both judge a line here; row is set
// for COMMAND_OK.
command_verdict check_command(char *const tokens[], int count, bool manager,
                              const command_row **row);
bool command_names_valid(const command_row *row, char *const tokens[]);
int format_receive_text(const command_row *row, char *const tokens[]);

#endif
