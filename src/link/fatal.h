// The two ways a service dies, both with exit status 1: fatal for a failed
// or short system call (perror's form, with the reason in errno), fatalx
// for a violation of the protocol or of the command grammar. Every layer
// uses them, so they sit in the lowest.
#ifndef LINK_FATAL_H
#define LINK_FATAL_H

[[noreturn]] void fatal(const char *step);
[[noreturn]] void fatalx(const char *message);

#endif
