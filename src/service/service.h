// The service process core: the process-wide state of a service, its
// start-up and command loop, the command reader and the report lines.
#ifndef SERVICE_SERVICE_H
#define SERVICE_SERVICE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "link/link.h"
#include "service/fatal.h"

// A name has 1 to 15 bytes; the field keeps room for the terminator.
enum { SERVICE_NAME_SIZE = 16, MAX_TOKENS = 3, BUF_SIZE = 128 };

extern char service_name[SERVICE_NAME_SIZE];
extern uint64_t secret;
extern char *inputbuf;
extern size_t inputbufSize;
extern char *input_argv[MAX_TOKENS];
extern char buf[BUF_SIZE];

// startup.cpp
int service_main(int argc, char **argv);
bool is_manager(void);
void release_input_buffer(void);

// The operations that the command loop runs, one for each command word
// (src/commands/). "terminate" serves "killall" and a kill of the
// service's own name; it never returns.
void spawn(const char *parent_name, const char *child_name);
void find_kill(const char *target_name);
[[noreturn]] void terminate(void);
void exchange(const char *first_name, const char *second_name,
              bool party_known_above);

// grammar.cpp: the command table and the rules for names.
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

// reader.cpp
int readInput(int source);
int split_command(char *text, char *tokens[MAX_TOKENS]);

// report.cpp
void print_banner(int pid);
void print_receive_command(const char *name, const char *text);
void print_spawn(const char *parent_name, const char *child_name);
void print_not_exist(const char *name);
void print_kill(const char *name, int count);
void print_acquire_secret(const char *name, const char *peer,
                          uint64_t new_secret);
void print_exchange(const char *first_name, const char *second_name);
// Not a report line: the Manager's word on standard error when an
// exchange found fewer than two parties, with no newline after it.
void say_parties_missing(const char *first_name, const char *second_name);

// report.cpp: puts parts of text one after the other into text, cut at
// size bytes, without terminator, and returns the length. It serves a new
// process too.
NEW_PROCESS_CODE size_t join_text(char *text, size_t size,
                                  const char *const parts[], size_t count);
// Formats a link message or a has-received text into buf and returns its
// length.
int format_buf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vformat_buf(const char *format, va_list args);

#endif
