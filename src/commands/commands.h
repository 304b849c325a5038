// The tree commands: spawn routing, kill and killall, secret exchange.
// Their entry points, which the command loop calls, are declared in
// service/service.h; this header holds what they share.
#ifndef COMMANDS_COMMANDS_H
#define COMMANDS_COMMANDS_H

#include <cstddef>

struct childnode;

// Formats a message into buf, sends it to the child with one write and
// reads its reply of exactly reply_size bytes; a failure of either ends
// the service with the step that failed.
void ask_child(const childnode *child, void *reply, size_t reply_size,
               const char *send_step, const char *receive_step,
               const char *format, ...) __attribute__((format(printf, 6, 7)));

#endif
