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
// The path of the FIFO that carries sender's secret to receiver.
void fifoname(char path[FIFO_PATH_SIZE], const char *sender,
              const char *receiver);
// True for two different names whose FIFOs would be one file both ways.
bool fifo_paths_collide(const char *first_name, const char *second_name);
const command_row *find_command(const char *word, bool manager);
bool command_names_valid(const command_row *row, char *const tokens[]);
int format_receive_text(const command_row *row, char *const tokens[]);

#endif
