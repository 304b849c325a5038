// The FIFO files of an exchange: their names, their creation and removal,
// the claim that makes a service a party, and the transfer of one secret.
//
// The working directory may be shared with other users and other trees,
// so every FIFO is checked where it is used: it must be a FIFO of this
// service's own user, reached without following a link.
#ifndef COMMANDS_FIFO_H
#define COMMANDS_FIFO_H

#include <cstdint>

#include "commands/commands.h"

// No genuine secret has this value: secrets come from rand() and
// exchanges only swap them. The Manager writes it to call an exchange off.
extern const uint64_t EXCHANGE_CALLED_OFF;

void make_fifo(const char *path);
void remove_fifo(const char *path);
int open_fifo(const char *path, int flags);

// Creates the receiving FIFO at path, opens it for reading and writing and
// locks it. Returns the descriptor, or -1 when another service holds the
// claim: the first service of a name in search order has taken that role.
int claim_fifo(const char *path);

// Opens path for writing, blocking until a reader is there, writes the
// secret and closes.
void send_secret(const char *path);
// Opens path for reading and writing, which never blocks, writes the
// secret and returns the descriptor, which must stay open until the
// reader has read: a FIFO drops its data with its last descriptor.
int send_secret_holding(const char *path);
// Waits for the peer's secret on a claim. While it waits, a change on
// watched (a child's link, or -1) means that side of the tree has ended,
// and one on descriptor 3 that the parent has.
uint64_t receive_secret(int claim, int watched);

// The Manager's end of a called-off exchange: both FIFOs of the pair,
// created, open and filled with EXCHANGE_CALLED_OFF. Returns how many
// descriptors fd holds (one when both names give one file).
int open_call_off(const char *first_name, const char *second_name, int fd[2]);

// Ends the process when descriptor 3 shows that the parent has ended.
[[noreturn]] void leave_with_parent(void);

#endif
