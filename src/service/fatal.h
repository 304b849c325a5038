// The two ways a service dies, both with exit status 1: fatal for a failed
// or short system call (perror's form, with the reason in errno), fatalx
// for a violation of the protocol or of the command grammar.
#ifndef SERVICE_FATAL_H
#define SERVICE_FATAL_H

[[noreturn]] void fatal(const char *step);
[[noreturn]] void fatalx(const char *message);

// Code of a new process before it runs the program, on a stack of its own
// that the address sanitizer does not know of.
#define NEW_PROCESS_CODE __attribute__((no_sanitize("address")))

// fatal for a new process before it runs the program.
[[noreturn]] NEW_PROCESS_CODE void fatal_new_process(const char *step);

#endif
