// What the tree's starter leaves behind changes nothing that the tree
// does: its umask, and standard streams left non-blocking. The open files
// of those streams are the starter's too, so the tree leaves their flags
// alone and waits for input, or for room for a line, instead.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "transcript_oracle.h"

namespace {

using harness::exchanged;
using harness::Options;
using harness::Process;
using harness::spawned;
using harness::Workdir;

mode_t
mode_of(const Workdir &dir, const std::string &name)
{
    struct stat st;
    return lstat(dir.file(name).c_str(), &st) == 0 ? st.st_mode & 07777
                                                   : (mode_t)-1;
}

struct Masked {
    const char *name;
    int mask;
};

void
PrintTo(const Masked &c, std::ostream *out)
{
    *out << c.name;
}

class StarterMask : public ::testing::TestWithParam<Masked> {};

// The lock file and the FIFOs are 0600 whatever the umask: a tighter one
// would leave FIFOs that their parties may not open, and a lock file that
// every later tree in the directory refuses. Root may open any file, so
// where the tests run as root the tree runs as another user.
TEST_P(StarterMask, LockFileAndFifosAreExactlyPrivate)
{
    Workdir dir;
    Options options;
    options.start.file_mask = GetParam().mask;
    if (geteuid() == 0) {
        ASSERT_EQ(
            chown(dir.path().c_str(), harness::OTHER_UID, harness::OTHER_UID),
            0);
        options.start.uid = harness::OTHER_UID;
    }
    Process manager(dir, options);
    manager.send("spawn Manager A\nspawn Manager B\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
    EXPECT_EQ(mode_of(dir, ".service.lock"), 0600u);
    // With B stopped, A waits at its FIFOs.
    pid_t b = harness::pid_of(manager.out, "B");
    ASSERT_EQ(kill(b, SIGSTOP), 0);
    manager.send("exchange A B\n");
    ASSERT_TRUE(harness::wait_until([&] { return dir.exists("B_to_A.fifo"); }));
    EXPECT_EQ(mode_of(dir, "B_to_A.fifo"), 0600u);
    ASSERT_EQ(kill(b, SIGCONT), 0);
    ASSERT_TRUE(manager.wait_output(exchanged("A", "B")));
    manager.send("kill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(manager.err, "");
    // A later tree, with the usual umask, takes the same lock file.
    const std::string input =
        std::string(harness::TWO_CHILDREN) + "exchange A B\nkill Manager\n";
    Options usual;
    usual.start.uid = options.start.uid;
    auto later = harness::run(dir, input, usual);
    EXPECT_EQ(later.out,
              harness::expand(oracle::predict(input).out, later.out));
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(later.status, 0);
}

INSTANTIATE_TEST_SUITE_P(, StarterMask,
                         ::testing::Values(Masked{"Umask0277", 0277},
                                           Masked{"Umask0477", 0477},
                                           Masked{"Umask0777", 0777}),
                         harness::CaseName());

// Standard input left non-blocking, and nothing there yet: the Manager
// waits for its input, also for the rest of a line that comes in pieces.
TEST(Starter, NonBlockingInputIsWaitedFor)
{
    Workdir dir;
    Options options;
    options.start.nonblocking_input = true;
    Process manager(dir, options);
    EXPECT_EQ(manager.wait_exit(300), -1) << manager.err;
    manager.send("spawn Mana");
    EXPECT_EQ(manager.wait_exit(100), -1) << manager.err;
    const std::string rest =
        "ger A\nspawn Manager B\nexchange A B\nkill Manager\n";
    manager.send(rest);
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(
        manager.out,
        harness::expand(oracle::predict("spawn Mana" + rest).out, manager.out));
    EXPECT_EQ(manager.err, "");
}

// Standard output left non-blocking, and read late: once its pipe is
// full, every service waits for room, and every line arrives.
TEST(Starter, NonBlockingOutputReadLateLosesNoLine)
{
    Workdir dir;
    Options options;
    options.start.nonblocking_output = true;
    std::string input = "spawn Manager A\nspawn Manager B\nspawn A C\n";
    for (int i = 0; i < 800; i++)
        input += i % 2 == 0 ? "exchange A B\n" : "exchange C B\n";
    input += "kill Manager\n";
    oracle::Tree tree = oracle::predict(input);
    // Twice what a pipe holds, secrets not counted.
    ASSERT_GT(tree.out.size(), 2u * 64 * 1024);
    Process manager(dir, options);
    manager.send(input);
    usleep(500 * 1000 * harness::time_scale());
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(manager.out, harness::expand(tree.out, manager.out));
    EXPECT_EQ(manager.err, "");
}

} // namespace
