// Reliability: random command sequences, hostile lines among them, checked
// against the transcript oracle, which predicts every line; descriptors at
// any moment; and faults injected from outside, after which nothing of
// the tree may keep running.
//
// SERVICE_TEST_SEED sets the first seed, SERVICE_MODEL_SEQUENCES and
// SERVICE_FAULT_ROUNDS the amount of work, for longer local soak runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"
#include "link/link.h"
#include "transcript_oracle.h"

namespace {

using harness::heard;
using harness::Options;
using harness::Process;
using harness::spawned;
using harness::Workdir;

unsigned
setting(const char *name, unsigned fallback)
{
    const char *value = getenv(name);
    return value != nullptr ? (unsigned)strtoul(value, nullptr, 10) : fallback;
}

const unsigned FIRST_SEED = setting("SERVICE_TEST_SEED", 20261220);

const char *const POOL[] = {"A", "B", "C", "D", "E"};

std::string
pick(std::mt19937 &rng, const std::vector<std::string> &from)
{
    return from[rng() % from.size()];
}

// A name of the tree most of the time, so that commands find their
// services; otherwise one from the pool, which may be missing.
std::string
some_name(std::mt19937 &rng, const oracle::Tree &tree, bool manager_too)
{
    std::vector<std::string> names = tree.names();
    if (!manager_too)
        names.erase(names.begin());
    if (!names.empty() && rng() % 4 != 0)
        return pick(rng, names);
    return POOL[rng() % 5];
}

std::string
hostile_line(std::mt19937 &rng)
{
    static const std::vector<std::string> words = {
        "spawn", "kill", "exchange", "killall", "exchange_foundone",
        "Spawn", "",     "bogus",    "spawn\t", "kill\r"};
    static const std::string alphabet =
        std::string("  \t\r/AB\xff\x80xk") + '\0';
    switch (rng() % 6) {
    case 0: { // a word with any number of tokens
        std::string line = pick(rng, words);
        for (unsigned n = rng() % 5; n > 0; n--)
            line += std::string(1 + rng() % 3, ' ') + POOL[rng() % 5];
        return line;
    }
    case 1: // a token too long for a name
        return (rng() % 2 ? "kill " : "spawn Manager ") +
               std::string(16 + rng() % 3000, 'x');
    case 2: // a name that would leave the working directory
        return "exchange A ../" + std::string(POOL[rng() % 5]);
    case 3: { // any bytes
        std::string line;
        for (unsigned n = rng() % 200; n > 0; n--)
            line += alphabet[rng() % alphabet.size()];
        return line;
    }
    case 4: // spaces and the characters that are no separators
        return std::string(rng() % 4, ' ') + "kill" +
               std::string(1 + rng() % 4, ' ') + POOL[rng() % 5] +
               (rng() % 2 ? "\r" : "\t") + std::string(rng() % 3, ' ');
    default: // a very long line of spaces and a command
        return std::string(2000 + rng() % 3000, ' ') + "kill " +
               POOL[rng() % 5];
    }
}

// A command line; with `hostile`, now and then one of hostile_line's, and
// now and then "kill Manager". Names come from a pool of five, so
// duplicate names, and exchanges of them, are frequent.
std::string
random_line(std::mt19937 &rng, const oracle::Tree &tree, bool hostile = true)
{
    unsigned kind = rng() % (hostile ? 100 : 92);
    if (kind < 40)
        return "spawn " + some_name(rng, tree, true) + " " + POOL[rng() % 5];
    if (kind < 60)
        return "kill " + some_name(rng, tree, hostile && rng() % 30 == 0);
    if (kind < 92)
        return "exchange " + some_name(rng, tree, true) + " " +
               some_name(rng, tree, true);
    return hostile_line(rng);
}

struct Sequence {
    std::string input;
    oracle::Tree tree;
};

// Commands until the tree ends, or a chosen end: "kill Manager", a hostile
// line, or the end of input, with or without a last newline.
void
generate(std::mt19937 &rng, Sequence *s)
{
    unsigned length = 3 + rng() % 25;
    for (unsigned i = 0; i < length && !s->tree.ended(); i++) {
        std::string line = random_line(rng, s->tree);
        s->input += line + "\n";
        s->tree.apply(line);
    }
    if (s->tree.ended())
        return;
    unsigned end = rng() % 10;
    if (end < 6) {
        s->input += "kill Manager\n";
        s->tree.apply("kill Manager");
    } else if (end < 8) {
        std::string line = hostile_line(rng);
        s->input += line + "\n";
        s->tree.apply(line);
    } else if (end == 8) {
        s->input.pop_back(); // the last line without its newline
    }
    s->tree.end_of_input();
}

std::string
printable(const std::string &text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
            shown += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown.size() > 4000 ? shown.substr(0, 4000) + "..." : shown;
}

// What the starter leaves, which must change nothing the tree does.
struct Starter {
    const char *name;
    int file_mask;
    bool nonblocking_streams;
};

void
PrintTo(const Starter &c, std::ostream *out)
{
    *out << c.name;
}

class OracleWhateverTheStarter : public ::testing::TestWithParam<Starter> {};

TEST_P(OracleWhateverTheStarter, PredictsEveryTranscript)
{
    unsigned sequences = setting("SERVICE_MODEL_SEQUENCES", 150);
    Workdir dir;
    Options options;
    options.start.file_mask = GetParam().file_mask;
    options.start.nonblocking_input = GetParam().nonblocking_streams;
    options.start.nonblocking_output = GetParam().nonblocking_streams;
    int commands = 0;
    for (unsigned i = 0; i < sequences; i++) {
        unsigned seed = FIRST_SEED + i;
        std::mt19937 rng(seed);
        Sequence s;
        generate(rng, &s);
        for (char c : s.input)
            commands += c == '\n';
        auto result = harness::run(dir, s.input, options);
        std::string trace = "seed " + std::to_string(seed) + " (replay with " +
                            "SERVICE_TEST_SEED=" + std::to_string(seed) +
                            " SERVICE_MODEL_SEQUENCES=1), input:\n" +
                            printable(s.input);
        EXPECT_EQ(result.out, harness::expand(s.tree.out, result.out)) << trace;
        EXPECT_EQ(result.err, s.tree.err) << trace;
        EXPECT_EQ(result.status, s.tree.status) << trace;
        EXPECT_TRUE(result.tree_gone) << trace;
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{}) << trace;
        if (HasFailure())
            return;
    }
    RecordProperty("sequences", (int)sequences);
    RecordProperty("commands", commands);
    printf("model sequences %u, command lines %d\n", sequences, commands);
}

INSTANTIATE_TEST_SUITE_P(
    , OracleWhateverTheStarter,
    ::testing::Values(Starter{"AsUsuallyStarted", -1, false},
                      Starter{"WithUmask0777", 0777, false},
                      Starter{"WithNonBlockingStreams", -1, true}),
    harness::CaseName());

// Waits until the output is what the oracle predicts so far.
bool
wait_transcript(Process &process, const oracle::Tree &tree)
{
    bool overshot = false;
    bool ended = harness::wait_until([&] {
        process.poll_output(1);
        std::string expected = harness::expand(tree.out, process.out);
        overshot = process.out.size() > expected.size();
        return overshot || process.out == expected;
    });
    return ended && !overshot;
}

void
expect_own_descriptors_only(pid_t pid, bool manager,
                            const std::string &lock_path)
{
    std::vector<pid_t> children = harness::children_of(pid);
    std::vector<int> expected = {0, 1, 2};
    if (!manager)
        expected = {0, 1, 2, 3, 4};
    std::vector<int> fds = harness::open_descriptors(pid);
    // The lock, and at the Manager its watch.
    size_t lock = manager ? 2 : 1;
    EXPECT_EQ(fds.size(), expected.size() + 2 * children.size() + lock) << pid;
    for (size_t i = 0; i < expected.size() && i < fds.size(); i++)
        EXPECT_EQ(fds[i], expected[i]) << pid;
    EXPECT_EQ(harness::descriptor_target(pid, TREE_LOCK_FD), lock_path) << pid;
    for (pid_t child : children)
        expect_own_descriptors_only(child, false, lock_path);
}

// Between commands every service holds its standard streams, its link
// (all but the Manager), two descriptors per living child and the tree's
// lock.
TEST(Oracle, DescriptorsBetweenCommands)
{
    Workdir dir;
    for (unsigned i = 0; i < 5; i++) {
        unsigned seed = FIRST_SEED + 1000 + i;
        std::mt19937 rng(seed);
        oracle::Tree tree;
        Process manager(dir);
        for (int n = 0; n < 20; n++) {
            std::string line = random_line(rng, tree, false);
            // The Manager reads the probe only once the command is done
            // everywhere, a called-off exchange too, which prints nothing
            // at its end.
            const std::string probe = "kill nobody";
            manager.send(line + "\n" + probe + "\n");
            tree.apply(line);
            tree.apply(probe);
            ASSERT_TRUE(wait_transcript(manager, tree))
                << "seed " << seed << "\n"
                << manager.out;
            expect_own_descriptors_only(manager.pid(), true,
                                        dir.file(".service.lock"));
        }
        manager.send("kill Manager\n");
        EXPECT_PROCESS_ENDED(manager, 0);
    }
}

// A real first party A waits at its FIFO for a fake second party B that
// never comes; X and Y wait for their completion, the Manager for X's
// first. When B is killed from outside, Y fails, and the Manager sees it
// although it waits for X too; then X and A see their parents end. Had
// any of them waited on one descriptor only, A, X and the Manager would
// wait for ever.
TEST(Faults, NoServiceOutlivesTheManager)
{
    Workdir dir;
    Options options =
        dir.use_fake("B", "ready read found:1 tell:replied await:never");
    Process manager(dir, options);
    manager.send("spawn Manager X\nspawn Manager Y\nspawn X A\nspawn Y B\n"
                 "exchange A B\n");
    ASSERT_TRUE(manager.wait_output(heard("A", "exchange A B")));
    pid_t y = harness::pid_of(manager.out, "Y");
    std::vector<pid_t> fake = harness::children_of(y);
    ASSERT_EQ(fake.size(), 1u);
    // B's found count waits in Y's pipe, and A at its FIFO, when B goes.
    pid_t a = harness::pid_of(manager.out, "A");
    ASSERT_TRUE(harness::wait_until([&] {
        return dir.exists("replied") && dir.exists("B_to_A.fifo") &&
               harness::current_call(a) == SYS_poll;
    }));
    kill(fake[0], SIGKILL);
    EXPECT_EQ(manager.wait_exit(5000), 1);
    EXPECT_TRUE(manager.wait_tree_gone(2000));
    EXPECT_EQ(manager.err.substr(0, manager.err.find('\n') + 1),
              "error waiting for child to finish doing fifo: Success\n");
}

// A service killed from outside while the tree is idle: the next write to
// it raises the broken-pipe signal, which ends its parent silently, and
// the tree follows. The same when the tree's starter ignored the signal,
// or blocked it.
TEST(Faults, ServiceKilledWhileIdleEndsItsParentSilently)
{
    struct {
        const char *victim;
        const char *command;
        int status;
        const char *err;
    } cases[] = {
        // B follows its parent A at once.
        {"A", "kill A\n", 128 + SIGPIPE, "error reading from pipe: Success\n"},
        {"A", "exchange B Manager\n", 128 + SIGPIPE,
         "error reading from pipe: Success\n"},
        {"B", "spawn B C\n", 1,
         "error receiving spawn status from child: "
         "Success\n"},
    };
    enum sigpipe_start { LEFT, IGNORED, BLOCKED };
    for (sigpipe_start start : {LEFT, IGNORED, BLOCKED}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.command) + " (SIGPIPE " +
                         (start == LEFT      ? "left)"
                          : start == IGNORED ? "ignored)"
                                             : "blocked)"));
            Workdir dir;
            Options options;
            options.start.ignore_sigpipe = start == IGNORED;
            options.start.block_sigpipe = start == BLOCKED;
            Process manager(dir, options);
            manager.send("spawn Manager A\nspawn A B\n");
            ASSERT_TRUE(manager.wait_output(spawned("A", "B")));
            pid_t victim = harness::pid_of(manager.out, c.victim);
            kill(victim, SIGKILL);
            ASSERT_TRUE(harness::wait_until(
                [&] { return harness::process_state(victim) == 'Z'; }));
            manager.send(c.command);
            EXPECT_PROCESS_ENDED(manager, c.status);
            EXPECT_EQ(manager.err, c.err);
        }
    }
}

// A party whose peer lies below it (the Manager, or any ancestor of the
// other party), with a fake peer that replies and never comes, and is then
// killed from outside: the party sees its peer's side of the tree end
// instead of waiting at its FIFO, in either role.
TEST(Faults, PartyAbovePeerWhosePeerEndsDoesNotWait)
{
    struct {
        const char *tree;
        const char *command;
        const char *fake;        // the fake peer
        const char *fake_parent; // its parent
    } cases[] = {
        {"spawn Manager X\nspawn X B\n", "exchange Manager B", "B", "X"},
        {"spawn Manager X\nspawn X B\n", "exchange B Manager", "B", "X"},
        {"spawn Manager D\nspawn D A\n", "exchange D A", "A", "D"},
        {"spawn Manager D\nspawn D A\n", "exchange A D", "A", "D"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Workdir dir;
        Options options =
            dir.use_fake(c.fake, "ready read found:1 tell:replied await:never");
        Process manager(dir, options);
        manager.send(std::string(c.tree) + c.command + "\n");
        ASSERT_TRUE(manager.wait_output(heard(c.fake_parent, c.command)));
        pid_t parent = harness::pid_of(manager.out, c.fake_parent);
        ASSERT_TRUE(harness::wait_until([&] { return dir.exists("replied"); }));
        std::vector<pid_t> fake = harness::children_of(parent);
        ASSERT_EQ(fake.size(), 1u);
        // Time for the party to reach its FIFO; the test passes either way,
        // but only one that waits there shows the watch of its links.
        usleep(20000 * harness::time_scale());
        kill(fake[0], SIGKILL);
        EXPECT_EQ(manager.wait_exit(5000), 1);
        EXPECT_TRUE(manager.wait_tree_gone(2000));
        EXPECT_EQ(manager.err,
                  "error waiting for child to finish doing fifo: Success\n"
                  "error waiting for child to finish doing fifo: Success\n");
    }
}

// The promise that no party outlives its parent rests on the kernel's
// parent-death signal: a service that cannot arm it says so and ends,
// and its side of the tree follows. The guard is armed only for a wait
// at the open, so here the peer A is a fake that never claims its FIFO.
TEST(Faults, PartyThatCannotArmItsGuardEnds)
{
    Workdir dir;
    Options options = dir.use_fake("A", "ready read found:1 read-all");
    options.failing_call =
        harness::failing_call(SYS_prctl, EPERM, {PR_SET_PDEATHSIG});
    auto result = harness::run(
        dir, "spawn Manager X\nspawn X B\nspawn Manager A\nexchange A B\n",
        options);
    EXPECT_EQ(result.err,
              "prctl error: Operation not permitted\n"
              "error waiting for child to finish doing fifo: Success\n"
              "error waiting for child to finish doing fifo: Success\n");
    EXPECT_TREE_GONE_WITH(result, 1);
}

// A party waiting in the blocking open of its FIFO watches no link: the
// kernel's parent-death signal is what ends it when its parent goes.
// Here B, the second party, waits for an A that nobody will find, since
// the search is held up at C; the Manager is killed meanwhile.
TEST(Faults, PartyAtItsFifoEndsWithItsParent)
{
    Workdir dir;
    Process manager(dir);
    manager.send("spawn Manager B\nspawn Manager C\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "C")));
    pid_t b = harness::pid_of(manager.out, "B"),
          c = harness::pid_of(manager.out, "C");
    ASSERT_EQ(kill(c, SIGSTOP), 0);
    manager.send("exchange A B\n");
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::current_call(b) == SYS_openat; }));
    kill(manager.pid(), SIGKILL);
    auto gone = [&] {
        char state = harness::process_state(b);
        return state == 0 || state == 'Z';
    };
    EXPECT_TRUE(harness::wait_until(gone, 1000)) << "B still waits";
    ASSERT_EQ(kill(c, SIGCONT), 0);
}

std::vector<pid_t>
tree_of(pid_t root)
{
    std::vector<pid_t> all = {root};
    for (size_t i = 0; i < all.size(); i++)
        for (pid_t child : harness::children_of(all[i]))
            all.push_back(child);
    return all;
}

// For a failure message: what each process of the tree is blocked in.
std::string
where_the_tree_waits(pid_t root)
{
    std::string text;
    for (pid_t pid : tree_of(root)) {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string where, command;
        std::getline(wchan, where);
        std::getline(cmdline, command, '\0');
        std::getline(cmdline, command, '\0');
        text += std::to_string(pid) + " " + command + ": " + where + "\n";
    }
    return text;
}

// Trees under random commands, with one service killed from outside at a
// random moment: during a spawn, a kill, a rendezvous or idle. Once the
// Manager has ended, nothing of the tree runs, and the only FIFO files
// left are those of an exchange that was cut short.
TEST(Faults, RandomKillsLeaveNothingBehind)
{
    unsigned rounds = setting("SERVICE_FAULT_ROUNDS", 40);
    int faults = 0, commands = 0, hung = 0;
    for (unsigned i = 0; i < rounds; i++) {
        unsigned seed = FIRST_SEED + 5000 + i;
        std::mt19937 rng(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        Workdir dir;
        oracle::Tree tree;
        std::string input;
        std::set<std::string> pairs;
        for (int n = 0; n < 30; n++) {
            std::string line = random_line(rng, tree, false);
            std::vector<std::string> t = oracle::tokens(line);
            tree.apply(line);
            input += line + "\n";
            if (t[0] == "exchange") {
                pairs.insert(t[1] + "_to_" + t[2] + ".fifo");
                pairs.insert(t[2] + "_to_" + t[1] + ".fifo");
            }
            commands++;
        }
        Process manager(dir);
        manager.send(input);
        usleep(rng() % 30000);
        std::vector<pid_t> all = tree_of(manager.pid());
        pid_t victim = all[rng() % all.size()];
        kill(victim, SIGKILL);
        faults++;
        manager.close_input();
        if (manager.wait_exit(10000) < 0) {
            hung++;
            ADD_FAILURE() << "the Manager did not end; the tree waits in:\n"
                          << where_the_tree_waits(manager.pid()) << "input:\n"
                          << input << "victim " << victim << "\n"
                          << manager.out << manager.err;
            kill(manager.pid(), SIGKILL);
            ASSERT_GE(manager.wait_exit(2000), 0);
        }
        EXPECT_TRUE(manager.wait_tree_gone(2000));
        for (const std::string &name : dir.fifo_files())
            EXPECT_TRUE(pairs.count(name)) << name;
    }
    RecordProperty("rounds", (int)rounds);
    RecordProperty("faults", faults);
    RecordProperty("commands", commands);
    RecordProperty("hung_managers", hung);
    printf("fault rounds %u, commands %d, faults %d, Managers that did not "
           "end by themselves %d\n",
           rounds, commands, faults, hung);
}

} // namespace
