// The tree commands: spawn routing, kill and killall, secret exchange.
// The first four are the entry points that the command loop calls, one
// for each command word; the rest is what they share.
//
// To add a command (the compiler's switch warnings find the places
// marked *, the docs tests those marked +):
// - its word and kind: a row of COMMANDS and a kind in service/grammar.h,
//   with its cases in grammar.cpp's two switches*;
// - its call from the command loop (service/loop.cpp*), declared here,
//   in a file of its own in this directory, listed in CMakeLists.txt's
//   SERVICE_SOURCES and the source layout in docs/development.md+;
// - its message word in link/link.h if it travels down the tree, and
//   its reply type there and in docs/protocol.md;
// - its report lines: words in service/report_words.h, a printer in
//   service/report.h and report.cpp, and the text in the README and the
//   manual+;
// - the transcript oracle's case for its kind
//   (tests/transcript_oracle.cpp*), a line of it in tests/fuzz_corpus/,
//   and tests of its own.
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
