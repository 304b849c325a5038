// A stand-in for ./service in a test directory, to see what a parent sends
// and how it takes replies that a real service never gives. A service
// whose name has a script in FAKE_<name> follows it; any other name runs
// the real program, so a tree can mix real services and fakes.
//
// Steps, separated by spaces:
//   w:HEX        write these bytes on descriptor 4 in one write
//   r            read one message from descriptor 3 into <name>.log
//   s:MS         sleep
//   fw:PATH:HEX  open the FIFO PATH for writing, write the bytes, close
//   fr:PATH      open the FIFO PATH for reading, read 8 bytes, close, remove
//   g:FILE       wait (at most 20 s) until FILE exists, as the test's go
//   t:FILE       create FILE, to tell the test how far the script got
//   x:N          exit with status N
//   ln:TARGET:PATH  put a symbolic link to TARGET in place of PATH at once
//   ff:PATH      put a FIFO of another user in place of PATH at once, and
//                hold it open for reading and writing
//   fh           log what the FIFO of ff holds (without waiting)
//   e            log every message until end of file on descriptor 3
// After the last step it logs every further message until end of file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static std::string log_path;
static int planted_fd = -1;

enum { OTHER_UID = 65534 };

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
        exit(4);
}

static void
run_step(const std::string &step)
{
    if (step == "r") {
        if (!read_message())
            exit(3);
    } else if (step.rfind("w:", 0) == 0) {
        write_all(4, decode_hex(step.substr(2)));
    } else if (step.rfind("s:", 0) == 0) {
        usleep(atoi(step.c_str() + 2) * 1000);
    } else if (step.rfind("g:", 0) == 0) {
        for (int i = 0; i < 20000 && access(step.c_str() + 2, F_OK) != 0; i++)
            usleep(1000);
    } else if (step.rfind("t:", 0) == 0) {
        close(open(step.c_str() + 2, O_WRONLY | O_CREAT, 0600));
    } else if (step.rfind("x:", 0) == 0) {
        exit(atoi(step.c_str() + 2));
    } else if (step.rfind("fw:", 0) == 0) {
        size_t colon = step.find(':', 3);
        int fd = open(step.substr(3, colon - 3).c_str(), O_WRONLY);
        if (fd < 0)
            exit(5);
        write_all(fd, decode_hex(step.substr(colon + 1)));
        close(fd);
    } else if (step.rfind("fr:", 0) == 0) {
        std::string path = step.substr(3);
        int fd = open(path.c_str(), O_RDONLY);
        char value[8];
        if (fd < 0 || read(fd, value, sizeof value) != sizeof value)
            exit(6);
        log_bytes(value, sizeof value);
        close(fd);
        unlink(path.c_str());
    } else if (step.rfind("ln:", 0) == 0) {
        size_t colon = step.find(':', 3);
        std::string path = step.substr(colon + 1), temporary = path + ".new";
        if (symlink(step.substr(3, colon - 3).c_str(), temporary.c_str()) !=
                0 ||
            rename(temporary.c_str(), path.c_str()) != 0)
            exit(8);
    } else if (step.rfind("ff:", 0) == 0) {
        std::string path = step.substr(3), temporary = path + ".new";
        if (mkfifo(temporary.c_str(), 0666) != 0 ||
            chown(temporary.c_str(), OTHER_UID, OTHER_UID) != 0)
            exit(9);
        planted_fd = open(temporary.c_str(), O_RDWR | O_NONBLOCK);
        if (planted_fd < 0 || rename(temporary.c_str(), path.c_str()) != 0)
            exit(9);
    } else if (step == "e") {
        while (read_message())
            ;
    } else if (step == "fh") {
        char held[64];
        ssize_t len = read(planted_fd, held, sizeof held);
        log_bytes(held, len < 0 ? 0 : len);
    } else {
        exit(7);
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
