/*
 * Runs a program in a temporary directory as the root of its own process group, with pipes for its
 * standard streams and, if asked, a second pair in place of a parent's link. Constructing a
 * Process forks: the child arranges descriptors, mounts, user, limits and an optional failing
 * system call before it executes the program, while the test keeps the other pipe ends. The waits
 * on output, exit and the tree go through pump, which feeds queued input and drains both outputs,
 * so neither side stalls on a full pipe. Time limits are stretched by time_scale. The destructor
 * kills the group and reaps what is left of it.
 */
#include "harness.h"
#include "harness_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace detail {

// Pass the call itself as the condition, or test it straight after: errno is read here, and
// another call in between could replace the reason.
void
check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

void
make_pipe(int fds[2])
{
    // Close-on-exec keeps stray pipe ends out of executed programs. A write end left open in one
    // would hold back the end of file that a reader waits for.
    check(pipe2(fds, O_CLOEXEC) == 0, "pipe2");
}

} // namespace detail

namespace {

using detail::check;
using detail::make_pipe;
using clock_type = std::chrono::steady_clock;

clock_type::time_point
deadline_after(int timeout_ms)
{
    // With a scale of 3, a limit of 10000 ms becomes 30 s. The cast makes the product a long
    // before it can overflow an int.
    return clock_type::now() +
           std::chrono::milliseconds((long)timeout_ms * time_scale());
}

int
remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - clock_type::now())
                    .count();
    // A passed deadline gives 0, because poll takes a negative timeout as "wait for ever".
    return left < 0 ? 0 : (int)left;
}

// Whatever mode a test left a directory of its own in (0300, 0555, ...),
// its owner may open it up again to remove what is inside.
void
remove_tree(const std::string &path)
{
    chmod(path.c_str(), 0700);
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = path + "/" + name;
        struct stat st;
        // With lstat a symbolic link to a directory is unlinked, not entered, so nothing outside
        // the tree is removed.
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(child);
        else
            unlink(child.c_str());
    }
    closedir(dir);
    rmdir(path.c_str());
}

} // namespace

// Arguments are matched by position, and a negative one matches whatever the call passes: {-1, 5}
// asks only that the second argument be 5. Values after the third are dropped.
FailingCall
failing_call(long number, int errno_value, std::initializer_list<long> args)
{
    FailingCall call;
    call.number = number;
    call.errno_value = errno_value;
    int i = 0;
    for (long arg : args)
        if (i < 3)
            call.args[i++] = arg;
    return call;
}

namespace {

// A seccomp filter, inherited by everything the program starts, that
// makes one system call fail as the kernel would refuse it.
void
install_failing_call(const FailingCall &call)
{
    // The errno travels in the low bits of the filter's return value; the kernel then skips the
    // call and hands that errno to the caller.
    const unsigned fail = SECCOMP_RET_ERRNO | (unsigned)call.errno_value;
    // The number, then each argument asked for; any mismatch allows.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call.number, 0, 0)};
    for (int i = 0; i < 3; i++) {
        if (call.args[i] < 0)
            continue;
        // The arguments begin at byte 16 of seccomp_data and take 8 bytes each, so the third is at
        // 32. One 4-byte word of each is loaded and compared.
        const __u32 offset =
            (__u32)(offsetof(seccomp_data, args[0]) + i * sizeof(__u64));
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
        filter.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call.args[i], 0, 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    size_t allow = filter.size() - 1;
    // A jump counts from the instruction after it, so its distance is known only once the filter
    // is complete. With no arguments there are 4 instructions: the jump at 1 gets 3 - 1 - 1 = 1
    // and skips the failing return. With one argument, the jumps at 1 and 3 get 3 and 1. A match
    // falls through to the next test.
    for (size_t i = 0; i < filter.size(); i++)
        if (BPF_CLASS(filter[i].code) == BPF_JMP)
            filter[i].jf = (unsigned char)(allow - i - 1);
    struct sock_fprog program = {(unsigned short)filter.size(), filter.data()};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(125);
}

// The test's pipes on 0, 1, 2 (and 3, 4), and nothing else of the test
// process; or the standard streams closed, or descriptors left open on
// /dev/null, as the surroundings say.
void
place_descriptors(const Options &options, int in, int out, int err, int link_in,
                  int link_out)
{
    const Surroundings &start = options.start;
    if (!start.stdout_path.empty())
        out = open(start.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    // The pipes are first copied to 10 and above, clear of the targets 0 to 4. Otherwise a dup2
    // onto one target could overwrite a pipe that has yet to be placed. An entry of -1 leaves its
    // target closed.
    int moved[5] = {in, out, err, link_in, link_out};
    for (int &fd : moved)
        if (fd >= 0)
            fd = fcntl(fd, F_DUPFD, 10);
    if (start.close_output)
        moved[1] = moved[2] = -1;
    for (int target = 0; target < 5; target++)
        if (moved[target] >= 0)
            dup2(moved[target], target);
        else
            close(target);
    // This also closes the copies made above, which F_DUPFD left without close-on-exec. The
    // inherited descriptors are opened afterwards, or they would be closed here too.
    close_range(options.parent_link ? 5 : 3, ~0U, 0);
    for (int fd : start.inherited) {
        int null = open("/dev/null", O_RDONLY);
        // open returns the lowest free number, which may already be the one wanted; closing it
        // then would undo the step.
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// The open file's flags, which the starter's process shares.
bool
set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What a few tests change about the process's world: signals, limits,
// the umask, the user, the standard streams' flags and the CPUs.
void
set_surroundings(const Surroundings &start)
{
    // Both dispositions are set explicitly because an ignored signal stays ignored across exec,
    // and the test process itself ignores SIGPIPE.
    signal(SIGPIPE, start.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    signal(SIGCHLD, start.ignore_sigchld ? SIG_IGN : SIG_DFL);
    if (start.block_sigpipe) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
    }
    if (start.open_files_limit >= 0) {
        long soft = start.open_files_soft >= 0 ? start.open_files_soft
                                               : start.open_files_limit;
        struct rlimit limit = {(rlim_t)soft, (rlim_t)start.open_files_limit};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The groups go first: once setuid has given up root, the process may no longer change them.
    // The group id is given the same number as the user id.
    if (start.uid != (uid_t)-1 &&
        (setgroups(0, nullptr) != 0 || setgid(start.uid) != 0 ||
         setuid(start.uid) != 0))
        _exit(124);
    if (start.file_mask >= 0)
        umask((mode_t)start.file_mask);
    if ((start.nonblocking_input && !set_nonblocking(STDIN_FILENO)) ||
        (start.nonblocking_output && !set_nonblocking(STDOUT_FILENO)))
        _exit(124);
    if (!start.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : start.cpus)
            CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
}

// The directory, read-only for this process and all it starts, in a
// mount namespace of their own: a bind mount of it on itself, remounted.
void
mount_read_only(const std::string &dir)
{
    // The mounts are made private first so that the bind mount does not spread to the rest of the
    // system. The read-only flag needs a remount of its own, since a plain bind ignores it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
              nullptr) != 0)
        _exit(122);
}

// In the new process, in its own process group.
[[noreturn]] void
start_program(pid_t test_process, const std::string &dir,
              const Options &options, int in, int out, int err, int link_in,
              int link_out)
{
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(0, 0);
    // A test process ended from outside (a timeout of the test runner)
    // runs no destructor: the root goes with it, and its tree follows.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process ended before the prctl, its death signal will never come; a changed
    // parent shows that.
    if (getppid() != test_process)
        _exit(123);
    place_descriptors(options, in, out, err, link_in, link_out);
    if (options.start.read_only_directory)
        mount_read_only(dir);
    // This follows the mount, since a directory entered earlier would still be the writable one
    // beneath it. It precedes the change of user, as mkdtemp makes the directory with mode 0700.
    if (chdir(dir.c_str()) != 0)
        _exit(126);
    for (const auto &[name, value] : options.env)
        setenv(name.c_str(), value.c_str(), 1);
    set_surroundings(options.start);
    // The filter goes in last, so that it cannot fail the set-up calls above. The execv below is
    // already subject to it.
    if (options.failing_call.number >= 0)
        install_failing_call(options.failing_call);
    std::vector<char *> argv;
    for (const std::string &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(options.program.c_str(), argv.data());
    // Failures before the program runs have statuses of their own: 122 mount, 123 parent gone, 124
    // user or stream flags, 125 filter, 126 directory, 127 exec. _exit keeps the child from
    // running the test process's exit handlers or flushing its copied buffers.
    _exit(127);
}

} // namespace

Workdir::Workdir(const char *binary)
{
    char pattern[] = "/tmp/service-test-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    path_ = pattern;
    check(symlink(binary, file("service").c_str()) == 0, "symlink");
}

Workdir::~Workdir() { remove_tree(path_); }

std::string
Workdir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

bool
Workdir::exists(const std::string &name) const
{
    struct stat st;
    return lstat(file(name).c_str(), &st) == 0;
}

std::vector<std::string>
Workdir::fifo_files() const
{
    std::vector<std::string> names;
    DIR *dir = opendir(path_.c_str());
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // FIFOs are recognised by name alone, and a file called just ".fifo" is not counted. The
        // list is sorted because readdir promises no order.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fifo") == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void
Workdir::copy_program() const
{
    const std::string link = file("service");
    char target[4096];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0)
        return; // a copy already, or no program at all
    target[length] = '\0';
    std::ifstream in(target, std::ios::binary);
    check(in.good(), "open of the program to copy");
    // The copy is completed under another name and then renamed over the link, which replaces the
    // link and not the binary it points to. The inner block closes the stream first: it flushes
    // the last bytes, and a file still open for writing cannot be executed.
    const std::string copy = file(".service-copy");
    {
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        check(out.good(), "copy of the program");
    }
    check(chmod(copy.c_str(), 0755) == 0, "chmod of the copy");
    check(rename(copy.c_str(), link.c_str()) == 0, "rename of the copy");
}

// The returned options must be given to the Process. The whole tree inherits the variable, but
// only the service of that name follows the script.
Options
Workdir::use_fake(const std::string &name, const std::string &script)
{
    unlink(file("service").c_str());
    check(symlink(FAKE_SERVICE_BINARY, file("service").c_str()) == 0,
          "symlink");
    Options options;
    options.env["FAKE_" + name] = script;
    return options;
}

std::string
Workdir::read_file(const std::string &name) const
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void
Workdir::write_file(const std::string &name, const std::string &text) const
{
    std::ofstream(file(name), std::ios::binary) << text;
}

// The settings of the whole test process, made once before any test.
// Orphans of a tree come to the test process, which reaps them, so a
// leftover service is seen and no zombie outlives a test; and a write to
// a tree that has ended fails instead of ending the tests.
class TestProcessSettings : public ::testing::Environment {
  public:
    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        signal(SIGPIPE, SIG_IGN);
    }
};

static ::testing::Environment *const test_process_settings =
    ::testing::AddGlobalTestEnvironment(new TestProcessSettings);

int
time_scale(void)
{
    // Read once and kept. Unset, non-numeric or below 1 all give 1, so limits are never shortened.
    static const int scale = [] {
        const char *text = getenv("SERVICE_TIME_SCALE");
        int value = text != nullptr ? atoi(text) : 1;
        return value >= 1 ? value : 1;
    }();
    return scale;
}

bool
wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    // The condition is tested before the clock, so it is tried at least once even with a timeout
    // of 0.
    while (!condition()) {
        if (clock_type::now() >= deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// A signal is reported as a shell would: SIGPIPE, 13, gives 141.
int
exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                  : 128 + WTERMSIG(wait_status);
}

Process::Process(const Workdir &dir, const Options &options)
{
    int in[2], out[2], err[2], message[2] = {-1, -1}, reply[2] = {-1, -1};
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    if (options.parent_link) {
        make_pipe(message);
        make_pipe(reply);
    }
    // Another user may not reach the built binary (a clone in a private
    // home, mode 0700, as most homes are).
    if (options.start.uid != (uid_t)-1)
        dir.copy_program();
    pid_t test_process = getpid();
    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0)
        start_program(test_process, dir.path(), options, in[0], out[1], err[1],
                      message[0], reply[1]);
    setpgid(pid_, pid_);
    // The test must drop its copies of the child's ends, or it would never see end of file on the
    // outputs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (options.parent_link) {
        close(message[0]);
        close(reply[1]);
        link_write_ = message[1];
        link_read_ = reply[0];
    }
    // Input larger than the pipe's room must not block the test, because the program may itself be
    // waiting for its output to be read. The read end is a separate open file, so the program's
    // input stays blocking.
    fcntl(in_, F_SETFL, O_NONBLOCK);
}

Process::~Process()
{
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    auto deadline = deadline_after(10000);
    // A zombie still counts as a member of the group, so it must be reaped before kill can report
    // ESRCH.
    while (clock_type::now() < deadline) {
        reap_group();
        if (kill(-pid_, 0) < 0 && errno == ESRCH)
            break;
        usleep(1000);
    }
    for (int fd : {in_, out_, err_, link_write_, link_read_})
        if (fd >= 0)
            close(fd);
}

// Only what fits now is written; the rest stays queued and goes out during later waits.
void
Process::send(const std::string &text)
{
    pending_ += text;
    pump(0);
}

void
Process::close_input()
{
    auto deadline = deadline_after(10000);
    // Queued text is delivered before the close, which would otherwise cut it off. At the deadline
    // the input is closed even if text remains.
    while (!pending_.empty() && in_ >= 0 && clock_type::now() < deadline)
        pump(remaining_ms(deadline));
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void
Process::close_output_reader()
{
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

// Moves data between the test and the process for up to timeout_ms, and
// returns early once something has moved.
bool
Process::pump(int timeout_ms)
{
    struct pollfd fds[3];
    int count = 0;
    if (out_ >= 0)
        fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0)
        fds[count++] = {err_, POLLIN, 0};
    if (in_ >= 0 && !pending_.empty())
        fds[count++] = {in_, POLLOUT, 0};
    if (count == 0) {
        // With nothing to poll, a short sleep keeps the callers' loops from spinning; a timeout of
        // 0 still returns at once.
        usleep(std::min(timeout_ms, 5) * 1000);
        return false;
    }
    if (poll(fds, count, timeout_ms) <= 0)
        return false;
    for (int i = 0; i < count; i++) {
        // poll also reports hang-ups and errors that were not asked for. A finished output thus
        // reaches the read below, which gives 0, and a departed reader reaches the write, which
        // fails.
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == in_) {
            ssize_t n = write(in_, pending_.data(), pending_.size());
            if (n > 0)
                pending_.erase(0, n);
            else if (n < 0 && errno != EAGAIN) {
                pending_.clear(); // the reader has gone
                close(in_);
                in_ = -1;
            }
            continue;
        }
        char chunk[4096];
        ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
        std::string &text = fds[i].fd == out_ ? out : err;
        if (n > 0) {
            text.append(chunk, n);
        } else {
            (fds[i].fd == out_ ? out_ : err_) = -1;
            close(fds[i].fd);
        }
    }
    return true;
}

bool
Process::wait_text(const std::string &text, const std::string &needle,
                   int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    // The search covers everything received so far, so waiting again for text that has already
    // come returns at once.
    while (text.find(needle) == std::string::npos) {
        if (clock_type::now() >= deadline)
            return false;
        pump(remaining_ms(deadline));
    }
    return true;
}

bool
Process::wait_output(const std::string &needle, int timeout_ms)
{
    return wait_text(out, needle, timeout_ms);
}

bool
Process::wait_error(const std::string &needle, int timeout_ms)
{
    return wait_text(err, needle, timeout_ms);
}

void
Process::reap_group()
{
    int status;
    pid_t done;
    // The root's status can be collected only once, so it is kept here for a later wait_exit,
    // which would otherwise wait in vain.
    while ((done = waitpid(-pid_, &status, WNOHANG)) > 0)
        if (done == pid_)
            status_ = exit_code(status);
}

int
Process::wait_exit(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    while (status_ < 0) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = exit_code(status);
            break;
        }
        if (clock_type::now() >= deadline)
            return -1;
        // Waiting in slices of at most 10 ms lets an exit be noticed soon even when no output
        // moves. After a timeout, reported as -1, the caller may wait again.
        pump(std::min(remaining_ms(deadline), 10));
    }
    // All it wrote before its end already waits in the pipes.
    while (pump(0))
        ;
    return status_;
}

bool
Process::wait_tree_gone(int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    for (;;) {
        reap_group();
        bool gone = kill(-pid_, 0) < 0 && errno == ESRCH;
        // Both outputs must have ended as well: a process that left the group but still holds one
        // of them keeps this false.
        if (gone && out_ < 0 && err_ < 0)
            return true;
        if (clock_type::now() >= deadline)
            return false;
        pump(std::min(remaining_ms(deadline), 10));
    }
}

void
Process::link_send(const std::string &bytes)
{
    ssize_t n = write(link_write_, bytes.data(), bytes.size());
    check(n == (ssize_t)bytes.size(), "link write");
}

// Returns fewer than len bytes on a timeout or end of file, so the caller must check the length.
// It takes no more than len, leaving later replies in the pipe, and keeps draining the standard
// outputs so that the program cannot block on them.
std::string
Process::link_receive(size_t len, int timeout_ms)
{
    auto deadline = deadline_after(timeout_ms);
    std::string bytes;
    while (bytes.size() < len && clock_type::now() < deadline) {
        struct pollfd fd = {link_read_, POLLIN, 0};
        if (poll(&fd, 1, std::min(remaining_ms(deadline), 10)) > 0) {
            char chunk[256];
            ssize_t n = read(link_read_, chunk,
                             std::min(sizeof chunk, len - bytes.size()));
            if (n <= 0)
                break;
            bytes.append(chunk, n);
        }
        pump(0);
    }
    return bytes;
}

void
Process::link_close()
{
    close(link_write_);
    close(link_read_);
    // Setting both to -1 keeps the destructor from closing numbers that may since have been
    // reused.
    link_write_ = link_read_ = -1;
}

// The program sees end of file on descriptor 3, while its replies can still be received.
void
Process::link_close_messages()
{
    close(link_write_);
    link_write_ = -1;
}

Result
run(const Workdir &dir, const std::string &input, const Options &options)
{
    Process process(dir, options);
    process.send(input);
    process.close_input();
    Result result;
    result.status = process.wait_exit();
    result.tree_gone = process.wait_tree_gone();
    // The texts are taken only after the wait for the tree, since descendants may still write
    // after the root has exited.
    result.out = process.out;
    result.err = process.err;
    return result;
}

} // namespace harness
