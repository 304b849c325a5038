// The link between a parent and its children: descriptors, the exact bytes
// on the link, and what each side accepts. A fake ./service plays a child
// that misbehaves; the test itself plays a parent.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "link/link.h"

namespace {

using harness::from;
using harness::heard;
using harness::Options;
using harness::pid_of;
using harness::Process;
using harness::run;
using harness::spawned;
using harness::Workdir;

void expect_descriptors_of_each_link(const Options &options);

// The Manager's first link takes 3, 4, 6 and 7 around the tree's lock on
// 5: its record keeps write_fd 4 and read_fd 6, and the child still finds
// its link on 3 and 4. Where
// close_range is missing or refused (here refused as an old kernel or a
// sandbox would), the new process copies the table and the rest is closed
// when it runs the program; with the standard streams closed too, they
// are /dev/null in every service and the links keep their numbers.
TEST(ChildTable, DescriptorsOfEachLink)
{
    struct {
        const char *name;
        int close_range_errno;
        bool close_output;
    } cases[] = {
        {"with close_range", 0, false},
        {"without close_range", ENOSYS, false},
        {"without close_range, streams closed", ENOSYS, true},
        {"close_range refusing its flags", EINVAL, false},
        {"close_range denied by a sandbox", EPERM, false},
        {"with close_range, streams closed", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        if (c.close_range_errno != 0)
            options.failing_call =
                harness::failing_call(SYS_close_range, c.close_range_errno);
        options.start.close_output = c.close_output;
        expect_descriptors_of_each_link(options);
    }
}

// Started with standard output and error closed, a Manager whose first
// pipe took 1 and 2 would send its messages for standard error down the
// link as commands ("spawn or x does not exist" to the child "or").
TEST(ChildTable, ClosedStandardStreamsCarryNoMessageDownALink)
{
    for (const char *input :
         {"spawn Manager or\nexchange spawn x\nkill Manager\n",
          "spawn Manager A\nspawn A B\nexchange A C\nkill B\nkill Manager\n"}) {
        SCOPED_TRACE(input);
        Workdir dir;
        Options options;
        options.start.close_output = true;
        auto result = run(dir, input, options);
        EXPECT_TREE_GONE_WITH(result, 0);
    }
}

// A Manager started with descriptors of its own, not close-on-exec, as a
// shell may leave them: its children get only their link and the tree's
// lock, and the Manager keeps what it was given, but for the lock's
// number. The lock file's open lands below the lock's number, on it (3
// and 4 taken), or above it (its number taken too); wherever it lands,
// every service holds the one open file there, inherited.
TEST(ChildTable, InheritedDescriptorsStayWithTheManager)
{
    const std::vector<int> inherited_sets[] = {{}, {3, 4}, {3, 4, 5, 6, 9}};
    for (const std::vector<int> &inherited : inherited_sets) {
        SCOPED_TRACE(::testing::PrintToString(inherited));
        Workdir dir;
        Options options;
        options.start.inherited = inherited;
        Process manager(dir, options);
        manager.send("spawn Manager A\nspawn A B\nspawn Manager C\n");
        ASSERT_TRUE(manager.wait_output(spawned("Manager", "C")));
        pid_t m = manager.pid();
        for (int fd : inherited) {
            if (fd == TREE_LOCK_FD)
                continue;
            EXPECT_EQ(harness::descriptor_target(m, fd), "/dev/null") << fd;
        }
        for (const char *name : {"Manager", "A", "B", "C"}) {
            pid_t pid = pid_of(manager.out, name);
            EXPECT_EQ(harness::descriptor_target(pid, TREE_LOCK_FD),
                      dir.file(".service.lock"))
                << name;
            EXPECT_FALSE(harness::close_on_exec(pid, TREE_LOCK_FD)) << name;
            EXPECT_TRUE(harness::same_open_file(pid, m, TREE_LOCK_FD)) << name;
            if (pid == m)
                continue;
            std::vector<int> expected = {0, 1, 2, 3, 4, TREE_LOCK_FD};
            if (std::string(name) == "A") // and its link to B
                expected = {0, 1, 2, 3, 4, TREE_LOCK_FD, 7, 8};
            EXPECT_EQ(harness::open_descriptors(pid), expected) << name;
            EXPECT_EQ(harness::descriptor_target(pid, 3).rfind("pipe:", 0), 0u)
                << name;
        }
        manager.send("kill Manager\n");
        EXPECT_EQ(manager.wait_exit(), 0);
        EXPECT_EQ(manager.err, "");
    }
}

void
expect_descriptors_of_each_link(const Options &options)
{
    Workdir dir;
    Process manager(dir, options);
    manager.send("spawn Manager A\nspawn A B\n");
    std::vector<pid_t> a, b;
    ASSERT_TRUE(harness::wait_until([&] {
        a = harness::children_of(manager.pid());
        b = a.empty() ? a : harness::children_of(a[0]);
        // Once B runs the program, A goes on and closes B's ends of the
        // link; until then the two share A's table.
        return b.size() == 1 && harness::program_name_of(b[0]) == "B" &&
               harness::open_descriptors(a[0]).size() == 8;
    }));
    pid_t m = manager.pid();

    // The Manager's 6 is the watch on the lock file.
    EXPECT_EQ(harness::open_descriptors(m),
              (std::vector<int>{0, 1, 2, 4, TREE_LOCK_FD, 6, 7}));
    EXPECT_EQ(harness::descriptor_target(m, 6), "anon_inode:inotify");
    EXPECT_EQ(harness::open_descriptors(a[0]),
              (std::vector<int>{0, 1, 2, 3, 4, TREE_LOCK_FD, 7, 8}));
    EXPECT_EQ(harness::open_descriptors(b[0]),
              (std::vector<int>{0, 1, 2, 3, 4, TREE_LOCK_FD}));
    EXPECT_EQ(harness::descriptor_target(m, 4),
              harness::descriptor_target(a[0], 3));
    EXPECT_EQ(harness::descriptor_target(m, 7),
              harness::descriptor_target(a[0], 4));
    EXPECT_NE(harness::descriptor_target(a[0], 3),
              harness::descriptor_target(b[0], 3));
    for (int fd : {4, 6, 7})
        EXPECT_TRUE(harness::close_on_exec(m, fd));
    for (int fd : {3, 4})
        EXPECT_FALSE(harness::close_on_exec(a[0], fd));
    for (int fd : {7, 8})
        EXPECT_TRUE(harness::close_on_exec(a[0], fd));
    // One open file of the lock, inherited by every service.
    for (pid_t pid : {m, a[0], b[0]}) {
        EXPECT_EQ(harness::descriptor_target(pid, TREE_LOCK_FD),
                  dir.file(".service.lock"));
        EXPECT_FALSE(harness::close_on_exec(pid, TREE_LOCK_FD));
        EXPECT_TRUE(harness::same_open_file(pid, m, TREE_LOCK_FD));
        if (options.start.close_output) {
            for (int fd : {1, 2})
                EXPECT_EQ(harness::descriptor_target(pid, fd), "/dev/null");
        }
    }

    // A's own link to the Manager still works after it created B.
    manager.send("spawn B C\nkill Manager\n");
    EXPECT_PROCESS_ENDED(manager, 0);
    if (!options.start.close_output) {
        EXPECT_NE(manager.out.find(spawned("B", "C")), std::string::npos);
        EXPECT_EQ(manager.err, "");
    }
}

// The end of a tree whose only command, spawn Manager A, failed: the
// Manager heard it, said why on standard error, and the tree is gone.
void
expect_spawn_failed(const harness::Result &result, const std::string &err)
{
    EXPECT_TRANSCRIPT(result.out, ("{banner Manager}\n" +
                                   heard("Manager", "spawn Manager A")));
    EXPECT_TREE_ENDED(result, 1, err);
}

TEST(ChildTable, MissingExecutableFailsTheSpawn)
{
    Workdir dir;
    unlink(dir.file("service").c_str());
    Options options;
    options.program = SERVICE_BINARY;
    options.argv = {"service", "Manager"};
    auto result = run(dir, "spawn Manager A\n", options);
    expect_spawn_failed(result, "exec error: No such file or directory\n"
                                "read error: Success\n");
}

// A ready byte other than 1, or none at all, fails the spawn.
struct ReadyCase {
    const char *name;
    const char *script; // the new service's
};

void
PrintTo(const ReadyCase &c, std::ostream *out)
{
    *out << c.name;
}

class BadReadyByte : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(BadReadyByte, FailsTheSpawn)
{
    Workdir dir;
    Options options = dir.use_fake("A", GetParam().script);
    auto result = run(dir, "spawn Manager A\n", options);
    expect_spawn_failed(result, "read error: Success\n");
}

INSTANTIATE_TEST_SUITE_P(, BadReadyByte,
                         ::testing::Values(ReadyCase{"a byte of 2", "reply:02"},
                                           ReadyCase{"a byte of 0", "reply:00"},
                                           ReadyCase{"none", "exit:0"}),
                         harness::CaseName());

// Near the limit of open descriptors: without room for the two pipes
// (around the lock on 5 and the Manager's watch of it on 6) the creator
// fails; without room to move the link
// into place, the new process fails before its ready byte, and never runs
// with a broken link.
struct LimitCase {
    long limit;
    const char *err;
};

void
PrintTo(const LimitCase &c, std::ostream *out)
{
    *out << c.limit;
}

class DescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimit, FailsTheSpawnCleanly)
{
    const LimitCase &c = GetParam();
    Workdir dir;
    Options options;
    options.start.open_files_limit = c.limit;
#ifdef SERVICE_SANITIZED
    // The leak check at exit needs descriptors of its own.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
    auto result = run(dir, "spawn Manager A\n", options);
    expect_spawn_failed(result, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    , DescriptorLimit,
    ::testing::Values(LimitCase{5, "pipe error: Too many open files\n"},
                      LimitCase{6, "pipe error: Too many open files\n"},
                      LimitCase{7, "pipe error: Too many open files\n"},
                      LimitCase{8, "pipe error: Too many open files\n"},
                      LimitCase{9, "dup error: Too many open files\n"
                                   "read error: Success\n"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) {
        return "Limit" + std::to_string(info.param.limit);
    });

// A descriptor of the link's numbers that cannot even be looked at is no
// free number: the spawn fails with the look's own reason.
TEST(ChildTable, LinkNumberThatCannotBeLookedAtFailsTheSpawn)
{
    Workdir dir;
    Options options;
    options.failing_call =
        harness::failing_call(SYS_fcntl, EIO, {PARENT_IN_FD, F_GETFD});
    auto result = run(dir, "spawn Manager A\n", options);
    expect_spawn_failed(result, "dup error: Input/output error\n");
}

// The new process shares its creator's state until it runs the program: a
// failure there must not run the creator's exit handlers. Here the test
// process is the creator, with a handler of its own.
TEST(ChildTable, NewProcessThatFailsRunsNoExitHandler)
{
    Workdir dir;
    unlink(dir.file("service").c_str());
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t creator = fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
        setpgid(0, 0);
        dup2(err[1], STDERR_FILENO);
        if (chdir(dir.path().c_str()) != 0)
            _exit(2);
        atexit([] {
            const char ran[] = "exit handler ran\n";
            ssize_t written = write(STDERR_FILENO, ran, sizeof ran - 1);
            (void)written;
            // The new process is the creator's child: its status is here.
            int status = 0;
            if (waitpid(-1, &status, __WALL) > 0)
                dprintf(STDERR_FILENO, "new process status %d\n",
                        harness::exit_code(status));
        });
        spawn_child("A");
        _exit(3);
    }
    setpgid(creator, creator);
    close(err[1]);
    std::string text;
    bool ended = harness::wait_until([&] {
        struct pollfd readable = {err[0], POLLIN, 0};
        if (poll(&readable, 1, 0) <= 0)
            return false;
        char chunk[256];
        ssize_t n = read(err[0], chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, n);
        return n <= 0;
    });
    close(err[0]);
    // Whatever it started goes with it, also when the test fails.
    kill(-creator, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(creator, &status, 0), creator);
    ASSERT_TRUE(ended);
    EXPECT_EQ(harness::exit_code(status), 1);
    EXPECT_EQ(text.substr(0, text.find("exit handler ran\n") + 17),
              "exec error: No such file or directory\n"
              "read error: Success\n"
              "exit handler ran\n");
    EXPECT_EQ(text.find("exit handler ran\n"),
              text.rfind("exit handler ran\n"));
    EXPECT_NE(text.find("exit handler ran\nnew process status 1\n"),
              std::string::npos)
        << text;
}

class ChildSide : public ::testing::Test {
  protected:
    ChildSide() : child(dir, options()) {}

    static Options options()
    {
        Options o;
        o.argv = {"./service", "X"};
        o.parent_link = true;
        return o;
    }

    void SetUp() override
    {
        ASSERT_EQ(child.link_receive(1), "\x01");
        ASSERT_TRUE(child.wait_output("\n"));
        ASSERT_EQ(child.out, harness::expand("{banner X}\n", child.out));
        child.out.clear();
    }

    Workdir dir;
    Process child;
};

// The replies of a service without children, and its orderly end; the
// exit order is accepted whatever its second byte.
TEST_F(ChildSide, RepliesToEveryMessageWord)
{
    child.link_send("spawn Q R");
    EXPECT_EQ(child.link_receive(1), std::string(1, '\0'));
    child.link_send("kill Q");
    EXPECT_EQ(child.link_receive(2).substr(0, 1), std::string(1, '\0'));
    child.link_send("exchange A B");
    EXPECT_EQ(child.link_receive(1), std::string(1, '\0'));
    child.link_send("exchange_foundone A B");
    EXPECT_EQ(child.link_receive(1), std::string(1, '\0'));
    child.link_send("kill X");
    EXPECT_EQ(child.link_receive(2), std::string("\x02\x00", 2));
    child.link_send("\x03\x55");
    EXPECT_PROCESS_ENDED(child, 0);
    EXPECT_EQ(child.out,
              (heard("X", "spawn Q R") + heard("X", "kill Q") +
               heard({"X", "X"}, "exchange A B") + heard("X", "kill X")));
    EXPECT_EQ(child.err, "");
}

TEST_F(ChildSide, KillallPrintsNothingAndRefusesABadExitOrder)
{
    child.link_send("killall");
    EXPECT_EQ(child.link_receive(2), std::string("\x02\x00", 2));
    child.link_send(std::string("\x04\x00", 2));
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "kill status invalid\n");
}

TEST_F(ChildSide, ParentEndingWhileIdleEndsTheChild)
{
    child.link_close();
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.err, "error reading from pipe: Success\n");
}

TEST_F(ChildSide, ParentEndingBeforeTheExitOrderEndsTheChild)
{
    child.link_send("killall");
    EXPECT_EQ(child.link_receive(2), std::string("\x02\x00", 2));
    child.link_close();
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.err,
              "error waiting for parent to agree suicide: Success\n");
}

TEST_F(ChildSide, MessageTooLongForTheBufferIsRefused)
{
    child.link_send("kill " + std::string(123, 'x'));
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "link message too long\n");
}

// The longest message that a service takes: 127 bytes, one less than its
// buffer, whose last byte is kept for the terminator.
TEST_F(ChildSide, LongestMessageIsTaken)
{
    const std::string message = "kill Q" + std::string(121, ' ');
    ASSERT_EQ(message.size(), 127u);
    child.link_send(message);
    EXPECT_EQ(child.link_receive(2), std::string("\x00\x00", 2));
    EXPECT_EQ(child.out, heard("X", "kill Q"));
    EXPECT_EQ(child.err, "");
}

TEST_F(ChildSide, CommandWordsOfTheManagerOnlyAreRefused)
{
    child.link_send("bogus A B");
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.err, "invalid command\n");
}

// A party whose parent ends between its found count and the arming of its
// guard (here the child is stopped meanwhile) sees the end once the guard
// is armed, instead of blocking at its FIFO open for ever: the kernel's
// signal comes only for an end after the arming.
TEST_F(ChildSide, PartyWhoseParentEndedBeforeItsGuardLeaves)
{
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::process_state(child.pid()) == 'T'; }));
    child.link_send("exchange_foundone Z X");
    child.link_close_messages();
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    EXPECT_EQ(child.link_receive(1), "\x01");
    EXPECT_EQ(child.wait_exit(5000), 1);
    EXPECT_EQ(child.out, heard("X", "exchange Z X"));
    EXPECT_EQ(child.err, "error reading from pipe: Success\n");
}

// Two names whose FIFOs are one file both ways are refused in either
// message word, before the has-received line.
TEST_F(ChildSide, NamesWhoseFifosCoincideAreRefused)
{
    child.link_send("exchange_foundone x x_to_x");
    EXPECT_EQ(child.wait_exit(), 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "invalid service name\n");
}

} // namespace
