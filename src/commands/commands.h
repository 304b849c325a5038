// The tree commands: spawn routing, kill and killall, secret exchange.
// The first four are the entry points that the command loop calls, one
// for each command word; the rest is what they share.
#ifndef COMMANDS_COMMANDS_H
#define COMMANDS_COMMANDS_H

#include <cstddef>

struct childnode;

void spawn(const char *parent_name, const char *child_name);
void find_kill(const char *target_name);
// Serves "killall" and a kill of the service's own name; never returns.
[[noreturn]] void terminate(void);
// foundone: it came as "exchange_foundone", one party is known above.
void exchange(const char *first_name, const char *second_name, bool foundone);

// Formats a message into buf, sends it to the child with one write and
// reads its reply of exactly reply_size bytes; a failure of either ends
// the service with the step that failed.
void ask_child(const childnode *child, void *reply, size_t reply_size,
               const char *send_step, const char *receive_step,
               const char *format, ...) __attribute__((format(printf, 6, 7)));
// The same without the reply, for a caller that waits for it otherwise.
void tell_child(const childnode *child, const char *send_step,
                const char *format, ...) __attribute__((format(printf, 3, 4)));

#endif
