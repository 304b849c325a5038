// Secret exchange: find the two parties in search order, let them swap
// their secrets through two FIFOs in the working directory, and carry the
// completion back up to the Manager. docs/protocol.md defines the words
// used here: claim, call off, meeting at opens, watching links.
//
// When you change the exchange, change with it:
// - model/exchange.pml, its model for spin (model/README.md maps the two
//   side by side), and run model/check and model/check --switches;
// - bench/baseline.c, the benchmark's baseline, which does the same
//   messages, checks and locks, or the benchmark's ratios lie;
// - tests/transcript_oracle.cpp, which predicts every transcript;
// - docs/protocol.md, README.md and docs/service.1 where they tell it.
//
// Who blocks where during one exchange:
// - the Manager holds the tree's lock (link/treelock.cpp) from before it
//   asks its first child until the outcome is known, so the exchanges of
//   trees that share the working directory take turns; with the lock held
//   it first removes any FIFO of ours left at the pair's paths, so that
//   every exchange meets at new FIFOs with empty buffers;
// - each service blocks on its child's found count while it asks it; a
//   party has claimed its role before that, and replies before its
//   rendezvous, so the search goes on while it waits;
// - a party whose peer lies elsewhere meets it at the FIFO opens, the one
//   place where a service blocks without watching its parent link, so the
//   kernel's parent-death signal guards it meanwhile;
// - a party whose peer lies below it, the Manager always among them,
//   watches the link to that side while it waits for the peer's secret;
// - every service that reported a party ends in its completion wait, on
//   the fifo-finished bytes of its children on a party's path, watching
//   its parent link.
//
// The parties are the first service of each name in search order. A
// service of a matching name claims its role before it asks any child. A
// later service of that name finds the claim taken and is no party, so
// two services of one name never wait at the same end of the same FIFO.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/prctl.h>

#include "commands/commands.h"
#include "commands/fifo.h"
#include "commands/watch.h"
#include "link/fatal.h"
#include "link/link.h"
#include "link/treelock.h"
#include "service/report.h"
#include "service/service.h"

// The children whose subtree reported a party, in the order their counts
// came. Each sends one fifo-finished byte once its party's part is done.
// A party has at most one: the child on its path to the peer. The search
// stops once two parties are known and each path brings one at least, so
// there are never more than two.
enum { MOST_PARTY_PATHS = 2 };
static_assert((int)MOST_PARTY_PATHS <= (int)MOST_WANTED,
              "one wait takes every party path");
// Slot 0 is the first child that reported a party, slot 1 the next.
struct party_paths {
    int count;
    int slot[MOST_PARTY_PATHS]; // each child's read_fd
};

// What one service knows of one exchange.
struct exchange_call {
    const char *first_name;
    const char *second_name;
    bool foundone; // it came as "exchange_foundone": one party is known
    int found;     // parties in this subtree, this service included
    // A party is named first or second in the command; the roles follow
    // the command, not the order in which the search finds the parties.
    bool is_party;
    bool is_first;
    const char *peer; // the other party's name, for a party
    fifo_claim claim; // a party's receiving FIFO, at read_path
    party_paths party_fd;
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
exchange(const char *first_name, const char *second_name, bool foundone)
{
    exchange_call call = {};
    call.first_name = first_name;
    call.second_name = second_name;
    call.foundone = foundone;
    if (is_manager()) {
        lock_tree();
        remove_leftover_fifos(first_name, second_name);
    }
    find_own_role(&call);
    search_children(&call);
    // The found count goes up before the rendezvous: a party that waited
    // first would wait for a peer that nobody asks.
    report_search(&call);
    if (call.found > 0)
        take_part(&call);
    forget_made_fifos();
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
        // Forgotten while still held, so that the file's inode cannot
        // have gone to another while it is remembered.
        forget_made_fifos();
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
    bool is_first = strcmp(service_name, call->first_name) == 0;
    if (!is_first && strcmp(service_name, call->second_name) != 0)
        return;
    const char *peer = is_first ? call->second_name : call->first_name;
    if (!is_manager())
        check_inherited_lock();
    if (!claim_fifo(&call->claim, peer))
        return; // an earlier service of this name is the party
    call->is_party = true;
    call->is_first = is_first;
    call->peer = peer;
    call->found = 1;
}

static int
parties_known(const exchange_call *call)
{
    return (call->foundone ? 1 : 0) + call->found;
}

// A subtree that holds both parties makes the search complete.
static void
record_party_path(exchange_call *call, const childnode *child,
                  found_count parties)
{
    if (call->party_fd.count == MOST_PARTY_PATHS)
        fatalx("too many party paths");
    call->party_fd.slot[call->party_fd.count++] = child->read_fd;
    call->found = parties == FOUND_BOTH ? 2 : call->found + 1;
}

// Asks the children in turn until two parties are known. A child hears
// "exchange_foundone" once one party is known, so it stops at the first
// party it finds.
static void
search_children(exchange_call *call)
{
    for (childnode *child = childlist;
         child != nullptr && parties_known(call) < 2; child = child->next) {
        const char *word =
            parties_known(call) == 1 ? EXCHANGE_FOUNDONE_WORD : EXCHANGE_WORD;
        tell_child(child, "error passing exchange to child", EXCHANGE_MESSAGE,
                   word, call->first_name, call->second_name);
        // The Manager watches its lock file while it waits.
        if (is_manager())
            wait_watching(&child->read_fd, 1, NO_WATCHED_CHILD);
        unsigned char count = FOUND_NONE;
        receive_exact(child->read_fd, &count, 1,
                      "error receiving exchange status from child");
        if (count == FOUND_ONE || count == FOUND_BOTH)
            record_party_path(call, child, (found_count)count);
    }
}

static void
report_search(const exchange_call *call)
{
    if (is_manager()) {
        if (parties_known(call) < 2)
            say_parties_missing(call->first_name, call->second_name);
        return;
    }
    unsigned char count = (unsigned char)call->found;
    send_exact(PARENT_OUT_FD, &count, 1,
               "error telling parent exchange found count");
}

// A party that recorded a child has its peer below it, on that child's
// path; the Manager as a party always has.
static party_way
way_of_taking_part(const exchange_call *call)
{
    if (is_manager() && call->found < 2)
        return CALLS_OFF;
    if (!call->is_party)
        return NOT_A_PARTY;
    return call->party_fd.count > 0 ? WATCHES_LINKS : MEETS_AT_OPENS;
}

// The lone party is already at its FIFOs, waiting for a peer that nobody
// will send. The Manager serves as that peer at both ends, with a value
// that tells the party to give up: the tree goes on instead of waiting
// for ever. The Manager as the lone party only lets its claim go.
static void
call_off(exchange_call *call)
{
    if (call->is_party) {
        drop_claim(&call->claim);
        return;
    }
    call_off_fifos held;
    open_call_off(call->first_name, call->second_name, &held);
    wait_completion(call);
    release_call_off(&held);
}

// Waits for the peer's secret on the claim, watching the parent link and,
// for a party that watches links, the child on its path to the peer.
static uint64_t
wait_peer_secret(const exchange_call *call, party_way way)
{
    int watched =
        way == WATCHES_LINKS ? call->party_fd.slot[0] : NO_WATCHED_CHILD;
    uint64_t value = 0;
    do
        wait_watching(&call->claim.fd, 1, watched);
    while (!read_secret(&call->claim, &value));
    return value;
}

// Takes the peer's secret and lets the claim go. Returns false when it is
// the Manager's call-off value instead. Only a party that meets at opens
// can be called off: the Manager calls off when it found fewer than two
// parties, and a party that watches links has found its peer below it.
// So a party that watches links takes whatever comes as the secret.
static bool
take_peer_secret(exchange_call *call, party_way way, uint64_t *new_secret)
{
    *new_secret = wait_peer_secret(call, way);
    if (way == MEETS_AT_OPENS && *new_secret == EXCHANGE_CALLED_OFF)
        return false;
    print_acquire_secret(service_name, call->peer, *new_secret);
    drop_claim(&call->claim);
    return true;
}

// The blocking open of the peer's FIFO cannot watch descriptor 3, so while
// it lasts the kernel ends this service (never the Manager) if its parent
// ends. A parent that has already ended gets no signal: it is seen on
// descriptor 3 right after arming.
static void
arm_guard(void)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
        fatal("prctl error");
    leave_if_parent_ended();
}

static void
disarm_guard(void)
{
    if (prctl(PR_SET_PDEATHSIG, 0) < 0)
        fatal("prctl error");
}

// Sends on the peer's receiving FIFO. Where the peer has claimed it (it
// was found first, or it has sent its secret already) the open does not
// wait; otherwise this party makes the FIFO where it is missing and waits
// in the open, under the guard, until the peer claims it.
static void
send_secret_to_peer(const char *write_path)
{
    int fd = open_sending_fifo_now(write_path);
    if (fd < 0) {
        arm_guard();
        fd = open_sending_fifo_waiting(write_path);
        disarm_guard();
    }
    send_secret_on(fd, write_path);
}

// Both parties deal with the second party's FIFO first, so they always
// wait at the same one and cannot deadlock. Returns false when the
// Manager called the exchange off; the party then removes both FIFO
// files, which nobody else will read.
static bool
meeting_rendezvous(exchange_call *call)
{
    char write_path[FIFO_PATH_SIZE];
    fifoname(write_path, service_name, call->peer);
    uint64_t new_secret = 0;
    bool complete;
    if (call->is_first) {
        complete = take_peer_secret(call, MEETS_AT_OPENS, &new_secret);
        if (complete)
            send_secret_to_peer(write_path);
    } else {
        send_secret_to_peer(write_path);
        complete = take_peer_secret(call, MEETS_AT_OPENS, &new_secret);
    }
    if (!complete) {
        drop_claim(&call->claim);
        if (strcmp(call->claim.read_path, write_path) != 0)
            remove_unclaimed_fifo(write_path);
    } else {
        // Only now: each party sends the secret it had before the exchange.
        secret = new_secret;
    }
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
    fifoname(write_path, service_name, call->peer);
    uint64_t new_secret = 0;
    if (call->is_first)
        take_peer_secret(call, WATCHES_LINKS, &new_secret);
    int held = send_secret_holding(write_path);
    if (!call->is_first)
        take_peer_secret(call, WATCHES_LINKS, &new_secret);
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
    party_paths waiting = call->party_fd;
    while (waiting.count > 0) {
        int ready =
            wait_watching(waiting.slot, waiting.count, NO_WATCHED_CHILD);
        unsigned char fifo_status = FIFO_FINISHED;
        receive_exact(waiting.slot[ready], &fifo_status, 1,
                      FIFO_FINISHED_WAIT_STEP);
        if (fifo_status != FIFO_FINISHED)
            fatalx("invalid fifo status");
        waiting.slot[ready] = waiting.slot[--waiting.count];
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
