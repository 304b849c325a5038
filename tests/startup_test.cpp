// Start-up, the command loop's checks and the command reader, seen from
// outside: the real binary, its output, its messages and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using harness::heard;
using harness::kill_manager;
using harness::killed;
using harness::not_exist;
using harness::Options;
using harness::run;
using harness::spawned;
using harness::Workdir;

const char USAGE[] = "Usage: ./service [service_name]\n";

TEST(Startup, WrongArgumentCountPrintsUsageAndExitsZero)
{
    Workdir dir;
    for (auto argv : {std::vector<std::string>{"./service"},
                      std::vector<std::string>{"./service", "Manager", "x"}}) {
        Options options;
        options.argv = argv;
        auto result = run(dir, "", options);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, USAGE);
        EXPECT_EQ(result.status, 0);
    }
}

TEST(Startup, InvalidNameIsRefusedBeforeTheBanner)
{
    Workdir dir;
    for (const char *name : {"ABCDEFGHIJKLMNOP", "a/b", ""}) {
        SCOPED_TRACE(name);
        Options options;
        options.argv = {"./service", name};
        auto result = run(dir, "", options);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "invalid service name\n");
        EXPECT_EQ(result.status, 1);
    }
}

// Without a parent link there is no descriptor 4 for the ready byte. The
// name "manager" in lower case is a child too.
TEST(Startup, ChildStartedByHandFailsOnItsReadyByte)
{
    Workdir dir;
    for (const char *name : {"A", "manager"}) {
        Options options;
        options.argv = {"./service", name};
        auto result = run(dir, "", options);
        EXPECT_TRANSCRIPT(result.out, std::string("{banner ") + name + "}\n");
        EXPECT_EQ(result.err, "write error: Bad file descriptor\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST(Startup, ManagerBannerShowsPidAndSeededSecret)
{
    Workdir dir;
    harness::Process manager(dir);
    ASSERT_TRUE(manager.wait_output("\n"));
    EXPECT_EQ(manager.out, harness::expand("{banner Manager}\n", manager.out));
    EXPECT_NE(manager.out.find("pid: " + std::to_string(manager.pid())),
              std::string::npos);
}

// One line at the Manager: what it prints after its banner, what it writes
// on standard error, and its exit status. Every line that does not end the
// Manager is followed by the end of input.
struct GrammarCase {
    const char *name;
    const char *input;
    std::string out;
    std::string err;
};

void
PrintTo(const GrammarCase &c, std::ostream *out)
{
    *out << c.name;
}

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, OneLineAtTheManager)
{
    const GrammarCase &c = GetParam();
    Workdir dir;
    auto result = run(dir, c.input);
    EXPECT_TRANSCRIPT(result.out, std::string("{banner Manager}\n") + c.out);
    EXPECT_TREE_ENDED(result, 1, c.err);
}

const std::string END_OF_INPUT = "error reading input from stdin: Success\n";
const std::string SHORT_LINE = "received command arguments are insufficient\n";
const std::string INVALID_COMMAND = "invalid command\n";
const std::string INVALID_NAME = "invalid service name\n";

INSTANTIATE_TEST_SUITE_P(
    , Grammar,
    ::testing::Values(
        GrammarCase{"NoInput", "", "", END_OF_INPUT},
        GrammarCase{"EmptyLine", "\n", "", SHORT_LINE},
        GrammarCase{"OnlySpaces", "     \n", "", SHORT_LINE},
        GrammarCase{"SpawnWithOneName", "spawn A\n", "", SHORT_LINE},
        GrammarCase{"KillWithoutName", "kill\n", "", SHORT_LINE},
        GrammarCase{"ExchangeWithOneName", "exchange A\n", "", SHORT_LINE},
        GrammarCase{"Killall", "killall\n", "", INVALID_COMMAND},
        GrammarCase{"KillallWithNames", "killall A B\n", "", INVALID_COMMAND},
        GrammarCase{"ExchangeFoundone", "exchange_foundone A B\n", "",
                    INVALID_COMMAND},
        GrammarCase{"ExchangeFoundoneAlone", "exchange_foundone\n", "",
                    INVALID_COMMAND},
        GrammarCase{"WordWithCapital", "Spawn A B\n", "", INVALID_COMMAND},
        GrammarCase{"TabIsPartOfTheWord", "spawn\tA B\n", "", INVALID_COMMAND},
        GrammarCase{"NewServiceNamedManager", "spawn Manager Manager\n", "",
                    INVALID_NAME},
        GrammarCase{"NameOfSixteenBytes", "spawn Manager ABCDEFGHIJKLMNOP\n",
                    "", INVALID_NAME},
        GrammarCase{"ParentNameWithSlash", "spawn ../x A\n", "", INVALID_NAME},
        GrammarCase{"KillNameWithSlash", "kill a/b\n", "", INVALID_NAME},
        GrammarCase{"ExchangeNameWithSlash", "exchange A b/c\n", "",
                    INVALID_NAME},
        GrammarCase{"ExtraNameIsIgnored", "kill A B\n",
                    heard("Manager", "kill A") + not_exist("A"), END_OF_INPUT},
        GrammarCase{"NameOfFifteenBytes", "kill ABCDEFGHIJKLMNO\n",
                    heard("Manager", "kill ABCDEFGHIJKLMNO") +
                        not_exist("ABCDEFGHIJKLMNO"),
                    END_OF_INPUT},
        GrammarCase{"LastLineWithoutNewline", "kill A",
                    heard("Manager", "kill A") + not_exist("A"), END_OF_INPUT},
        GrammarCase{"CarriageReturnIsPartOfTheName", "kill A\r\n",
                    heard("Manager", "kill A\r") + not_exist("A\r"),
                    END_OF_INPUT},
        GrammarCase{"RunsOfSpacesAndWordsAfterTheThird",
                    "  spawn   Z  Y  extra words\n",
                    heard("Manager", "spawn Z Y") + not_exist("Z"),
                    END_OF_INPUT},
        GrammarCase{"TwoLines", "kill A\nkill B\n",
                    heard("Manager", "kill A") + not_exist("A") +
                        heard("Manager", "kill B") + not_exist("B"),
                    END_OF_INPUT},
        GrammarCase{"EmptyLineEndsTheSession", "kill Q\n\nkill B\n",
                    heard("Manager", "kill Q") + not_exist("Q"), SHORT_LINE}),
    harness::CaseName());

// getline grows the buffer for a long line, and later lines still fit.
TEST(CommandLoop, LongLinesAreReadWhole)
{
    Workdir dir;
    std::string spaces(600, ' ');
    std::string junk(5000, 'x');
    auto result =
        run(dir, "spawn" + spaces + "Manager" + spaces + "A\n" + "kill" +
                     spaces + "A" + spaces + junk + "\n" + junk + "\n");
    EXPECT_TRANSCRIPT(result.out,
                      ("{banner Manager}\n" +
                       heard("Manager", "spawn Manager A") + "{banner A}\n" +
                       spawned("Manager", "A") +
                       heard({"Manager", "A"}, "kill A") + killed("A", 0)));
    EXPECT_TREE_ENDED(result, 1, "invalid command\n");
}

// A NUL byte ends the text that the splitter sees.
TEST(CommandLoop, NulByteEndsTheLine)
{
    Workdir dir;
    auto result = run(dir, std::string("kill A\0B C\n", 11));
    EXPECT_TRANSCRIPT(
        result.out,
        ("{banner Manager}\n" + heard("Manager", "kill A") + not_exist("A")));
    EXPECT_EQ(result.status, 1);
}

// The Manager's end takes the whole tree down: each child reads end of
// file on its link, one level after the other.
TEST(CommandLoop, EndOfInputOrBadLineEndsTheWholeTree)
{
    struct {
        const char *last_line;
        const char *manager_error;
    } cases[] = {
        {"", "error reading input from stdin: Success\n"},
        {"bogus\n", "invalid command\n"},
        {"spawn B\n", "received command arguments are insufficient\n"},
    };
    Workdir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last_line);
        auto result =
            run(dir, std::string("spawn Manager A\nspawn A B\n") + c.last_line);
        EXPECT_TREE_ENDED(result, 1,
                          std::string(c.manager_error) +
                              "error reading from pipe: Success\n"
                              "error reading from pipe: Success\n");
    }
}

} // namespace

namespace {

// Whoever may write the working directory could put their own program at
// ./service, or take an exchange's FIFOs away midway: the Manager refuses
// a directory that anyone may write unless it is sticky, before its
// banner. A sticky one (as /tmp) and one that only a group may write (as a
// umask of 002 makes them) are accepted.
TEST(Startup, DirectoryAnyoneMayWriteIsRefused)
{
    struct {
        mode_t mode;
        bool refused;
    } cases[] = {
        {0777, true},  {0703, true},  {01777, false},
        {0775, false}, {0755, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Workdir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
        auto result = run(dir, "spawn Manager A\nkill Manager\n");
        if (c.refused) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "working directory writable by others\n");
            EXPECT_EQ(result.status, 1);
        } else {
            EXPECT_EQ(harness::from_heard(result.out, "kill"), kill_manager(1));
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
        }
        EXPECT_TRUE(result.tree_gone);
        EXPECT_FALSE(dir.exists(".service.lock") && c.refused);
    }
}

// A Manager that cannot look at its working directory (one that it may
// no longer search, started by an absolute path) says so before its
// banner, instead of running a tree that could not start its children.
TEST(Startup, WorkingDirectoryThatCannotBeCheckedIsRefused)
{
    SKIP_UNLESS_ROOT();
    Workdir dir, program;
    program.copy_program();
    ASSERT_EQ(chmod(program.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.path().c_str(), harness::OTHER_UID, harness::OTHER_UID),
              0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0600), 0);
    Options options;
    options.start.uid = harness::OTHER_UID;
    options.program = program.file("service");
    auto result = run(dir, "spawn Manager A\nkill Manager\n", options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error checking working directory: Permission denied\n");
    EXPECT_EQ(result.status, 1);
}

// A reader of standard output that goes early, as head does, ends the
// tree with the broken-pipe signal, whatever the starter did with it:
// left it, ignored it, or blocked it (a mask that survives exec).
TEST(Startup, ReaderOfOutputGoneEndsTheTree)
{
    enum sigpipe_start { LEFT, IGNORED, BLOCKED };
    for (sigpipe_start start : {LEFT, IGNORED, BLOCKED}) {
        SCOPED_TRACE(start);
        Workdir dir;
        Options options;
        options.start.ignore_sigpipe = start == IGNORED;
        options.start.block_sigpipe = start == BLOCKED;
        harness::Process manager(dir, options);
        manager.send("spawn Manager A\n");
        ASSERT_TRUE(manager.wait_output(spawned("Manager", "A")));
        manager.close_output_reader();
        manager.send("spawn Manager B\nkill Manager\n");
        EXPECT_PROCESS_ENDED(manager, 128 + SIGPIPE);
        EXPECT_EQ(manager.err, "error reading from pipe: Success\n");
    }
}

// A parent that ignores SIGCHLD would leave every child to be reaped by
// the kernel; the tree still reaps the services it kills.
TEST(Startup, IgnoredChildSignalOfTheParentIsReset)
{
    Workdir dir;
    Options options;
    options.start.ignore_sigchld = true;
    auto result =
        run(dir, "spawn Manager A\nspawn A B\nkill B\nkill Manager\n", options);
    EXPECT_EQ(harness::from_heard(result.out, "kill B"),
              (heard({"Manager", "A", "B"}, "kill B") + killed("B", 0) +
               kill_manager(1)));
    EXPECT_TREE_ENDED(result, 0, "");
}

// A failed report line leaves its reason behind; the end of input still
// reads as the end of input.
TEST(Startup, FailedOutputLeavesNoStaleReason)
{
    Workdir dir;
    Options options;
    options.start.stdout_path = "/dev/full";
    auto result = run(dir, "", options);
    EXPECT_EQ(result.err, "error reading input from stdin: Success\n");
    EXPECT_EQ(result.status, 1);
}

// The Manager raises its soft limit of open files to the hard one, so a
// low soft limit does not cap the number of children.
TEST(Startup, LowSoftLimitOfOpenFilesIsRaised)
{
    Workdir dir;
    Options options;
    options.start.open_files_limit = 4096;
    options.start.open_files_soft = 64;
    std::string input;
    for (int i = 1; i <= 40; i++)
        input += "spawn Manager c" + std::to_string(i) + "\n";
    auto result = run(dir, input + "kill Manager\n", options);
    EXPECT_EQ(harness::from_heard(result.out, "kill Manager"),
              kill_manager(40));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// The tree runs on the one CPU the Manager started on, within the set it
// was given; SERVICE_PIN=0 leaves the set as it was.
TEST(Startup, TheTreeRunsOnOneCpu)
{
    // The last two, so that a tree pinned to CPU 0 is seen.
    std::vector<int> mine = harness::allowed_cpus(0);
    std::vector<int> given(mine.end() - std::min<size_t>(mine.size(), 2),
                           mine.end());
    struct {
        const char *pin;
        std::vector<int> cpus;
    } cases[] = {{nullptr, {}}, {nullptr, given}, {"0", given}, {"1", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pin ? c.pin : "unset") + ", " +
                     std::to_string(c.cpus.size()) + " CPUs given");
        Workdir dir;
        Options options;
        options.start.cpus = c.cpus;
        if (c.pin != nullptr)
            options.env["SERVICE_PIN"] = c.pin;
        harness::Process manager(dir, options);
        manager.send("spawn Manager A\n");
        ASSERT_TRUE(manager.wait_output(spawned("Manager", "A")));
        std::vector<int> allowed = c.cpus.empty() ? mine : c.cpus;
        std::vector<int> root = harness::allowed_cpus(manager.pid());
        std::vector<int> child =
            harness::allowed_cpus(harness::pid_of(manager.out, "A"));
        if (c.pin != nullptr && std::string(c.pin) == "0") {
            EXPECT_EQ(root, allowed);
        } else {
            ASSERT_EQ(root.size(), 1u);
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), root[0]),
                      allowed.end());
        }
        EXPECT_EQ(child, root);
        manager.send("kill Manager\n");
        EXPECT_EQ(manager.wait_exit(), 0);
    }
}

// A standard stream that cannot be looked at is taken as open: nothing
// is opened in its place, and the tree runs as usual.
TEST(Startup, StreamThatCannotBeLookedAtIsLeftAlone)
{
    Workdir dir;
    Options options;
    options.failing_call =
        harness::failing_call(SYS_fcntl, EIO, {STDIN_FILENO, F_GETFD});
    harness::Process manager(dir, options);
    manager.send("spawn Manager A\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "A")));
    // At the Manager the lock on 5 and its watch on 6, the link to A on
    // 4 and 7; at A its link and the lock.
    EXPECT_EQ(harness::open_descriptors(manager.pid()),
              (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
    EXPECT_EQ(harness::open_descriptors(harness::pid_of(manager.out, "A")),
              (std::vector<int>{0, 1, 2, 3, 4, 5}));
    manager.send("kill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(manager.err, "");
}

// Only the Manager looks at its directory's mode, before its first line:
// one opened up to everyone later is the starter's to answer for, and
// the tree goes on as it began.
TEST(Startup, DirectoryOpenedUpLaterLeavesTheTreeAsItWas)
{
    Workdir dir;
    harness::Process manager(dir);
    ASSERT_TRUE(manager.wait_output("\n"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    manager.send("spawn Manager A\nspawn A B\nkill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(harness::from_heard(manager.out, "kill"), kill_manager(2));
    EXPECT_EQ(manager.err, "");
}

} // namespace
