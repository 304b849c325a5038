// The report lines on the shared standard output, and the one bounded
// formatter into buf for link messages and has-received texts.
#ifndef SERVICE_REPORT_H
#define SERVICE_REPORT_H

#include <cstdarg>
#include <cstdint>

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

// Formats a link message or a has-received text into buf and returns its
// length.
int format_buf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vformat_buf(const char *format, va_list args);

#endif
