// Kill and killall: a named service goes with its whole subtree, from the
// bottom up, and the Manager reports how many descendants went with it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>

#include "harness.h"
#include "link/link.h"

namespace {

using harness::from;
using harness::from_heard;
using harness::heard;
using harness::kill_manager;
using harness::killed;
using harness::not_exist;
using harness::Options;
using harness::pid_of;
using harness::Process;
using harness::run;
using harness::spawned;
using harness::Workdir;

// The Manager has A and E; A has B and D; B has F.
const char TREE[] = "spawn Manager A\nspawn Manager E\nspawn A B\n"
                    "spawn A D\nspawn B F\n";

// One run of the real program and the output it must give. The test adds the closing "kill
// Manager" itself, so `input` leaves it out while `transcript` still ends with the lines it
// causes.
struct KillCase {
    // A sentence that CaseName turns into the test's name. Within one suite the results must
    // differ, as googletest refuses duplicate names.
    const char *name;
    std::string input;
    // A whole report line. Comparison starts at its first occurrence, which leaves out the output
    // of building the tree.
    std::string marker;
    // A pattern for harness::expand, as banner lines hold a pid and a secret that change with each
    // run.
    std::string transcript;
};

// Googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void
PrintTo(const KillCase &c, std::ostream *out)
{
    *out << c.name;
}

// The has-received lines show the path of a command: depth first, children in the order they were
// spawned, stopping at the first match. In TREE, "kill Z" reaches Manager, A, B, F, D, E, while
// "kill B" stops at B, so D and E never hear it.
std::vector<KillCase>
kill_cases(void)
{
    // The closing count is what the earlier kills left. TREE has five services below the Manager:
    // "kill A" takes A, B, D and F and leaves 1, "kill B" takes B and F and leaves 3, and a kill
    // that finds nothing leaves 5.
    return {
        {"the walk-through: A with its subtree, E receives nothing",
         std::string(TREE) + "kill A\nkill Z\n", heard("Manager", "kill A"),
         (heard({"Manager", "A"}, "kill A") + killed("A", 3) +
          heard({"Manager", "E"}, "kill Z") + not_exist("Z") +
          kill_manager(1))},
        {"a service below the Manager's first child",
         std::string(TREE) + "kill B\nkill Z\n", heard("Manager", "kill B"),
         (heard({"Manager", "A", "B"}, "kill B") + killed("B", 1) +
          heard({"Manager", "A", "D", "E"}, "kill Z") + not_exist("Z") +
          kill_manager(3))},
        {"a leaf", std::string(TREE) + "kill F\n", heard("Manager", "kill F"),
         (heard({"Manager", "A", "B", "F"}, "kill F") + killed("F", 0) +
          kill_manager(4))},
        {"a name not in the tree changes nothing",
         std::string(TREE) + "kill Z\nkill Z\n", heard("Manager", "kill Z"),
         (heard({"Manager", "A", "B", "F", "D", "E"}, "kill Z") +
          not_exist("Z") +
          heard({"Manager", "A", "B", "F", "D", "E"}, "kill Z") +
          not_exist("Z") + kill_manager(5))},
        {"first and last child; a new child goes to the tail",
         "spawn Manager X\nspawn Manager Y\nspawn Manager Z\n"
         "kill X\nspawn Manager X\nkill Z\nspawn Manager W\nkill Q\n",
         heard("Manager", "kill X"),
         (heard({"Manager", "X"}, "kill X") + killed("X", 0) +
          heard("Manager", "spawn Manager X") + "{banner X#2}\n" +
          spawned("Manager", "X") + heard({"Manager", "Y", "Z"}, "kill Z") +
          killed("Z", 0) + heard("Manager", "spawn Manager W") +
          "{banner W}\n" + spawned("Manager", "W") +
          heard({"Manager", "Y", "X", "W"}, "kill Q") + not_exist("Q") +
          kill_manager(3))},
        {"two services of one name go one after the other",
         "spawn Manager A\nspawn A B\nspawn Manager C\nspawn C A\n"
         "kill A\nkill A\nkill A\n",
         heard("Manager", "kill A"),
         (heard({"Manager", "A"}, "kill A") + killed("A", 1) +
          heard({"Manager", "C", "A"}, "kill A") + killed("A", 0) +
          heard({"Manager", "C"}, "kill A") + not_exist("A") +
          kill_manager(1))},
        {"a killed name can be spawned again",
         "spawn Manager A\nkill A\nspawn A X\nspawn Manager A\nspawn A X\n",
         heard("Manager", "kill A"),
         (heard({"Manager", "A"}, "kill A") + killed("A", 0) +
          heard("Manager", "spawn A X") + not_exist("A") +
          heard("Manager", "spawn Manager A") + "{banner A#2}\n" +
          spawned("Manager", "A") + heard({"Manager", "A"}, "spawn A X") +
          "{banner X}\n" + spawned("A", "X") + kill_manager(2))},
        {"the Manager alone", "", heard("Manager", "kill Manager"),
         kill_manager(0)},
    };
}

class KillTranscript : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillTranscript, IsAsPredicted)
{
    const KillCase &c = GetParam();
    Workdir dir;
    auto result = run(dir, c.input + "kill Manager\n");
    // The pattern is expanded from the whole output, not from the part after the marker: {banner
    // X#2} counts the banners of X from the start, and the first one was printed before the
    // marker.
    EXPECT_EQ(from(result.out, c.marker),
              harness::expand(c.transcript, result.out));
    EXPECT_TREE_ENDED(result, 0, "");
}

INSTANTIATE_TEST_SUITE_P(Kill, KillTranscript,
                         ::testing::ValuesIn(kill_cases()),
                         harness::CaseName());

// Spawn commands for children numbered from 1: ("R", "c", 15) gives c1 to c15 below R. A count of
// 0 gives an empty string.
std::string
spawn_lines(const std::string &parent, const std::string &prefix, int count)
{
    std::string lines;
    for (int i = 1; i <= count; i++)
        lines += "spawn " + parent + " " + prefix + std::to_string(i) + "\n";
    return lines;
}

// The count travels in one byte: 300 descendants, summed over two levels,
// arrive as 44, and the whole tree of 302 services as 46.
TEST(Kill, CountWrapsModulo256)
{
    // R gets 15 children with 19 each, so 15 + 285 = 300 services are below it, and 300 - 256 =
    // 44. With R and S the Manager has 302, and 302 - 256 = 46.
    std::string input = "spawn Manager R\n" + spawn_lines("R", "c", 15);
    // The underscore keeps the names apart: without it child 11 of c1 and child 1 of c11 would
    // both be d111, and a command for one could reach the other.
    for (int i = 1; i <= 15; i++)
        input += spawn_lines("c" + std::to_string(i),
                             "d" + std::to_string(i) + "_", 19);
    // S stands beside R, so that in the last run one service survives "kill R" and is counted by
    // "kill Manager".
    input += "spawn Manager S\n";
    Workdir dir;
    // A Process rather than run(), as wait_exit takes a time limit: some 300 services need more
    // than the default 20 seconds may give.
    Process manager(dir);
    manager.send(input + "kill Manager\n");
    EXPECT_EQ(manager.wait_exit(60000), 0);
    EXPECT_TRUE(manager.wait_tree_gone());
    EXPECT_EQ(from_heard(manager.out, "kill Manager"), kill_manager(46));

    // The Manager keeps its own total in a byte too: two children with
    // 150 descendants each come to 302.
    std::string two = "spawn Manager R\n" + spawn_lines("R", "r", 150) +
                      "spawn Manager S\n" + spawn_lines("S", "s", 150);
    // Each child's count of 150 still fits in a byte, so here only the Manager's own sum can wrap:
    // 2 * (150 + 1) = 302, again 46.
    Process wide(dir);
    wide.send(two + "kill Manager\n");
    EXPECT_EQ(wide.wait_exit(60000), 0);
    EXPECT_EQ(from_heard(wide.out, "kill Manager"), kill_manager(46));

    // The first tree once more, but R is killed by name, so its own count of 300 shows in the
    // report as 44. Only S is left for the Manager to count.
    Process again(dir);
    again.send(input + "kill R\nkill Manager\n");
    EXPECT_EQ(again.wait_exit(60000), 0);
    EXPECT_TRUE(again.wait_tree_gone());
    EXPECT_EQ(from_heard(again.out, "kill R"),
              (heard({"Manager", "R"}, "kill R") + killed("R", 44) +
               kill_manager(1)));
}

// 20 children, a chain of 30 below the first and 10 leaves below the last make 60. The comparison
// covers all output from "kill Manager" on, so a line from any other service during the end would
// fail it.
TEST(Kill, ManagerEndsADeepAndWideTreeInOrder)
{
    std::string input = spawn_lines("Manager", "w", 20);
    std::string parent = "w1";
    // Each new service becomes the parent of the next, which gives one branch 31 levels deep below
    // the Manager.
    for (int i = 1; i <= 30; i++) {
        input += "spawn " + parent + " deep" + std::to_string(i) + "\n";
        parent = "deep" + std::to_string(i);
    }
    input += spawn_lines("w20", "leaf", 10);
    Workdir dir;
    auto result = run(dir, input + "kill Manager\n");
    EXPECT_EQ(from_heard(result.out, "kill Manager"), kill_manager(60));
    EXPECT_TREE_GONE_WITH(result, 0);
}

// A fake child F replies as a real service never does, and logs the exact
// bytes it receives.
struct FakeCase {
    const char *name;
    // The steps F takes, handed to it through the options that use_fake returns. Only F is faked;
    // a B in the same case runs the real program.
    const char *script;
    std::string input;
    // What F must have received, with unprintable bytes written as escapes: the exit order stands
    // here as the text \x03\x00.
    std::string log;
    std::string err;
    int status;
    std::vector<std::string> lines; // each stands in the output
};

void
PrintTo(const FakeCase &c, std::ostream *out)
{
    *out << c.name;
}

class KillReceiverRules : public ::testing::TestWithParam<FakeCase> {};

TEST_P(KillReceiverRules, AreHeld)
{
    const FakeCase &c = GetParam();
    Workdir dir;
    Options options = dir.use_fake("F", c.script);
    auto result = run(dir, c.input, options);
    // The log can be compared now because run() returns only after waiting for the tree to end, so
    // F has had its time to write it.
    EXPECT_EQ(dir.read_file("F.log"), c.log);
    EXPECT_TREE_ENDED(result, c.status, c.err);
    // Only the presence of each line is checked, not its order or what stands around it.
    for (const std::string &line : c.lines)
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
}

// A reply is two bytes, a code and a count. A code that does not fit the command, a short reply or
// none makes the Manager report an error and exit with 1. A code of 0 means not found whatever the
// second byte is, so with 007f the Manager goes on to the next child, B.
std::vector<FakeCase>
receiver_cases(void)
{
    // In the killall case F claims 5 descendants, and the Manager reports 5 + 1 = 6. Where the
    // error text ends in "Success", errno was 0: the reply came up short without a failing system
    // call.
    return {
        {"a code of 3 after a kill message",
         "ready read reply:0300",
         "spawn Manager F\nkill F\n",
         "kill F\n",
         "kill status invalid\n",
         1,
         {}},
        {"a code other than 2 after killall",
         "ready read killed-below:0",
         "spawn Manager F\nkill Manager\n",
         "killall\n",
         "kill status invalid\n",
         1,
         {}},
        {"not found with any second byte, then the exit order",
         "ready read reply:007f read killed:0 read exit:0",
         "spawn Manager F\nspawn Manager B\nkill B\nkill F\nkill Manager\n",
         "kill B\nkill F\n\\x03\\x00\n",
         "",
         0,
         {killed("B", 0), killed("F", 0), killed("Manager", 0)}},
        {"the count of a killall reply is added with the child itself",
         "ready read killed:5 read exit:0",
         "spawn Manager F\nkill Manager\n",
         "killall\n\\x03\\x00\n",
         "",
         0,
         {killed("Manager", 6)}},
        {"a child that ends instead of replying",
         "ready read exit:0",
         "spawn Manager F\nkill Z\n",
         "kill Z\n",
         "error receiving kill status from child: Success\n",
         1,
         {}},
        {"one byte of the two, with the link held open",
         "ready read reply:00 sleep:1000",
         "spawn Manager F\nkill Z\n",
         "kill Z\n",
         "error receiving kill status from child: Success\n",
         1,
         {}},
    };
}

// With an empty first argument the full test names begin with the suite's own name, without a
// prefix.
INSTANTIATE_TEST_SUITE_P(, KillReceiverRules,
                         ::testing::ValuesIn(receiver_cases()),
                         harness::CaseName());

// After a kill the survivors hold their link, the standard streams, the
// tree's lock (the Manager its watch too) and two descriptors per living
// child, and the killed ones are reaped.
TEST(Kill, SurvivorsKeepOnlyTheirOwnDescriptors)
{
    Workdir dir;
    Process manager(dir);
    // No "kill Manager" yet: the input stays open, so the survivors wait for commands and can be
    // inspected.
    manager.send(std::string(TREE) + "kill B\n");
    // The report on B is the sign that the kill is over; looking earlier could still find
    // descriptors or processes on their way out. The banners that pid_of needs have been printed
    // by then too.
    ASSERT_TRUE(manager.wait_output(killed("B", 1)));
    pid_t m = manager.pid(), a = pid_of(manager.out, "A"),
          d = pid_of(manager.out, "D"), e = pid_of(manager.out, "E");
    // Three standard streams, the lock and the watch make 5; the living children A and E add two
    // each, 9 in all.
    EXPECT_EQ(harness::open_descriptors(m).size(), 5u + 2 * 2);
    // Three standard streams, two link ends and the lock make 6; D, the only child left, adds two.
    // Ends still open to the killed B would show as 10.
    EXPECT_EQ(harness::open_descriptors(a).size(), 6u + 2 * 1);
    // D and E have no children, so the exact set is known: streams 0 to 2, the link on 3 and 4,
    // and the lock.
    for (pid_t pid : {d, e})
        EXPECT_EQ(harness::open_descriptors(pid),
                  (std::vector<int>{0, 1, 2, 3, 4, TREE_LOCK_FD}));
    // A child that has ended but was not reaped keeps its parent, so a B left as a zombie would
    // appear here beside D.
    EXPECT_EQ(harness::children_of(a), std::vector<pid_t>{d});
    EXPECT_EQ(harness::children_of(m).size(), 2u);
    manager.send("kill Manager\n");
    EXPECT_PROCESS_ENDED(manager, 0);
}

// Under valgrind every service of an orderly end has freed all it
// allocated and holds nothing but the standard streams at its exit.
TEST(Kill, OrderlyEndLeavesNoMemoryOrDescriptor)
{
#ifdef SERVICE_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized programs";
#endif
    if (system("valgrind --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    Workdir dir(DYNAMIC_SERVICE_BINARY);
    Options options;
    // Valgrind is the program started, and it runs ./service from its arguments. It follows the
    // services started below, and %p in the log name gives each process a file of its own.
    options.program = "/usr/bin/valgrind";
    options.argv = {"valgrind", "--trace-children=yes", "--leak-check=full",
                    "--show-leak-kinds=all", "--track-fds=yes",
                    // malloc of a static executable is replaced too
                    "--soname-synonyms=somalloc=NONE", "--log-file=vg.%p.log",
                    "./service", "Manager"};
    auto result =
        run(dir, std::string(TREE) + "kill B\nkill Manager\n", options);
    EXPECT_TREE_GONE_WITH(result, 0);
    int logs = 0;
    DIR *listing = opendir(dir.path().c_str());
    while (struct dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        // rfind from position 0 can match only at the start, so this skips every file whose name
        // does not begin with "vg.".
        if (name.rfind("vg.", 0) != 0)
            continue;
        logs++;
        std::string log = dir.read_file(name);
        // Adds the whole log to the message of any expectation that fails in this round.
        SCOPED_TRACE(log);
        EXPECT_NE(
            log.find("All heap blocks were freed -- no leaks are possible"),
            std::string::npos);
        // Beside the standard streams only valgrind's own logs are open.
        EXPECT_NE(log.find("FILE DESCRIPTORS:"), std::string::npos);
        std::stringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Open file descriptor") != std::string::npos) {
                EXPECT_NE(line.find("/vg."), std::string::npos) << line;
            }
        }
        EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos);
    }
    closedir(listing);
    // One log each for the Manager, A, B, D, E and F, the killed B and F included. Without this
    // count a run that left no logs would pass, as the loop would check nothing.
    EXPECT_EQ(logs, 6);
    // The Manager's buffer and its records are on the heap, freed too.
    std::string manager_log = dir.read_file(
        "vg." + std::to_string(harness::pid_of(result.out, "Manager")) +
        ".log");
    // With no allocations seen, the check for freed blocks would hold trivially. This shows that
    // valgrind did track the Manager's heap.
    EXPECT_EQ(manager_log.find("total heap usage: 0 allocs"), std::string::npos)
        << manager_log;
}

// A service that cannot tell its parent that the target is not below it
// says which reply it could not send: the kill status is the only
// two-byte reply to a parent, so only that write fails here.
TEST(Kill, StatusThatCannotBeSentIsNamed)
{
    Workdir dir;
    Options options;
    // Matches by descriptor and length: a write to PARENT_OUT_FD, from any buffer (-1), of exactly
    // 2 bytes. Report lines and longer messages still pass, so A can start and hear the command.
    options.failing_call =
        harness::failing_call(SYS_write, EIO, {PARENT_OUT_FD, -1, 2});
    auto result = run(dir, "spawn Manager A\nkill Z\n", options);
    EXPECT_TREE_GONE_WITH(result, 1);
    // The output stops after A has heard the command: with no status from A, the Manager cannot
    // say that Z does not exist.
    EXPECT_EQ(from_heard(result.out, "kill"),
              heard({"Manager", "A"}, "kill Z"));
    // The first line is A's, naming the reply it could not send. The second is the Manager's,
    // which finds the link ended instead of a status, hence "Success".
    EXPECT_EQ(result.err, "error telling parent kill failed: Input/output "
                          "error\n"
                          "error receiving kill status from child: Success\n");
}

} // namespace
