// The FIFO files of an exchange: their creation and removal, the claim
// that makes a service a party, and the transfer of one secret. Nothing
// here waits for anything but a FIFO; commands/watch.h watches the links.
//
// The working directory may be shared with other users and other trees,
// so every FIFO is checked where it is used: it must be a FIFO of this
// service's own user, reached without following a link.
#ifndef COMMANDS_FIFO_H
#define COMMANDS_FIFO_H

#include <cstdint>

#include "link/fifopath.h"

// A party's receiving FIFO, open for reading and writing and locked with a
// record lock: the lock is what makes the service a party.
enum claim_state { CLAIM_NONE, CLAIM_HELD };
struct fifo_claim {
    claim_state state;
    int fd; // while held
    char read_path[FIFO_PATH_SIZE];
};

void make_fifo(const char *path);
void remove_fifo(const char *path);
// The same for a FIFO that nobody claims: gone already is as good.
void remove_unclaimed_fifo(const char *path);
// At the end of an exchange: the FIFOs this service made are no longer
// its to remove if it fails later (their readers removed them).
void forget_made_fifos(void);

// For the Manager, holding the tree's lock: removes any FIFO of ours at
// the two paths of the pair. Anything else there is left for make_fifo to
// refuse.
void remove_leftover_fifos(const char *first_name, const char *second_name);

// Creates the FIFO that carries peer's secret to this service, opens it
// and locks it. Returns false when another service holds the claim: the
// first service of a name in search order has taken that role.
bool claim_fifo(fifo_claim *claim, const char *peer);
// Lets the claim go and removes its FIFO file.
void drop_claim(fifo_claim *claim);

// Takes the peer's secret from the claim, without waiting. Returns false
// when there is nothing yet (someone else may have taken it first).
bool read_secret(const fifo_claim *claim, uint64_t *value);

// The peer's FIFO, opened for writing without waiting: -1 where the peer
// has not claimed it yet (it is missing, or nobody reads it).
int open_sending_fifo_now(const char *path);
// Makes the peer's FIFO where it is missing and opens it for writing,
// blocking until a reader is there.
int open_sending_fifo_waiting(const char *path);
// Writes the secret on a descriptor of either, and lets it go.
void send_secret_on(int fd, const char *path);
// Opens path for reading and writing, which never blocks, writes the
// secret and returns the descriptor, which must stay open until the
// reader has read: a FIFO drops its data with its last descriptor. Made
// first where it is missing.
int send_secret_holding(const char *path);

// The Manager's end of a called-off exchange: both FIFOs of the pair,
// created, open and filled with EXCHANGE_CALLED_OFF, and held until
// release_call_off. When both names give one file, it is held once.
// No genuine secret has this value: secrets come from rand(), below 2^31,
// and exchanges only swap them. The Manager writes it into both FIFOs to
// call an exchange off.
constexpr uint64_t EXCHANGE_CALLED_OFF = 0x43414c4c45444f46ULL;

struct call_off_fifos {
    int count;
    int fd[2];
};
void open_call_off(const char *first_name, const char *second_name,
                   call_off_fifos *held);
void release_call_off(const call_off_fifos *held);

#endif
