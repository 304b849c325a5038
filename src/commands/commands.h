// The tree commands: spawn routing, kill and killall, secret exchange.
#ifndef COMMANDS_COMMANDS_H
#define COMMANDS_COMMANDS_H

#include <cstddef>

enum { FIFO_PATH_SIZE = 64 };

void spawn(const char *parent_name, const char *child_name);
void find_kill(const char *target_name);
[[noreturn]] void terminate(void);
void exchange(const char *first_name, const char *second_name, int foundone);
void fifoname(char path[FIFO_PATH_SIZE], const char *sender,
              const char *receiver);
// True for two different names whose FIFOs would be one file both ways.
bool fifo_paths_collide(const char *first_name, const char *second_name);

#endif
