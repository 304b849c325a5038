// Runs the real service binary in a fresh temporary directory, feeds it
// command lines, and collects its standard output, standard error and exit
// status, always within a time limit. Every process started here runs in
// a process group of its own, which is killed and reaped when the run ends,
// so no test leaves a process behind, also when it fails.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "tracing.h"

namespace harness {

/* ---- the process runner (harness.cpp) ---- */

// A system call that fails with errno_value for the program and all it
// starts; only where its first arguments are those of args that are not
// negative (-1 matches any value). Made by failing_call below.
struct FailingCall {
    long number = -1;
    int errno_value = 0;
    long args[3] = {-1, -1, -1};
};

// The system call `number` fails with errno_value, where its first
// arguments are `args` (none: every call of it).
FailingCall failing_call(long number, int errno_value,
                         std::initializer_list<long> args = {});

// How the process finds its world when it starts, where a test needs it
// otherwise.
struct Surroundings {
    uid_t uid = (uid_t)-1;       // run as this user (and its group)
    long open_files_limit = -1;  // soft and hard RLIMIT_NOFILE
    long open_files_soft = -1;   // a lower soft limit, with the above
    bool ignore_sigchld = false; // as some daemons leave it for their children
    bool ignore_sigpipe = false; // as some shells and daemons do
    bool block_sigpipe = false;  // blocked, a mask that survives exec
    bool close_output = false;   // start with descriptors 1 and 2 closed
    std::string stdout_path;     // standard output to this file instead
    std::vector<int> cpus;       // the CPUs it may run on, as taskset sets
    std::vector<int> inherited;  // left open on /dev/null, as a shell may
    bool read_only_directory = false; // its directory on a read-only mount
    int file_mask = -1;               // the umask it inherits
    bool nonblocking_input = false;   // its standard input's file, so
    bool nonblocking_output = false;  // or its standard output's
};

struct Options {
    std::vector<std::string> argv = {"./service", "Manager"};
    std::string program = "./service";      // relative to the directory
    std::map<std::string, std::string> env; // a fake's script goes here
    bool parent_link = false; // descriptors 3 and 4 lead to the test
    FailingCall failing_call;
    Surroundings start;
};

// A user id that owns nothing in the test directories.
enum { OTHER_UID = 65534 };

// Tests that give files away, or run a tree as OTHER_UID, need root: run
// as another user they skip with this reason, or with their own.
#define SKIP_UNLESS_ROOT_BECAUSE(why)                                          \
    do {                                                                       \
        if (geteuid() != 0) {                                                  \
            GTEST_SKIP() << "needs root: " << (why);                           \
        }                                                                      \
    } while (0)
#define SKIP_UNLESS_ROOT()                                                     \
    SKIP_UNLESS_ROOT_BECAUSE("it runs a tree or makes files as another user")

// A scoped temporary directory with "service" linked to the built binary.
class Workdir {
  public:
    explicit Workdir(const char *binary = SERVICE_BINARY);
    ~Workdir();
    Workdir(const Workdir &) = delete;
    Workdir &operator=(const Workdir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const;
    bool exists(const std::string &name) const;
    // The FIFO files that exchanges left in the directory.
    std::vector<std::string> fifo_files() const;
    // Puts the fake service in place of ./service, with a script for the
    // service `name`, and returns the options that pass the script on.
    // Names without a script still run the real program.
    Options use_fake(const std::string &name, const std::string &script);
    // Puts a copy of the program in place of the link to it, for a user
    // who may not reach the build (a clone in a private home).
    void copy_program() const;
    std::string read_file(const std::string &name) const;
    void write_file(const std::string &name, const std::string &text) const;

  private:
    std::string path_;
};

// Every time limit below is stretched by SERVICE_TIME_SCALE (a whole
// number, 1 when unset), which the sanitizer presets and CI set: a slow or
// busy machine makes no test fail that a quiet one passes.
enum { DEFAULT_TIMEOUT_MS = 20000 };
int time_scale(void);

// Tests poll what they cannot be told: checks `condition` every
// millisecond until it holds (true) or timeout_ms has passed (false).
bool wait_until(const std::function<bool()> &condition,
                int timeout_ms = DEFAULT_TIMEOUT_MS);

// A wait status as one number: the exit status, or 128 + the signal.
int exit_code(int wait_status);

class Process {
  public:
    Process(const Workdir &dir, const Options &options = Options());
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string &text);
    void close_input();
    // Stops reading standard output and closes its pipe, as a reader such
    // as head does when it has had enough.
    void close_output_reader();
    // Wait until standard output (or error) holds needle; false on timeout.
    bool wait_output(const std::string &needle,
                     int timeout_ms = DEFAULT_TIMEOUT_MS);
    bool wait_error(const std::string &needle,
                    int timeout_ms = DEFAULT_TIMEOUT_MS);
    // Reads what the process has written, for up to timeout_ms.
    void poll_output(int timeout_ms) { pump(timeout_ms); }
    // Exit status, 128 + signal for a signal, -1 on timeout.
    int wait_exit(int timeout_ms = DEFAULT_TIMEOUT_MS);
    // Waits until every process of the group has ended and reads both
    // streams to their end; false if something is still running.
    bool wait_tree_gone(int timeout_ms = DEFAULT_TIMEOUT_MS);

    // With Options::parent_link: the test's ends of the link.
    void link_send(const std::string &bytes);
    std::string link_receive(size_t len, int timeout_ms = DEFAULT_TIMEOUT_MS);
    void link_close();
    // Closes only the message end, as a parent that ends would, while the
    // test still reads replies.
    void link_close_messages();

    std::string out, err;

  private:
    bool pump(int timeout_ms);
    bool wait_text(const std::string &text, const std::string &needle,
                   int timeout_ms);
    void reap_group();

    pid_t pid_ = -1;
    int status_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int link_write_ = -1, link_read_ = -1;
    std::string pending_;
};

struct Result {
    std::string out, err;
    int status;
    bool tree_gone;
};

// Runs the program with the whole input at once and waits for the tree to
// end. Without "kill Manager" at its end the input runs out, which ends
// the tree too.
Result run(const Workdir &dir, const std::string &input,
           const Options &options = Options());

/* ---- report lines and transcripts (transcripts.cpp) ---- */

// The tree that many tests start from, and what its exchange A B prints
// up to the end of the session.
extern const char TWO_CHILDREN[];
std::string exchanged_a_b(void);

// The report lines, as the program writes them: the one place in the
// tests that spells their text. Each returns whole lines, newline and all.
// "NAME has received COMMAND", for each name in turn.
std::string heard(const std::string &name, const std::string &command);
std::string heard(std::initializer_list<std::string> names,
                  const std::string &command);
std::string spawned(const std::string &parent, const std::string &child);
std::string not_exist(const std::string &name);
std::string killed(const std::string &name, int count);
// The line of a party that acquires `value` from its peer; secret_line
// gives the value as the secret of the service `value_of`, a pattern for
// expand ({secret NAME}).
std::string acquired(const std::string &name, const std::string &peer,
                     const std::string &value);
std::string secret_line(const std::string &name, const std::string &peer,
                        const std::string &value_of);
std::string exchanged(const std::string &first, const std::string &second);
// The end of a session: the Manager hears "kill Manager" and reports its
// count of descendants.
std::string kill_manager(int count);

// A case's sentence as the name of a parameterised test: its letters and
// digits, each word capitalised ("a leaf" gives "ALeaf").
std::string case_name(const std::string &sentence);

// For INSTANTIATE_TEST_SUITE_P: names each case after its `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return case_name(info.param.name);
    }
};

// Expands {pid NAME}, {secret NAME} and {banner NAME} (NAME#2 for the
// second service of that name) from the banner lines of `out`, whose
// secrets must be the first rand() value seeded with the pid.
std::string expand(const std::string &pattern, const std::string &out);

// The pid that the banner line of service `name` (NAME#2 ...) shows.
pid_t pid_of(const std::string &out, const std::string &name);

// The output from the first line that holds `marker` on, so a test can
// compare what one command printed after the tree it needs was built.
std::string from(const std::string &out, const std::string &marker);

// The same, from the Manager's has-received line of the first command
// that begins with command_start.
std::string from_heard(const std::string &out,
                       const std::string &command_start);

// The lines of a text, without their newlines; sorted, for output whose
// order is not fixed.
std::vector<std::string> lines(const std::string &text);
std::vector<std::string> sorted_lines(const std::string &text);

/* ---- what the kernel tells of a process (probes.cpp) ---- */

// The descriptors a process holds, as seen in /proc.
std::vector<int> open_descriptors(pid_t pid);
// What a descriptor of a process refers to ("pipe:[1234]"), and whether
// it carries close-on-exec.
std::string descriptor_target(pid_t pid, int fd);
bool close_on_exec(pid_t pid, int fd);
// Whether descriptor fd of two processes is one open file (one offset,
// one flock), as the kernel's kcmp tells.
bool same_open_file(pid_t first, pid_t second, int fd);
// The state letter of a process in /proc (R, S, T, Z, ...), or 0.
char process_state(pid_t pid);
// Whether a process may have a mount namespace of its own here, as
// Surroundings::read_only_directory needs (root, and a sandbox that lets
// it).
bool mount_namespaces_allowed(void);
// The system call that a process is blocked in, or -1.
long current_call(pid_t pid);

// Whether a process holds a lock (a flock or a record lock), as
// /proc/locks shows.
bool holds_lock(pid_t pid);

/* ---- another user's process (other_user.cpp) ---- */

// A process of another user (OTHER_UID) that opens each path, relative to
// the directory, and takes an exclusive flock on it where it may; it
// holds them until the object goes.
class OtherUserLocks {
  public:
    OtherUserLocks(const Workdir &dir, const std::vector<std::string> &paths);
    ~OtherUserLocks();
    OtherUserLocks(const OtherUserLocks &) = delete;
    OtherUserLocks &operator=(const OtherUserLocks &) = delete;
    // For each path, whether it got the lock.
    const std::vector<bool> &locked() const { return locked_; }

  private:
    void end();

    pid_t pid_ = -1;
    int hold_ = -1;
    std::vector<bool> locked_;
};

/* ---- what the kernel tells of a process, continued (probes.cpp) ---- */

// The name a service runs under: its program's one argument. Until it
// runs the program, a new process shows its creator's.
std::string program_name_of(pid_t pid);

// The CPUs a process may run on.
std::vector<int> allowed_cpus(pid_t pid);
// pids of the processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid);

// strace's path on PATH, or "" where it is missing (tracing.h).
using ::find_strace;

// strace attached to a running process with `arguments`, detached again
// when it goes out of scope; attached() is false where it could not be
// (no strace, or no right to trace the process).
class Tracer {
  public:
    Tracer(pid_t traced, const std::vector<std::string> &arguments);
    ~Tracer();
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;
    bool attached() const { return attached_; }

  private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

} // namespace harness

// How a run ended: its exit status, with nothing of the tree left
// running, and (the first) what it said on standard error. Macros, so
// that a failure names the test's own line.
#define EXPECT_TREE_GONE_WITH(result, status_)                                 \
    do {                                                                       \
        EXPECT_EQ((result).status, status_);                                   \
        EXPECT_TRUE((result).tree_gone);                                       \
    } while (0)
#define EXPECT_TREE_ENDED(result, status_, err_)                               \
    do {                                                                       \
        EXPECT_EQ((result).err, err_);                                         \
        EXPECT_TREE_GONE_WITH(result, status_);                                \
    } while (0)

// The same for a process started by a test: it exits with that status,
// and every process of its group has ended.
#define EXPECT_PROCESS_ENDED(process, status_)                                 \
    do {                                                                       \
        EXPECT_EQ((process).wait_exit(), status_);                             \
        EXPECT_TRUE((process).wait_tree_gone());                               \
    } while (0)

// Compares a whole transcript with its pattern after expanding it.
#define EXPECT_TRANSCRIPT(out, pattern)                                        \
    EXPECT_EQ(out, harness::expand(pattern, out))

#endif
