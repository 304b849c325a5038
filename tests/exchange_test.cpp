// Secret exchange: the two parties are found in search order, swap their
// secrets through two FIFOs, and the Manager reports the exchange. An
// exchange that finds fewer than two parties is called off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "commands/fifo.h"
#include "harness.h"
#include "link/link.h"
#include "transcript_oracle.h"

namespace {

using harness::acquired;
using harness::exchanged;
using harness::from;
using harness::from_heard;
using harness::heard;
using harness::kill_manager;
using harness::killed;
using harness::Options;
using harness::Process;
using harness::run;
using harness::secret_line;
using harness::spawned;
using harness::Workdir;

struct ExchangeCase {
    const char *name;
    std::string tree;
    std::string commands; // the part of the input that is compared
    std::string transcript;
    std::string err;
};

void
PrintTo(const ExchangeCase &c, std::ostream *out)
{
    *out << c.name;
}

// Runs the tree with its commands and "kill Manager", and compares what
// the commands printed from the first on.
class ExchangeTranscript : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTranscript, IsAsPredicted)
{
    const ExchangeCase &c = GetParam();
    Workdir dir;
    auto result = run(dir, c.tree + c.commands + "kill Manager\n");
    std::string first = c.commands.substr(0, c.commands.find('\n'));
    EXPECT_EQ(from_heard(result.out, first),
              harness::expand(c.transcript, result.out));
    EXPECT_TREE_ENDED(result, 0, c.err);
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

using harness::exchanged_a_b;
using harness::TWO_CHILDREN;

std::string
escaped_bytes(uint64_t value)
{
    std::string text;
    const unsigned char *bytes = (const unsigned char *)&value;
    for (size_t i = 0; i < sizeof value; i++) {
        char hex[8];
        if (bytes[i] >= 0x20 && bytes[i] < 0x7f)
            snprintf(hex, sizeof hex, "%c", bytes[i]);
        else
            snprintf(hex, sizeof hex, "\\x%02x", bytes[i]);
        text += hex;
    }
    return text;
}

std::vector<ExchangeCase>
transcript_cases(void)
{
    return {
        {"parties in two subtrees; a later child hears nothing; swap back",
         "spawn Manager X\nspawn Manager Y\nspawn X A\nspawn Y B\n"
         "spawn Manager Z\n",
         "exchange A B\nexchange A B\n",
         heard({"Manager", "X", "A", "Y", "B"}, "exchange A B") +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             (exchanged("A", "B") +
              heard({"Manager", "X", "A", "Y", "B"}, "exchange A B")) +
             secret_line("A", "B", "A") + secret_line("B", "A", "B") +
             (exchanged("A", "B") + kill_manager(5)),
         ""},
        {"the Manager is the first party", "spawn Manager X\nspawn X B\n",
         "exchange Manager B\n",
         heard({"Manager", "X", "B"}, "exchange Manager B") +
             secret_line("Manager", "B", "B") +
             secret_line("B", "Manager", "Manager") +
             exchanged("Manager", "B") + kill_manager(2),
         ""},
        {"the Manager is the second party", "spawn Manager X\nspawn X B\n",
         "exchange B Manager\n",
         heard({"Manager", "X", "B"}, "exchange B Manager") +
             secret_line("B", "Manager", "Manager") +
             secret_line("Manager", "B", "B") + exchanged("B", "Manager") +
             kill_manager(2),
         ""},
        {"both parties children of one service; W hears nothing",
         "spawn Manager X\nspawn Manager W\nspawn X A\nspawn X B\n",
         "exchange A B\n",
         heard({"Manager", "X", "A", "B"}, "exchange A B") +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             (exchanged("A", "B") + kill_manager(4)),
         ""},
        {"one party an ancestor of the other",
         "spawn Manager A\nspawn A C\nspawn C B\nspawn A D\n", "exchange A B\n",
         heard({"Manager", "A", "C", "B"}, "exchange A B") +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             (exchanged("A", "B") + kill_manager(4)),
         ""},
        {"the party named second is found first: roles follow the command",
         "spawn Manager A\nspawn Manager B\n", "exchange B A\n",
         heard({"Manager", "A", "B"}, "exchange B A") +
             secret_line("B", "A", "A") + secret_line("A", "B", "B") +
             exchanged("B", "A") + kill_manager(2),
         ""},
        {"neither name in the tree", "spawn Manager A\nspawn A B\n",
         "exchange P Q\n",
         heard({"Manager", "A", "B"}, "exchange P Q") +
             std::string(kill_manager(2)),
         "P or Q does not exist"},
        {"two names of 15 bytes, siblings",
         "spawn Manager abcdefghijklmno\nspawn Manager ABCDEFGHIJKLMNO\n",
         "exchange abcdefghijklmno ABCDEFGHIJKLMNO\n",
         heard({"Manager", "abcdefghijklmno", "ABCDEFGHIJKLMNO"},
               "exchange abcdefghijklmno ABCDEFGHIJKLMNO") +
             secret_line("abcdefghijklmno", "ABCDEFGHIJKLMNO",
                         "ABCDEFGHIJKLMNO") +
             secret_line("ABCDEFGHIJKLMNO", "abcdefghijklmno",
                         "abcdefghijklmno") +
             exchanged("abcdefghijklmno", "ABCDEFGHIJKLMNO") + kill_manager(2),
         ""},
        {"two names of 15 bytes, across branches",
         "spawn Manager X\nspawn Manager Y\nspawn X abcdefghijklmno\n"
         "spawn Y ABCDEFGHIJKLMNO\n",
         "exchange ABCDEFGHIJKLMNO abcdefghijklmno\n",
         heard({"Manager", "X", "abcdefghijklmno", "Y", "ABCDEFGHIJKLMNO"},
               "exchange ABCDEFGHIJKLMNO abcdefghijklmno") +
             secret_line("ABCDEFGHIJKLMNO", "abcdefghijklmno",
                         "abcdefghijklmno") +
             secret_line("abcdefghijklmno", "ABCDEFGHIJKLMNO",
                         "ABCDEFGHIJKLMNO") +
             (exchanged("ABCDEFGHIJKLMNO", "abcdefghijklmno") +
              kill_manager(4)),
         ""},
        {"the Manager without children", "", "exchange A B\n",
         (heard("Manager", "exchange A B") + kill_manager(0)),
         "A or B does not exist"},
    };
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeTranscript,
                         ::testing::ValuesIn(transcript_cases()),
                         harness::CaseName());

// With duplicate names the parties are the first service of each name in
// search order; a later service of a taken name only passes the command
// on. Each tree is followed by a kill of the first A (or B) and another
// exchange, which shows that the later service kept its own secret.
std::vector<ExchangeCase>
duplicate_name_cases(void)
{
    const std::string ab = "exchange A B";
    return {
        {"two A's as siblings before B",
         "spawn Manager A\nspawn Manager A\nspawn Manager B\n",
         "exchange A B\nkill A\nexchange A B\n",
         heard({"Manager", "A", "A", "B"}, ab) + secret_line("A", "B", "B") +
             secret_line("B", "A", "A") + exchanged("A", "B") +
             heard({"Manager", "A"}, "kill A") + killed("A", 0) +
             heard({"Manager", "A", "B"}, ab) + secret_line("A", "B", "A") +
             secret_line("B", "A", "A#2") + exchanged("A", "B") +
             kill_manager(2),
         ""},
        {"the second A an ancestor of B",
         "spawn Manager P\nspawn Manager Q\nspawn Q A\nspawn A B\n"
         "spawn P A\n",
         "exchange A B\nkill A\nexchange A B\n",
         heard({"Manager", "P", "A", "Q", "A", "B"}, ab) +
             secret_line("A", "B", "B") + secret_line("B", "A", "A#2") +
             exchanged("A", "B") + heard({"Manager", "P", "A"}, "kill A") +
             killed("A", 0) + heard({"Manager", "P", "Q", "A", "B"}, ab) +
             secret_line("A", "B", "A#2") + secret_line("B", "A", "A") +
             exchanged("A", "B") + kill_manager(4),
         ""},
        {"the A's in different branches",
         "spawn Manager P\nspawn Manager Q\nspawn P A\nspawn Q A\n"
         "spawn Manager B\n",
         "exchange A B\nkill A\nexchange A B\n",
         heard({"Manager", "P", "A", "Q", "A", "B"}, ab) +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             exchanged("A", "B") + heard({"Manager", "P", "A"}, "kill A") +
             killed("A", 0) + heard({"Manager", "P", "Q", "A", "B"}, ab) +
             secret_line("A", "B", "A") + secret_line("B", "A", "A#2") +
             exchanged("A", "B") + kill_manager(4),
         ""},
        {"B found first, then two A's",
         "spawn Manager B\nspawn Manager A\nspawn Manager A\n",
         "exchange A B\nkill A\nexchange A B\n",
         heard({"Manager", "B", "A"}, ab) + secret_line("A", "B", "B") +
             secret_line("B", "A", "A") + exchanged("A", "B") +
             heard({"Manager", "B", "A"}, "kill A") + killed("A", 0) +
             heard({"Manager", "B", "A"}, ab) + secret_line("A", "B", "A") +
             secret_line("B", "A", "A#2") + exchanged("A", "B") +
             kill_manager(2),
         ""},
        {"three A's",
         "spawn Manager A\nspawn Manager A\nspawn Manager A\n"
         "spawn Manager B\n",
         "exchange A B\nkill A\nexchange A B\n",
         heard({"Manager", "A", "A", "A", "B"}, ab) +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             exchanged("A", "B") + heard({"Manager", "A"}, "kill A") +
             killed("A", 0) + heard({"Manager", "A", "A", "B"}, ab) +
             secret_line("A", "B", "A") + secret_line("B", "A", "A#2") +
             exchanged("A", "B") + kill_manager(3),
         ""},
        {"two B's before any A",
         "spawn Manager B\nspawn Manager B\nspawn Manager A\n",
         "exchange A B\nkill B\nexchange A B\n",
         heard({"Manager", "B", "B", "A"}, ab) + secret_line("A", "B", "B") +
             secret_line("B", "A", "A") + exchanged("A", "B") +
             heard({"Manager", "B"}, "kill B") + killed("B", 0) +
             heard({"Manager", "B", "A"}, ab) + secret_line("A", "B", "B#2") +
             secret_line("B", "A", "B") + exchanged("A", "B") + kill_manager(2),
         ""},
        {"two X's for exchange X X", "spawn Manager X\nspawn X X\n",
         "exchange X X\nexchange X Manager\n",
         heard({"Manager", "X", "X"}, "exchange X X") +
             heard({"Manager", "X"}, "exchange X Manager") +
             secret_line("X", "Manager", "Manager") +
             secret_line("Manager", "X", "X") + exchanged("X", "Manager") +
             kill_manager(2),
         "X or X does not exist"},
    };
}

INSTANTIATE_TEST_SUITE_P(DuplicateNamesTakeTheFirstServiceOfEachName,
                         ExchangeTranscript,
                         ::testing::ValuesIn(duplicate_name_cases()),
                         harness::CaseName());

// A party above its peer holds the FIFO it wrote its secret into until
// the peer has read it: a fake peer B that opens the FIFO it reads only
// 300 ms late still gets the secret, whichever of the two sends first.
struct LatePeer {
    const char *name;
    const char *command;
    const char *script; // B's
};

void
PrintTo(const LatePeer &c, std::ostream *out)
{
    *out << c.name;
}

class PeerBelowThatOpensLate : public ::testing::TestWithParam<LatePeer> {};

TEST_P(PeerBelowThatOpensLate, StillCompletes)
{
    const LatePeer &c = GetParam();
    Workdir dir;
    Options options =
        dir.use_fake("B", std::string("ready read found:1 ") + c.script +
                              " finished read killed:0 read "
                              "exit:0");
    Process manager(dir, options);
    const std::string command = c.command;
    const std::string first = command.substr(9, command.find(' ', 9) - 9),
                      second = command.substr(command.find(' ', 9) + 1);
    manager.send("spawn Manager B\n" + command + "\n");
    ASSERT_TRUE(manager.wait_output(exchanged(first, second)));
    manager.send("kill Manager\n");
    EXPECT_PROCESS_ENDED(manager, 0);
    EXPECT_EQ(from(manager.out, heard("Manager", command)),
              (heard("Manager", command) + acquired("Manager", "B", "2") +
               exchanged(first, second) + kill_manager(1)));
    uint64_t secret_m =
        std::stoull(harness::expand("{secret Manager}", manager.out));
    EXPECT_EQ(dir.read_file("B.log"), "exchange_foundone " + first + " " +
                                          second + "\n" +
                                          escaped_bytes(secret_m) + "\n" +
                                          "killall\n"
                                          "\\x03\\x00\n");
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , PeerBelowThatOpensLate,
    ::testing::Values(
        // B is the first party: it reads first, late.
        LatePeer{"PeerReadsFirst", "exchange B Manager",
                 "sleep:300 fifo-read:Manager_to_B.fifo "
                 "fifo-write:B_to_Manager.fifo:2"},
        // The Manager is: it reads B's secret, sends its own and goes on
        // to its completion wait before B reads.
        LatePeer{"PeerWritesFirst", "exchange Manager B",
                 "fifo-write:B_to_Manager.fifo:2 sleep:300 "
                 "fifo-read:Manager_to_B.fifo"}),
    harness::CaseName());

// Fewer than two parties: the exchange is called off wherever the lone
// party stands and whatever its role, no secret changes, no FIFO stays,
// and the next exchange works with the secrets as they were.
TEST(Exchange, CalledOffWithFewerThanTwoParties)
{
    const char tree[] = "spawn Manager X\nspawn X A\nspawn A A1\n"
                        "spawn Manager B\n";
    struct {
        const char *command;
        const char *err;
    } cases[] = {
        {"exchange A Q", "A or Q does not exist"},
        {"exchange Q A", "Q or A does not exist"},
        {"exchange A A", "A or A does not exist"},
        {"exchange A1 Q", "A1 or Q does not exist"},
        {"exchange Q B", "Q or B does not exist"},
        {"exchange Manager Q", "Manager or Q does not exist"},
        {"exchange Manager Manager", "Manager or Manager does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Workdir dir;
        Process manager(dir);
        manager.send(std::string(tree) + c.command + "\n");
        // A case that fails goes on to the next, as an ASSERT would not.
        if (!manager.wait_error(c.err)) {
            ADD_FAILURE() << "not called off: " << manager.err;
            continue;
        }
        manager.send("exchange A B\n");
        if (!manager.wait_output(exchanged("A", "B"))) {
            ADD_FAILURE() << "no exchange after the call-off: " << manager.out;
            continue;
        }
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
        manager.send("kill Manager\n");
        EXPECT_PROCESS_ENDED(manager, 0);
        EXPECT_EQ(manager.err, c.err);
        std::string out = from(manager.out, heard("Manager", "exchange A B"));
        EXPECT_EQ(out,
                  harness::expand(
                      heard({"Manager", "X", "A", "A1", "B"}, "exchange A B") +
                          secret_line("A", "B", "B") +
                          secret_line("B", "A", "A") +
                          (exchanged("A", "B") + kill_manager(4)),
                      manager.out));
        EXPECT_LT(manager.out.find(heard("Manager", "exchange A B")),
                  manager.out.find("acquired"));
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
    }
}

// A FIFO of ours left at a pair's path, as a tree that ends in the middle
// of an exchange leaves it: still open in another process, with a secret
// in its buffer, and locked as a dying party's claim may still be. The
// exchange meets at new FIFOs and never reads what was left there, which
// keeps its bytes; for either FIFO, for a party above its peer and for the
// Manager as a party.
TEST(Exchange, LeftoverFifoNeverReachesTheNextExchange)
{
    const std::string manager_and_b =
        heard({"Manager", "B"}, "exchange Manager B") +
        secret_line("Manager", "B", "B") +
        secret_line("B", "Manager", "Manager") +
        (exchanged("Manager", "B") + kill_manager(1));
    struct {
        const char *name;
        std::string tree, command, leftover, transcript;
        bool locked;
    } cases[] = {
        {"the first party's FIFO", TWO_CHILDREN, "exchange A B", "B_to_A.fifo",
         exchanged_a_b(), false},
        {"the second party's FIFO", TWO_CHILDREN, "exchange A B", "A_to_B.fifo",
         exchanged_a_b(), false},
        {"locked, as a claim", TWO_CHILDREN, "exchange A B", "B_to_A.fifo",
         exchanged_a_b(), true},
        {"a party above its peer", "spawn Manager A\nspawn A B\n",
         "exchange A B", "B_to_A.fifo", exchanged_a_b(), false},
        {"the Manager as a party", "spawn Manager B\n", "exchange Manager B",
         "B_to_Manager.fifo", manager_and_b, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Workdir dir;
        std::string path = dir.file(c.leftover);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        int held = open(path.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(held, 0);
        const uint64_t left = 424242;
        ASSERT_EQ(write(held, &left, sizeof left), (ssize_t)sizeof left);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_TRUE(!c.locked || fcntl(held, F_SETLK, &whole) == 0);
        auto result = run(dir, c.tree + c.command + "\nkill Manager\n");
        EXPECT_EQ(from_heard(result.out, c.command),
                  harness::expand(c.transcript, result.out));
        EXPECT_TREE_ENDED(result, 0, "");
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
        uint64_t still = 0;
        EXPECT_EQ(read(held, &still, sizeof still), (ssize_t)sizeof still);
        EXPECT_EQ(still, left);
        close(held);
    }
}

// A fake second party B that holds its part until the test says go, then
// sends `secret` to A, takes A's secret once A has made its FIFO, and
// ends with the tree.
Options
second_party_waiting_for_go(Workdir &dir, const std::string &secret)
{
    return dir.use_fake("B", "ready read found:1 await:go "
                             "fifo-write:B_to_A.fifo:" +
                                 secret +
                                 " await:A_to_B.fifo fifo-read:A_to_B.fifo "
                                 "finished read killed:0 read exit:0");
}

// A party that fails removes only the FIFOs it made, and only while their
// paths still name them: once its peer has read and removed the sending
// FIFO, a FIFO that someone makes at that path is not the party's. Here A
// reads B's secret, the test makes its own FIFO at that path, and A then
// sends a short secret, on which B ends.
TEST(Exchange, FailingPartyRemovesOnlyTheFifosItMade)
{
    Workdir dir;
    Options options = dir.use_fake(
        "A", "ready read found:1 await:B_to_A.fifo fifo-read:B_to_A.fifo "
             "tell:got await:planted fifo-bytes:A_to_B.fifo:010203");
    Process manager(dir, options);
    manager.send("spawn Manager P\nspawn P B\nspawn Manager A\n"
                 "exchange A B\n");
    ASSERT_TRUE(harness::wait_until([&] { return dir.exists("got"); }));
    const std::string path = dir.file("B_to_A.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    struct stat planted;
    ASSERT_EQ(lstat(path.c_str(), &planted), 0);
    dir.write_file("planted", "");
    EXPECT_PROCESS_ENDED(manager, 1);
    EXPECT_EQ(manager.err.substr(0, manager.err.find('\n') + 1),
              "error reading secret of peer: Success\n");
    struct stat still;
    ASSERT_EQ(lstat(path.c_str(), &still), 0) << manager.err << manager.out;
    EXPECT_EQ(still.st_ino, planted.st_ino);
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{"B_to_A.fifo"});
}

// A leftover FIFO that is gone by the time the Manager removes it (here
// every removal finds the path empty) is gone all the same: the exchange
// goes on as it would without it.
TEST(Exchange, LeftoverGoneBeforeItsRemovalIsNoFailure)
{
    const std::string input = "exchange Y Z\nkill Manager\n";
    Workdir plain;
    auto expected = run(plain, input);
    Workdir dir;
    ASSERT_EQ(mkfifo(dir.file("Z_to_Y.fifo").c_str(), 0600), 0);
    Options options;
    options.failing_call = harness::failing_call(SYS_unlink, ENOENT);
    auto result = run(dir, input, options);
    EXPECT_TREE_GONE_WITH(result, 0);
    EXPECT_EQ(from_heard(result.out, "exchange"),
              from_heard(expected.out, "exchange"));
    EXPECT_EQ(result.err, expected.err);
}

// A fake B below A, which A watches while it waits: B sends `secret` as
// its own, takes A's, and sends its fifo-finished byte after `delay_ms`.
Options
peer_below(Workdir &dir, const std::string &secret, int delay_ms)
{
    return dir.use_fake("B",
                        "ready read found:1 fifo-write:B_to_A.fifo:" + secret +
                            " await:A_to_B.fifo fifo-read:A_to_B.fifo "
                            "sleep:" +
                            std::to_string(delay_ms) +
                            " finished read killed:0 read exit:0");
}

std::string
exchanged_with_peer_below(const std::string &secret_of_b)
{
    return heard({"Manager", "A"}, "exchange A B") +
           acquired("A", "B", secret_of_b) + exchanged("A", "B") +
           kill_manager(2);
}

// Only a party that meets its peer at the opens can be called off; one
// whose peer lies below takes whatever comes, the call-off value too.
TEST(Exchange, PartyAbovePeerTakesAnyValueAsTheSecret)
{
    const std::string value = std::to_string(EXCHANGE_CALLED_OFF);
    Workdir dir;
    auto result = run(dir,
                      "spawn Manager A\nspawn A B\nexchange A B\n"
                      "kill Manager\n",
                      peer_below(dir, value, 0));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(from_heard(result.out, "exchange"),
              harness::expand(exchanged_with_peer_below(value), result.out));
    EXPECT_EQ(result.err, "");
}

// The completion wait has no time limit: a slow part below is waited for.
TEST(Exchange, SlowCompletionIsWaitedFor)
{
    Workdir dir;
    auto result = run(dir,
                      "spawn Manager A\nspawn A B\nexchange A B\n"
                      "kill Manager\n",
                      peer_below(dir, "7", 400 * harness::time_scale()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(from_heard(result.out, "exchange"),
              harness::expand(exchanged_with_peer_below("7"), result.out));
    EXPECT_EQ(result.err, "");
}

// Bytes waiting in a FIFO for a reader at fd.
static int
bytes_waiting(int fd)
{
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// A reader that poll woke may find the secret gone: another reader of
// the FIFO took it first. The party waits again instead of failing. Here
// strace holds A at the end of its poll while the test takes B's first
// value, then, once A waits again, B sends the one that A takes.
TEST(Exchange, SecretTakenFirstByAnotherReaderIsWaitedFor)
{
    Workdir dir;
    Options options = dir.use_fake(
        "B", "ready read found:1 await:traced fifo-write:B_to_A.fifo:7 "
             "await:taken fifo-write:B_to_A.fifo:9 await:A_to_B.fifo "
             "fifo-read:A_to_B.fifo finished read killed:0 read exit:0");
    Process manager(dir, options);
    manager.send("spawn Manager A\nspawn Manager B\nexchange A B\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
    pid_t a = harness::pid_of(manager.out, "A");
    ASSERT_TRUE(harness::wait_until([&] {
        return dir.exists("B.log") && harness::current_call(a) == SYS_poll;
    }));
    const std::string held =
        std::to_string(1000000 * harness::time_scale()); // microseconds
    auto tracer = std::make_unique<harness::Tracer>(
        a, std::vector<std::string>{"-e", "trace=poll,restart_syscall", "-e",
                                    "inject=poll,restart_syscall:delay_exit=" +
                                        held});
    if (!tracer->attached())
        GTEST_SKIP() << "needs strace, and the right to trace a service";
    int thief = open(dir.file("B_to_A.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(thief, 0);
    dir.write_file("traced", "");
    // A's poll has seen the value, and strace holds A before its read:
    // the value waits, and A stays stopped. A stop at a call's entry
    // (strace stops there too, and at the attach) is let go at once, and
    // may come before B has written.
    ASSERT_TRUE(harness::wait_until([&] {
        if (bytes_waiting(thief) != (int)sizeof(uint64_t) ||
            harness::process_state(a) != 't')
            return false;
        usleep(20000);
        return harness::process_state(a) == 't' &&
               bytes_waiting(thief) == (int)sizeof(uint64_t);
    }));
    uint64_t taken = 0;
    EXPECT_EQ(read(thief, &taken, sizeof taken), (ssize_t)sizeof taken);
    close(thief);
    EXPECT_EQ(taken, 7u);
    // A found nothing and waits again, in a poll of its own.
    ASSERT_TRUE(harness::wait_until([&] {
        return harness::process_state(a) == 'S' &&
               harness::current_call(a) == SYS_poll;
    }));
    // Let go before A ends: a leak check cannot run under a tracer.
    tracer.reset();
    dir.write_file("taken", "");
    ASSERT_TRUE(manager.wait_output(exchanged("A", "B")));
    manager.send("kill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_EQ(from_heard(manager.out, "exchange"),
              harness::expand(heard({"Manager", "A"}, "exchange A B") +
                                  acquired("A", "B", "9") +
                                  exchanged("A", "B") + kill_manager(2),
                              manager.out));
    EXPECT_EQ(manager.err, "");
}

// While A waits for B's secret, and then while it waits for B at the
// FIFO it sends on, each FIFO stands with mode 0600.
TEST(Exchange, FifosArePrivateWhileAPartyWaits)
{
    Workdir dir;
    Process manager(dir, dir.use_fake("B", "ready read found:1 await:go "
                                           "fifo-write:B_to_A.fifo:1 "
                                           "await:A_to_B.fifo await:checked "
                                           "fifo-read:A_to_B.fifo finished "
                                           "read killed:0 read exit:0"));
    manager.send("spawn Manager A\nspawn Manager B\nexchange A B\n");
    for (const char *name : {"B_to_A.fifo", "A_to_B.fifo"}) {
        struct stat st;
        ASSERT_TRUE(harness::wait_until([&] { return dir.exists(name); }))
            << name;
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        dir.write_file(dir.exists("go") ? "checked" : "go", "");
    }
    EXPECT_TRUE(manager.wait_output(exchanged("A", "B")));
    manager.send("kill Manager\n");
    EXPECT_PROCESS_ENDED(manager, 0);
}

// The largest secret there is prints whole and is passed on like any
// other; B receives A's secret as 8 bytes in native order.
TEST(Exchange, TheLargestSecretPassesWhole)
{
    Workdir dir;
    Options options = second_party_waiting_for_go(dir, "18446744073709551615");
    dir.write_file("go", "");
    auto result = run(dir,
                      "spawn Manager A\nspawn Manager B\nexchange A B\n"
                      "exchange A Manager\nkill Manager\n",
                      options);
    EXPECT_TREE_GONE_WITH(result, 0);
    EXPECT_EQ(
        from(result.out, heard("Manager", "exchange A B")),
        harness::expand((heard({"Manager", "A"}, "exchange A B") +
                         acquired("A", "B", "18446744073709551615") +
                         exchanged("A", "B") +
                         heard({"Manager", "A"}, "exchange A Manager") +
                         secret_line("A", "Manager", "Manager") +
                         acquired("Manager", "A", "18446744073709551615") +
                         exchanged("A", "Manager") + kill_manager(2)),
                        result.out));
    uint64_t secret_a = std::stoull(harness::expand("{secret A}", result.out));
    EXPECT_EQ(dir.read_file("B.log"), "exchange_foundone A B\n" +
                                          escaped_bytes(secret_a) + "\n" +
                                          "killall\n"
                                          "\\x03\\x00\n");
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

// What stands at a party's receiving FIFO path and is not a FIFO of our
// own user is refused when the party claims its role, and left as it was.
enum fifo_plant { PLANTED_FILE, PLANTED_LINK, PLANTED_DIRECTORY, FOREIGN_FIFO };

class ForeignObjectAtAFifoPath : public ::testing::TestWithParam<fifo_plant> {};

TEST_P(ForeignObjectAtAFifoPath, IsRefused)
{
    const fifo_plant plant = GetParam();
    if (plant == FOREIGN_FIFO) {
        SKIP_UNLESS_ROOT();
    }
    Workdir dir;
    std::string path = dir.file("B_to_A.fifo");
    switch (plant) {
    case PLANTED_FILE:
        dir.write_file("B_to_A.fifo", "keep");
        break;
    case PLANTED_LINK:
        ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
        break;
    case PLANTED_DIRECTORY:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    case FOREIGN_FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        ASSERT_EQ(chown(path.c_str(), harness::OTHER_UID, harness::OTHER_UID),
                  0);
        break;
    }
    auto result = run(dir, "spawn Manager A\nspawn Manager B\nexchange A B\n");
    EXPECT_TREE_ENDED(result, 1,
                      "mkfifo error: File exists\n"
                      "error receiving exchange status from child: "
                      "Success\n"
                      "error reading from pipe: Success\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (plant == PLANTED_FILE) {
        EXPECT_EQ(dir.read_file("B_to_A.fifo"), "keep");
    }
    if (plant == FOREIGN_FIFO) {
        EXPECT_EQ(st.st_uid, (uid_t)harness::OTHER_UID);
    }
    EXPECT_FALSE(dir.exists("elsewhere"));
    EXPECT_FALSE(dir.exists("A_to_B.fifo"));
}

std::string
plant_name(const ::testing::TestParamInfo<fifo_plant> &info)
{
    static const char *const names[] = {"File", "Link", "Directory",
                                        "ForeignFifo"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(, ForeignObjectAtAFifoPath,
                         ::testing::Values(PLANTED_FILE, PLANTED_LINK,
                                           PLANTED_DIRECTORY, FOREIGN_FIFO),
                         plant_name);

// A fake B replaces A's sending FIFO after A has made it and before A
// opens it: with a link to a file, or with a FIFO of another user that B
// holds open. A refuses the descriptor it got, and its secret goes into
// neither.
struct Replacement {
    const char *name;
    const char *plant;
    const char *err;
    bool needs_root; // to give the FIFO away
};

void
PrintTo(const Replacement &c, std::ostream *out)
{
    *out << c.name;
}

class FifoReplacedBeforeItsOpen : public ::testing::TestWithParam<Replacement> {
};

TEST_P(FifoReplacedBeforeItsOpen, IsRefused)
{
    const Replacement &c = GetParam();
    if (c.needs_root) {
        SKIP_UNLESS_ROOT();
    }
    Workdir dir;
    dir.write_file("target", "keep");
    Options options = dir.use_fake(
        "B", std::string("ready read claim:A_to_B.fifo found:1 ") + c.plant +
                 " fifo-write:B_to_A.fifo:1 read-all "
                 "log-foreign-fifo");
    auto result =
        run(dir, "spawn Manager A\nspawn Manager B\nexchange A B\n", options);
    EXPECT_EQ(
        from(result.out, heard("Manager", "exchange A B")),
        (heard({"Manager", "A"}, "exchange A B") + acquired("A", "B", "1")));
    EXPECT_TREE_ENDED(result, 1,
                      std::string("open fifo error: ") + c.err +
                          "\n"
                          "error waiting for child to finish doing "
                          "fifo: Success\n");
    EXPECT_EQ(dir.read_file("target"), "keep");
    EXPECT_EQ(dir.read_file("B.log"), "exchange_foundone A B\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    , FifoReplacedBeforeItsOpen,
    ::testing::Values(Replacement{"Link", "swap-link:target:A_to_B.fifo",
                                  "Too many levels of symbolic links", false},
                      Replacement{"ForeignFifo",
                                  "swap-foreign-fifo:A_to_B.fifo",
                                  "Operation not permitted", true}),
    harness::CaseName());

// Two different names whose FIFOs would be one file both ways ("x" and
// "x_to_x" both give x_to_x_to_x.fifo) are refused like a bad name, in
// either order; one name twice is still the call-off.
TEST(Exchange, NamesWhoseFifosCoincideAreRefused)
{
    struct {
        std::string tree, command;
    } cases[] = {
        {"spawn Manager a_to_a\nspawn Manager a\n", "exchange a_to_a a"},
        {"spawn Manager a_to_a\nspawn Manager a\n", "exchange a a_to_a"},
        {"spawn Manager x_to_x\nspawn x_to_x x\n", "exchange x_to_x x"},
        {"spawn Manager ab\n", "exchange ab_to_ab ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Workdir dir;
        std::string input = c.tree + c.command + "\nkill Manager\n";
        oracle::Tree tree = oracle::predict(input);
        auto result = run(dir, input);
        EXPECT_EQ(result.out, harness::expand(tree.out, result.out));
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
                  "invalid service name\n");
        EXPECT_TREE_ENDED(result, 1, tree.err);
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
    }
}

// Fakes reply with values a real service never sends.
TEST(ExchangeReceiverRules, AFoundCountOf3CountsAs0)
{
    Workdir dir;
    Options options = dir.use_fake("F", "ready read found:3");
    auto result = run(dir,
                      "spawn Manager F\nspawn Manager A\nspawn Manager B\n"
                      "exchange A B\n",
                      options);
    EXPECT_NE(result.out.find(exchanged("A", "B")), std::string::npos);
    EXPECT_EQ(dir.read_file("F.log"), "exchange A B\n");
    EXPECT_EQ(result.err, "error reading input from stdin: Success\n"
                          "error reading from pipe: Success\n"
                          "error reading from pipe: Success\n");
}

TEST(ExchangeReceiverRules, AFifoFinishedByteOtherThan0EndsTheTree)
{
    Workdir dir;
    Options options = dir.use_fake("F", "ready read claim:A_to_F.fifo found:1 "
                                        "fifo-write:F_to_A.fifo:1 "
                                        "fifo-read:A_to_F.fifo reply:05");
    auto result =
        run(dir, "spawn Manager A\nspawn Manager F\nexchange A F\n", options);
    EXPECT_NE(result.out.find(acquired("A", "F", "1")), std::string::npos);
    // A, still guarded at its FIFO when the Manager ends, may be ended
    // by the kernel without a word.
    EXPECT_TRUE(result.err == "invalid fifo status\n"
                              "error reading from pipe: Success\n" ||
                result.err == "invalid fifo status\n")
        << result.err;
    EXPECT_TREE_GONE_WITH(result, 1);
}

} // namespace

namespace {

// A claim whose lock fails is a failed system call, but for a conflict
// with another holder, which POSIX lets the kernel report as EAGAIN or
// EACCES: that service is no party (here neither is), and the exchange is
// called off.
struct LockCase {
    const char *name;
    int errno_value;
    const char *err;
    int status;
};

void
PrintTo(const LockCase &c, std::ostream *out)
{
    *out << c.name;
}

class ClaimThatCannotBeLocked : public ::testing::TestWithParam<LockCase> {};

TEST_P(ClaimThatCannotBeLocked, EndsAsItsReasonSays)
{
    const LockCase &c = GetParam();
    Workdir dir;
    Options options;
    // A party's claim is its first descriptor after its link and the
    // tree's lock.
    options.failing_call = harness::failing_call(SYS_fcntl, c.errno_value,
                                                 {TREE_LOCK_FD + 1, F_SETLK});
    auto result =
        run(dir, std::string(TWO_CHILDREN) + "exchange A B\nkill Manager\n",
            options);
    EXPECT_TREE_ENDED(result, c.status, c.err);
    if (c.status != 0)
        return;
    EXPECT_EQ(from_heard(result.out, "exchange"),
              heard({"Manager", "A", "B"}, "exchange A B") + kill_manager(2));
}

INSTANTIATE_TEST_SUITE_P(
    , ClaimThatCannotBeLocked,
    ::testing::Values(
        LockCase{"a failure", ENOLCK,
                 "lock fifo error: No locks available\n"
                 "error receiving exchange status from child: Success\n"
                 "error reading from pipe: Success\n",
                 1},
        LockCase{"a holder reported as EAGAIN", EAGAIN, "A or B does not exist",
                 0},
        LockCase{"a holder reported as EACCES", EACCES, "A or B does not exist",
                 0}),
    harness::CaseName());

} // namespace
