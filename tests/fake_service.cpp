// A stand-in for ./service in a test directory, to see what a parent sends
// and how it takes replies that a real service never gives. A service
// whose name has a script in FAKE_<name> follows it; any other name runs
// the real program, so a tree can mix real services and fakes.
//
// A script is steps separated by spaces. Replies on descriptor 4, each in
// one write:
//   ready                   the ready byte that follows a banner
//   spawned, not-spawned    the two spawn statuses
//   found:N                 a found count of N parties
//   finished                the fifo-finished byte
//   killed:N                "killed here", with a count of N descendants
//   killed-below:N          "found below", with a count of N
//   kill-not-found          "not here"
//   reply:HEX               these bytes, for a reply no real service sends
// Messages from descriptor 3, logged one per line in <name>.log:
//   read                    one message; at end of file the fake exits
//   read-all                every message until end of file
// FIFOs of an exchange:
//   claim:PATH              make the FIFO PATH (mode 0600), as a party makes
//                           its receiving FIFO before its found count
//   fifo-write:PATH:N       open PATH for writing, write the secret N (8
//                           bytes, as a service does), close
//   fifo-bytes:PATH:HEX     open PATH for writing, write these bytes in one
//                           write, close: a secret no real service sends
//   fifo-read:PATH          open PATH for reading, read 8 bytes, log them,
//                           close, remove
//   swap-link:TARGET:PATH   put a symbolic link to TARGET in place of PATH
//   swap-foreign-fifo:PATH  put a FIFO of another user in place of PATH,
//                           and hold it open for reading and writing
//   log-foreign-fifo        log what that FIFO holds, without waiting
// Timing, and telling the test how far it got:
//   sleep:MS                sleep MS milliseconds
//   await:FILE              wait until FILE exists (at most 20 s, scaled as
//                           the tests' limits are)
//   tell:FILE               create FILE
//   exit:N                  exit with status N
// After the last step it logs every further message until end of file.
// A step that fails exits with one of the codes of fake_exit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "link/link.h"

static std::string log_path;
static int planted_fd = -1;

enum { OTHER_UID = 65534 };

// Why a fake ended on its own, as its exit status.
enum fake_exit {
    FAKE_LINK_ENDED = 3,    // read: end of file on descriptor 3
    FAKE_SHORT_WRITE = 4,   // a reply or a secret did not go in one write
    FAKE_FIFO_UNOPENED = 5, // fifo-write: the FIFO would not open
    FAKE_FIFO_UNREAD = 6,   // fifo-read: no FIFO, or no 8 bytes in it
    FAKE_UNKNOWN_STEP = 7,  // the script has a step not listed above
    FAKE_NO_LINK = 8,       // swap-link failed
    FAKE_NO_FOREIGN = 9,    // swap-foreign-fifo failed
};

static std::string
decode_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return bytes;
}

static void
log_bytes(const char *data, ssize_t len)
{
    FILE *log = fopen(log_path.c_str(), "a");
    for (ssize_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7f)
            fputc(c, log);
        else
            fprintf(log, "\\x%02x", c);
    }
    fputc('\n', log);
    fclose(log);
}

static bool
read_message(void)
{
    char message[512];
    ssize_t len = read(3, message, sizeof message);
    if (len <= 0)
        return false;
    log_bytes(message, len);
    return true;
}

static void
write_all(int fd, const std::string &bytes)
{
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        exit(FAKE_SHORT_WRITE);
}

// The text after "word:" when step begins with it, or null.
static const char *
argument(const std::string &step, const char *word)
{
    size_t length = strlen(word);
    if (step.compare(0, length, word) != 0 || step.size() <= length ||
        step[length] != ':')
        return nullptr;
    return step.c_str() + length + 1;
}

// "PATH:HEX" or "TARGET:PATH": the two parts.
static void
split_pair(const char *text, std::string *first, std::string *second)
{
    std::string pair = text;
    size_t colon = pair.find(':');
    *first = pair.substr(0, colon);
    *second = colon == std::string::npos ? "" : pair.substr(colon + 1);
}

static void
write_fifo(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        exit(FAKE_FIFO_UNOPENED);
    write_all(fd, bytes);
    close(fd);
}

// "PATH:N" (a secret) or "PATH:HEX" (raw bytes).
static void
write_fifo_step(const char *text, bool raw)
{
    std::string path, value;
    split_pair(text, &path, &value);
    if (raw) {
        write_fifo(path, decode_hex(value));
        return;
    }
    uint64_t secret = strtoull(value.c_str(), nullptr, 10);
    write_fifo(path, std::string((const char *)&secret, sizeof secret));
}

static void
read_fifo(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    char value[8];
    if (fd < 0 || read(fd, value, sizeof value) != sizeof value)
        exit(FAKE_FIFO_UNREAD);
    log_bytes(value, sizeof value);
    close(fd);
    unlink(path.c_str());
}

static void
swap_in_link(const char *text)
{
    std::string target, path;
    split_pair(text, &target, &path);
    std::string temporary = path + ".new";
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0)
        exit(FAKE_NO_LINK);
}

static void
swap_in_foreign_fifo(const std::string &path)
{
    std::string temporary = path + ".new";
    if (mkfifo(temporary.c_str(), 0666) != 0 ||
        chown(temporary.c_str(), OTHER_UID, OTHER_UID) != 0)
        exit(FAKE_NO_FOREIGN);
    planted_fd = open(temporary.c_str(), O_RDWR | O_NONBLOCK);
    if (planted_fd < 0 || rename(temporary.c_str(), path.c_str()) != 0)
        exit(FAKE_NO_FOREIGN);
}

static void
reply(std::initializer_list<int> bytes)
{
    std::string reply;
    for (int byte : bytes)
        reply += (char)byte;
    write_all(4, reply);
}

// The replies that a real service gives; false for any other step.
static bool
run_reply_step(const std::string &step)
{
    const char *arg;
    if (step == "ready")
        reply({READY_BYTE});
    else if (step == "spawned")
        reply({SPAWN_DONE});
    else if (step == "not-spawned")
        reply({SPAWN_NOT_FOUND});
    else if ((arg = argument(step, "found")) != nullptr)
        reply({atoi(arg)});
    else if (step == "finished")
        reply({FIFO_FINISHED});
    else if ((arg = argument(step, "killed")) != nullptr)
        reply({KILL_SELF_DONE, atoi(arg)});
    else if ((arg = argument(step, "killed-below")) != nullptr)
        reply({KILL_FOUND_BELOW, atoi(arg)});
    else if (step == "kill-not-found")
        reply({KILL_NOT_FOUND, 0});
    else
        return false;
    return true;
}

static void
run_step(const std::string &step)
{
    const char *arg;
    if (run_reply_step(step)) {
        // done
    } else if (step == "read") {
        if (!read_message())
            exit(FAKE_LINK_ENDED);
    } else if (step == "read-all") {
        while (read_message())
            ;
    } else if (step == "log-foreign-fifo") {
        char held[64];
        ssize_t len = read(planted_fd, held, sizeof held);
        log_bytes(held, len < 0 ? 0 : len);
    } else if ((arg = argument(step, "reply")) != nullptr) {
        write_all(4, decode_hex(arg));
    } else if ((arg = argument(step, "sleep")) != nullptr) {
        usleep(atoi(arg) * 1000);
    } else if ((arg = argument(step, "await")) != nullptr) {
        const char *scale = getenv("SERVICE_TIME_SCALE");
        int limit =
            20000 * (scale != nullptr && atoi(scale) > 1 ? atoi(scale) : 1);
        for (int i = 0; i < limit && access(arg, F_OK) != 0; i++)
            usleep(1000);
    } else if ((arg = argument(step, "tell")) != nullptr) {
        close(open(arg, O_WRONLY | O_CREAT, 0600));
    } else if ((arg = argument(step, "exit")) != nullptr) {
        exit(atoi(arg));
    } else if ((arg = argument(step, "claim")) != nullptr) {
        if (mkfifo(arg, 0600) != 0)
            exit(FAKE_FIFO_UNOPENED);
    } else if ((arg = argument(step, "fifo-write")) != nullptr) {
        write_fifo_step(arg, false);
    } else if ((arg = argument(step, "fifo-bytes")) != nullptr) {
        write_fifo_step(arg, true);
    } else if ((arg = argument(step, "fifo-read")) != nullptr) {
        read_fifo(arg);
    } else if ((arg = argument(step, "swap-link")) != nullptr) {
        swap_in_link(arg);
    } else if ((arg = argument(step, "swap-foreign-fifo")) != nullptr) {
        swap_in_foreign_fifo(arg);
    } else {
        exit(FAKE_UNKNOWN_STEP);
    }
}

int
main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const char *script = getenv((std::string("FAKE_") + argv[1]).c_str());
    if (script == nullptr) {
        execv(SERVICE_BINARY, argv);
        return 127;
    }
    log_path = std::string(argv[1]) + ".log";
    std::stringstream steps(script);
    for (std::string step; steps >> step;)
        run_step(step);
    while (read_message())
        ;
    return 0;
}
