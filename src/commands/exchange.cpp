// Secret exchange: find the two parties in search order, let them swap
// their secrets through two FIFOs in the working directory, and carry the
// completion back up to the Manager.
//
// A service that waits at its FIFO or for its children's completion reads
// nothing from its parent, so it would not see its parent end and would
// outlive the tree. The completion wait therefore watches descriptor 3
// too. A party whose peer lies below it, the Manager always among them,
// never blocks at a FIFO, but watches its links while it waits; any other
// party meets its peer at blocking opens and asks the kernel to end it
// with its parent meanwhile.
//
// When the search finds fewer than two parties, the lone party is already
// waiting at a FIFO that its peer will never open. The Manager then calls
// the exchange off: it opens both FIFOs itself for reading and writing,
// which never blocks and serves as the missing peer at either end, and
// writes EXCHANGE_CALLED_OFF into each. No genuine secret has that value,
// since secrets come from rand() and exchanges only swap them.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/commands.h"
#include "link/link.h"
#include "service/service.h"

static const uint64_t EXCHANGE_CALLED_OFF = 0x43414c4c45444f46ULL;

struct exchange_call {
    const char *first_name;
    const char *second_name;
    int foundone;     // a party was known before this service was asked
    int found;        // parties in this subtree, this service included
    const char *peer; // set when this service is a party
    bool is_first;
    int party_fd[2]; // read_fd of each child that reported a party
};

struct call_off {
    int count; // 1 when both FIFO names are one file
    int fd[2];
};

static void find_own_role(exchange_call *call);
static void search_children(exchange_call *call);
static void report_search(const exchange_call *call);
static bool rendezvous(const exchange_call *call);
static int recorded_child(const exchange_call *call);
static int watching_rendezvous(const exchange_call *call);
static void open_call_off(const exchange_call *call, call_off *off);
static void guard_rendezvous(bool on);
[[noreturn]] static void leave_with_parent(void);
static void wait_completion(const exchange_call *call);
static void report_completion(const exchange_call *call, bool complete);

void
exchange(const char *first_name, const char *second_name, int foundone)
{
    exchange_call call = {first_name, second_name, foundone, 0,
                          nullptr,    false,       {-1, -1}};
    find_own_role(&call);
    search_children(&call);
    // The found count goes up before the rendezvous: a party that waited
    // first would wait for a peer that nobody asks.
    report_search(&call);
    if (call.found == 0)
        return;

    if (is_manager() && call.found < 2) {
        if (call.peer != nullptr)
            return; // the Manager is the lone party: nobody waits for it
        call_off off;
        open_call_off(&call, &off);
        wait_completion(&call);
        for (int i = 0; i < off.count; i++)
            close(off.fd[i]);
        return;
    }
    bool complete = true;
    int held_fd = -1;
    if (call.peer != nullptr && recorded_child(&call) != -1) {
        held_fd = watching_rendezvous(&call);
    } else if (call.peer != nullptr) {
        guard_rendezvous(true);
        complete = rendezvous(&call);
        guard_rendezvous(false);
    }
    wait_completion(&call);
    if (held_fd != -1)
        close(held_fd);
    report_completion(&call, complete);
}

void
fifoname(char path[FIFO_PATH_SIZE], const char *sender, const char *receiver)
{
    int length =
        snprintf(path, FIFO_PATH_SIZE, "%s_to_%s.fifo", sender, receiver);
    if (length < 0 || length >= FIFO_PATH_SIZE)
        fatalx("fifo name too long");
}

// A service named in both places counts once, as the first party.
static void
find_own_role(exchange_call *call)
{
    if (strcmp(service_name, call->first_name) == 0) {
        call->peer = call->second_name;
        call->is_first = true;
        call->found = 1;
    } else if (strcmp(service_name, call->second_name) == 0) {
        call->peer = call->first_name;
        call->found = 1;
    }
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
                               ? "exchange_foundone"
                               : "exchange";
        int length =
            format_buf("%s %s %s", word, call->first_name, call->second_name);
        send_exact(child->write_fd, buf, length,
                   "error passing exchange to child");
        unsigned char count = 0;
        receive_exact(child->read_fd, &count, 1,
                      "error receiving exchange status from child");
        if (count == 2) {
            call->party_fd[0] = child->read_fd;
            call->found = 2;
        } else if (count == 1) {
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

// Makes sure a FIFO exists at path. One left by an interrupted exchange is
// used as it is; anything else at that path is refused, so a secret is
// never written into a plain file or through a link.
static void
make_fifo(const char *path)
{
    errno = 0;
    if (mkfifo(path, 0600) == 0)
        return;
    if (errno != EEXIST)
        fatal("mkfifo error");
    struct stat status;
    if (lstat(path, &status) < 0)
        fatal("mkfifo error");
    if (!S_ISFIFO(status.st_mode)) {
        errno = EEXIST;
        fatal("mkfifo error");
    }
}

// A blocking open: it returns when the other end is open too, which is
// what brings the two parties together.
static int
open_fifo(const char *path, int mode)
{
    errno = 0;
    int fd = open(path, mode);
    if (fd < 0)
        fatal("open fifo error");
    return fd;
}

static void
remove_fifo(const char *path)
{
    errno = 0;
    if (unlink(path) < 0)
        fatal("unlink fifo error");
}

static void
send_secret(const char *path)
{
    int fd = open_fifo(path, O_WRONLY);
    send_exact(fd, &secret, sizeof secret, "error sending secret of self");
    close(fd);
}

// Returns false when the Manager has called the exchange off.
static bool
receive_secret(const exchange_call *call, const char *path,
               uint64_t *new_secret)
{
    int fd = open_fifo(path, O_RDONLY);
    receive_exact(fd, new_secret, sizeof *new_secret,
                  "error reading secret of peer");
    if (*new_secret == EXCHANGE_CALLED_OFF) {
        close(fd);
        return false;
    }
    print_acquire_secret(service_name, call->peer, *new_secret);
    close(fd);
    remove_fifo(path);
    return true;
}

// Both parties deal with the second party's FIFO first, so they always
// wait at the same one and cannot deadlock. Returns false when called off;
// the party then removes both FIFO files, which nobody else will read.
static void
prepare_fifos(const exchange_call *call, char read_path[FIFO_PATH_SIZE],
              char write_path[FIFO_PATH_SIZE])
{
    fifoname(read_path, call->peer, service_name);
    fifoname(write_path, service_name, call->peer);
    make_fifo(read_path);
    make_fifo(write_path);
}

static bool
rendezvous(const exchange_call *call)
{
    char read_path[FIFO_PATH_SIZE], write_path[FIFO_PATH_SIZE];
    prepare_fifos(call, read_path, write_path);

    uint64_t new_secret = 0;
    bool complete;
    if (call->is_first) {
        complete = receive_secret(call, read_path, &new_secret);
        if (complete)
            send_secret(write_path);
    } else {
        send_secret(write_path);
        complete = receive_secret(call, read_path, &new_secret);
    }
    if (!complete) {
        remove_fifo(read_path);
        if (strcmp(read_path, write_path) != 0)
            remove_fifo(write_path);
        return false;
    }
    // Only now: each party sends the secret it had before the exchange.
    secret = new_secret;
    return true;
}

// The read_fd of the child that reported a party, or -1. A party that
// recorded a child has its peer below it, on that child's path; the
// Manager as a party always has.
static int
recorded_child(const exchange_call *call)
{
    return call->party_fd[0] != -1 ? call->party_fd[0] : call->party_fd[1];
}

// Reads the peer's secret without blocking where the peer may never come.
// Opened for reading and writing, the FIFO never blocks the open and never
// reports an end of its own, so only the peer's secret makes it readable.
// A change on the child's link while the peer's part is not done means
// that side of the tree has ended; one on descriptor 3, that the parent
// has.
static uint64_t
receive_watching(const exchange_call *call, const char *path)
{
    int fd = open_fifo(path, O_RDWR);
    int watched = recorded_child(call);
    struct pollfd fds[3] = {
        {fd, POLLIN, 0}, {watched, POLLIN, 0}, {PARENT_IN_FD, POLLIN, 0}};
    errno = 0;
    if (poll(fds, is_manager() ? 2 : 3, -1) < 0)
        fatal("poll error");
    if (fds[0].revents == 0) {
        if (fds[1].revents == 0)
            leave_with_parent();
        unsigned char early;
        receive_exact(watched, &early, 1,
                      "error waiting for child to finish doing fifo");
        fatalx("message out of turn");
    }
    uint64_t new_secret = 0;
    receive_exact(fd, &new_secret, sizeof new_secret,
                  "error reading secret of peer");
    print_acquire_secret(service_name, call->peer, new_secret);
    close(fd);
    remove_fifo(path);
    return new_secret;
}

// A party whose peer lies below it, the Manager always among them. Its own
// completion wait waits for the peer, so it need not meet the peer at a
// blocking open, where it would wait for ever if the peer's side of the
// tree ended (no end of file would come, and the Manager has no parent
// whose end could end it). It opens both FIFOs for reading and writing,
// which never blocks, and watches its links while it waits for the peer's
// secret. The FIFO that the peer reads is returned to be held until the
// completion wait is over, as a FIFO drops its data with its last
// descriptor. The order of the two directions is the parties' usual one.
static int
watching_rendezvous(const exchange_call *call)
{
    char read_path[FIFO_PATH_SIZE], write_path[FIFO_PATH_SIZE];
    prepare_fifos(call, read_path, write_path);
    uint64_t new_secret = 0;
    if (call->is_first)
        new_secret = receive_watching(call, read_path);
    int held = open_fifo(write_path, O_RDWR);
    send_exact(held, &secret, sizeof secret, "error sending secret of self");
    if (!call->is_first)
        new_secret = receive_watching(call, read_path);
    secret = new_secret;
    return held;
}

// At the Manager, when one party was found below it. Both FIFOs exist and
// are open before the first value goes in: the party removes both files
// once it has read that value. The descriptors stay open until the
// completion wait is over, as a FIFO drops its data when its last
// descriptor closes and the party may not have opened it yet.
static void
open_call_off(const exchange_call *call, call_off *off)
{
    char path[2][FIFO_PATH_SIZE];
    fifoname(path[0], call->second_name, call->first_name);
    fifoname(path[1], call->first_name, call->second_name);
    off->count = strcmp(path[0], path[1]) == 0 ? 1 : 2;
    for (int i = 0; i < off->count; i++)
        make_fifo(path[i]);
    for (int i = 0; i < off->count; i++)
        off->fd[i] = open_fifo(path[i], O_RDWR | O_CLOEXEC);
    for (int i = 0; i < off->count; i++)
        send_exact(off->fd[i], &EXCHANGE_CALLED_OFF, sizeof EXCHANGE_CALLED_OFF,
                   "error calling off exchange");
}

// Nothing comes from the parent during an exchange, so descriptor 3 turns
// readable only when the parent has ended, and the read sees end of file.
[[noreturn]] static void
leave_with_parent(void)
{
    char byte;
    errno = 0;
    if (read(PARENT_IN_FD, &byte, 1) <= 0)
        fatal("error reading from pipe");
    fatalx("message out of turn");
}

// The blocking FIFO opens and reads cannot watch descriptor 3, so while
// they last the kernel ends this service (never the Manager) if its parent
// ends. A parent that has already ended is seen on descriptor 3 right
// after arming.
static void
guard_rendezvous(bool on)
{
    prctl(PR_SET_PDEATHSIG, on ? SIGKILL : 0);
    struct pollfd parent = {PARENT_IN_FD, POLLIN, 0};
    if (on && poll(&parent, 1, 0) > 0)
        leave_with_parent();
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
