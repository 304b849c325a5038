// Secret exchange: find the two parties in search order, let them swap
// their secrets through two FIFOs in the working directory, and carry the
// completion back up to the Manager.
//
// The parties are the first service of each name in search order. A
// service of a matching name claims its role before it asks any child: it
// creates its receiving FIFO, holds it open and locks it. A later service
// of that name finds the lock taken and is no party, so two services of
// one name never wait at the same end of the same FIFO.
//
// Trees that share a working directory share FIFO paths too, so the
// Manager holds the tree's lock (link/treelock.cpp) for the whole
// exchange and the exchanges of different trees take turns.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "commands/commands.h"
#include "commands/fifo.h"
#include "link/link.h"
#include "service/service.h"

struct exchange_call {
    const char *first_name;
    const char *second_name;
    int foundone;     // a party was known before this service was asked
    int found;        // parties in this subtree, this service included
    const char *peer; // set when this service is a party
    bool is_first;
    int claim;       // the receiving FIFO, open and locked, while a party
    int party_fd[2]; // read_fd of each child that reported a party
    char read_path[FIFO_PATH_SIZE];
};

// How a service takes part once its search is reported.
enum party_way {
    NOT_A_PARTY,    // waits for the children that reported a party
    CALLS_OFF,      // the Manager, when fewer than two parties were found
    MEETS_AT_OPENS, // a party whose peer lies elsewhere in the tree
    WATCHES_LINKS,  // a party whose peer lies below it
};

static void find_own_role(exchange_call *call);
static void search_children(exchange_call *call);
static void report_search(const exchange_call *call);
static void take_part(exchange_call *call);
static party_way way_of_taking_part(const exchange_call *call);
static void call_off(exchange_call *call);
static bool meeting_rendezvous(exchange_call *call);
static int watching_rendezvous(exchange_call *call);
static void wait_completion(const exchange_call *call);
static void report_completion(const exchange_call *call, bool complete);

void
exchange(const char *first_name, const char *second_name, int foundone)
{
    exchange_call call = {first_name, second_name, foundone, 0, nullptr,
                          false,      -1,          {-1, -1}, {}};
    // Held from before the first child is asked until the outcome is known;
    // the exchange of another tree in this directory waits meanwhile.
    if (is_manager())
        lock_tree();
    find_own_role(&call);
    search_children(&call);
    // The found count goes up before the rendezvous: a party that waited
    // first would wait for a peer that nobody asks.
    report_search(&call);
    if (call.found > 0)
        take_part(&call);
    if (is_manager())
        unlock_tree();
}

// A service that replied a found count of 0 takes no part; any other ends
// with its completion, once every party below it is done.
static void
take_part(exchange_call *call)
{
    switch (way_of_taking_part(call)) {
    case CALLS_OFF:
        call_off(call);
        break;
    case MEETS_AT_OPENS: {
        bool complete = meeting_rendezvous(call);
        wait_completion(call);
        report_completion(call, complete);
        break;
    }
    case WATCHES_LINKS: {
        int held = watching_rendezvous(call);
        wait_completion(call);
        close(held);
        report_completion(call, true);
        break;
    }
    case NOT_A_PARTY:
        wait_completion(call);
        report_completion(call, true);
        break;
    }
}

// A service named in both places counts once, as the first party. Its
// claim comes before any child is asked, so a child of the same name
// cannot take the role first.
static void
find_own_role(exchange_call *call)
{
    const char *peer = nullptr;
    bool is_first = false;
    if (strcmp(service_name, call->first_name) == 0) {
        peer = call->second_name;
        is_first = true;
    } else if (strcmp(service_name, call->second_name) == 0) {
        peer = call->first_name;
    }
    if (peer == nullptr)
        return;
    fifoname(call->read_path, peer, service_name);
    call->claim = claim_fifo(call->read_path);
    if (call->claim == -1)
        return; // an earlier service of this name is the party
    call->peer = peer;
    call->is_first = is_first;
    call->found = 1;
}

// Asks the children in turn until two parties are known. A child hears
// "exchange_foundone" once one party is known, so it stops at the first
// party it finds.
static void
search_children(exchange_call *call)
{
    for (childnode *child = childlist;
         child != nullptr && call->foundone + call->found <= 1;
         child = child->next) {
        const char *word = call->foundone + call->found == 1
                               ? EXCHANGE_FOUNDONE_WORD
                               : EXCHANGE_WORD;
        unsigned char count = FOUND_NONE;
        ask_child(child, &count, 1, "error passing exchange to child",
                  "error receiving exchange status from child",
                  EXCHANGE_MESSAGE, word, call->first_name, call->second_name);
        if (count == FOUND_BOTH) {
            call->party_fd[0] = child->read_fd;
            call->found = 2;
        } else if (count == FOUND_ONE) {
            call->party_fd[call->found] = child->read_fd;
            call->found++;
        }
    }
}

static void
report_search(const exchange_call *call)
{
    if (is_manager()) {
        if (call->foundone + call->found <= 1)
            fprintf(stderr, "%s or %s does not exist", call->first_name,
                    call->second_name);
        return;
    }
    unsigned char count = (unsigned char)call->found;
    send_exact(PARENT_OUT_FD, &count, 1,
               "error telling parent exchange found count");
}

// The read_fd of the child that reported a party, or -1. A party that
// recorded a child has its peer below it, on that child's path; the
// Manager as a party always has.
static int
watched_child(const exchange_call *call)
{
    return call->party_fd[0] != -1 ? call->party_fd[0] : call->party_fd[1];
}

static party_way
way_of_taking_part(const exchange_call *call)
{
    if (is_manager() && call->found < 2)
        return CALLS_OFF;
    if (call->peer == nullptr)
        return NOT_A_PARTY;
    return watched_child(call) != -1 ? WATCHES_LINKS : MEETS_AT_OPENS;
}

static void
drop_claim(exchange_call *call)
{
    close(call->claim);
    call->claim = -1;
    remove_fifo(call->read_path);
}

// The lone party is already at its FIFOs, waiting for a peer that nobody
// will send. The Manager serves as that peer at both ends, with a value
// that tells the party to give up: the tree goes on instead of waiting
// for ever. The Manager as the lone party only lets its claim go.
static void
call_off(exchange_call *call)
{
    if (call->peer != nullptr) {
        drop_claim(call);
        return;
    }
    int fd[2];
    int count = open_call_off(call->first_name, call->second_name, fd);
    wait_completion(call);
    for (int i = 0; i < count; i++)
        close(fd[i]);
}

// The peer's secret arrives on the claim. Returns false when it is the
// Manager's call-off value instead.
static bool
take_peer_secret(exchange_call *call, int watched, uint64_t *new_secret)
{
    *new_secret = receive_secret(call->claim, watched);
    if (watched == -1 && *new_secret == EXCHANGE_CALLED_OFF)
        return false;
    print_acquire_secret(service_name, call->peer, *new_secret);
    drop_claim(call);
    return true;
}

// The FIFO on which this party sends: the peer's receiving FIFO, which
// the peer may not have claimed yet.
static void
make_sending_fifo(const exchange_call *call, char write_path[FIFO_PATH_SIZE])
{
    fifoname(write_path, service_name, call->peer);
    make_fifo(write_path);
}

// The blocking open of the peer's FIFO cannot watch descriptor 3, so while
// it lasts the kernel ends this service (never the Manager) if its parent
// ends. A parent that has already ended is seen on descriptor 3 right
// after arming.
static void
guard_rendezvous(bool on)
{
    errno = 0;
    if (prctl(PR_SET_PDEATHSIG, on ? SIGKILL : 0) < 0)
        fatal("prctl error");
    struct pollfd parent = {PARENT_IN_FD, POLLIN, 0};
    if (on && poll(&parent, 1, 0) > 0)
        leave_with_parent();
}

// Both parties deal with the second party's FIFO first, so they always
// wait at the same one and cannot deadlock. Returns false when the
// Manager called the exchange off; the party then removes both FIFO
// files, which nobody else will read.
static bool
meeting_rendezvous(exchange_call *call)
{
    guard_rendezvous(true);
    char write_path[FIFO_PATH_SIZE];
    make_sending_fifo(call, write_path);
    uint64_t new_secret = 0;
    bool complete;
    if (call->is_first) {
        complete = take_peer_secret(call, -1, &new_secret);
        if (complete)
            send_secret(write_path);
    } else {
        send_secret(write_path);
        complete = take_peer_secret(call, -1, &new_secret);
    }
    if (!complete) {
        drop_claim(call);
        if (strcmp(call->read_path, write_path) != 0)
            remove_fifo(write_path);
    } else {
        // Only now: each party sends the secret it had before the exchange.
        secret = new_secret;
    }
    guard_rendezvous(false);
    return complete;
}

// A party whose peer lies below it, the Manager always among them. Its
// completion wait waits for the peer anyway, so it never blocks at a FIFO,
// where it would wait for ever if the peer's side of the tree ended (and
// the Manager has no parent whose end could end it): it watches the link
// to that side while it waits for the peer's secret. The FIFO that the
// peer reads is returned, to be held until the completion wait is over.
static int
watching_rendezvous(exchange_call *call)
{
    char write_path[FIFO_PATH_SIZE];
    make_sending_fifo(call, write_path);
    int watched = watched_child(call);
    uint64_t new_secret = 0;
    if (call->is_first)
        take_peer_secret(call, watched, &new_secret);
    int held = send_secret_holding(write_path);
    if (!call->is_first)
        take_peer_secret(call, watched, &new_secret);
    secret = new_secret;
    return held;
}

// Every child that reported a party sends one fifo-finished byte once its
// part is done. They are taken as they come, so a child that ends instead
// is seen even while the other is still at work, and so is the parent's
// end.
static void
wait_completion(const exchange_call *call)
{
    struct pollfd fds[3];
    int count = 0, waiting = 0;
    for (int fd : call->party_fd)
        if (fd != -1)
            fds[count++] = {fd, POLLIN, 0};
    waiting = count;
    if (waiting > 0 && !is_manager())
        fds[count++] = {PARENT_IN_FD, POLLIN, 0};
    while (waiting > 0) {
        errno = 0;
        if (poll(fds, count, -1) < 0)
            fatal("poll error");
        for (int i = 0; i < count; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            if (fds[i].fd == PARENT_IN_FD)
                leave_with_parent();
            unsigned char fifo_status = 0;
            receive_exact(fds[i].fd, &fifo_status, 1,
                          "error waiting for child to finish doing fifo");
            if (fifo_status != FIFO_FINISHED)
                fatalx("invalid fifo status");
            fds[i].fd = -1;
            waiting--;
        }
    }
}

static void
report_completion(const exchange_call *call, bool complete)
{
    if (is_manager()) {
        if (complete)
            print_exchange(call->first_name, call->second_name);
        return;
    }
    const unsigned char fifo_status = FIFO_FINISHED;
    send_exact(PARENT_OUT_FD, &fifo_status, 1,
               "error telling parent fifo is finished");
}
