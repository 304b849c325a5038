// The tree commands: spawn routing, kill and killall, secret exchange.
#ifndef COMMANDS_COMMANDS_H
#define COMMANDS_COMMANDS_H

#include <cstddef>

struct childnode;

enum { FIFO_PATH_SIZE = 64 };

// Formats a message into buf, sends it to the child with one write and
// reads its reply of exactly reply_size bytes; a failure of either ends
// the service with the step that failed.
void ask_child(const childnode *child, void *reply, size_t reply_size,
               const char *send_step, const char *receive_step,
               const char *format, ...) __attribute__((format(printf, 6, 7)));

void spawn(const char *parent_name, const char *child_name);
void find_kill(const char *target_name);
[[noreturn]] void terminate(void);
void exchange(const char *first_name, const char *second_name, int foundone);
void fifoname(char path[FIFO_PATH_SIZE], const char *sender,
              const char *receiver);
// True for two different names whose FIFOs would be one file both ways.
bool fifo_paths_collide(const char *first_name, const char *second_name);

#endif
