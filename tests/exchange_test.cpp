// Secret exchange: the two parties are found in search order, swap their
// secrets through two FIFOs, and the Manager reports the exchange. An
// exchange that finds fewer than two parties is called off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::from;
using harness::Options;
using harness::Process;
using harness::run;
using harness::Workdir;

struct ExchangeCase {
    const char *name;
    std::string tree;
    std::string commands; // the part of the input that is compared
    std::string transcript;
    std::string err;
};

const char KILL_MANAGER_2[] = "Manager has received kill Manager\n"
                              "Manager and 2 child services are killed\n";

std::string
secret_line(const std::string &name, const std::string &peer,
            const std::string &value_of)
{
    return name + " has acquired a new secret from " + peer +
           ", value: {secret " + value_of + "}\n";
}

TEST(Exchange, Transcripts)
{
    const ExchangeCase cases[] = {
        {"parties in two subtrees; a later child hears nothing; swap back",
         "spawn Manager X\nspawn Manager Y\nspawn X A\nspawn Y B\n"
         "spawn Manager Z\n",
         "exchange A B\nexchange A B\n",
         "Manager has received exchange A B\n"
         "X has received exchange A B\n"
         "A has received exchange A B\n"
         "Y has received exchange A B\n"
         "B has received exchange A B\n" +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             "A and B have exchanged their secrets\n"
             "Manager has received exchange A B\n"
             "X has received exchange A B\n"
             "A has received exchange A B\n"
             "Y has received exchange A B\n"
             "B has received exchange A B\n" +
             secret_line("A", "B", "A") + secret_line("B", "A", "B") +
             "A and B have exchanged their secrets\n"
             "Manager has received kill Manager\n"
             "Manager and 5 child services are killed\n",
         ""},
        {"the Manager is the first party", "spawn Manager X\nspawn X B\n",
         "exchange Manager B\n",
         "Manager has received exchange Manager B\n"
         "X has received exchange Manager B\n"
         "B has received exchange Manager B\n" +
             secret_line("Manager", "B", "B") +
             secret_line("B", "Manager", "Manager") +
             "Manager and B have exchanged their secrets\n" + KILL_MANAGER_2,
         ""},
        {"the Manager is the second party", "spawn Manager X\nspawn X B\n",
         "exchange B Manager\n",
         "Manager has received exchange B Manager\n"
         "X has received exchange B Manager\n"
         "B has received exchange B Manager\n" +
             secret_line("B", "Manager", "Manager") +
             secret_line("Manager", "B", "B") +
             "B and Manager have exchanged their secrets\n" + KILL_MANAGER_2,
         ""},
        {"both parties children of one service; W hears nothing",
         "spawn Manager X\nspawn Manager W\nspawn X A\nspawn X B\n",
         "exchange A B\n",
         "Manager has received exchange A B\n"
         "X has received exchange A B\n"
         "A has received exchange A B\n"
         "B has received exchange A B\n" +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             "A and B have exchanged their secrets\n"
             "Manager has received kill Manager\n"
             "Manager and 4 child services are killed\n",
         ""},
        {"one party an ancestor of the other",
         "spawn Manager A\nspawn A C\nspawn C B\nspawn A D\n", "exchange A B\n",
         "Manager has received exchange A B\n"
         "A has received exchange A B\n"
         "C has received exchange A B\n"
         "B has received exchange A B\n" +
             secret_line("A", "B", "B") + secret_line("B", "A", "A") +
             "A and B have exchanged their secrets\n"
             "Manager has received kill Manager\n"
             "Manager and 4 child services are killed\n",
         ""},
        {"the party named second is found first: roles follow the command",
         "spawn Manager A\nspawn Manager B\n", "exchange B A\n",
         "Manager has received exchange B A\n"
         "A has received exchange B A\n"
         "B has received exchange B A\n" +
             secret_line("B", "A", "A") + secret_line("A", "B", "B") +
             "B and A have exchanged their secrets\n" + KILL_MANAGER_2,
         ""},
        {"neither name in the tree", "spawn Manager A\nspawn A B\n",
         "exchange P Q\n",
         "Manager has received exchange P Q\n"
         "A has received exchange P Q\n"
         "B has received exchange P Q\n" +
             std::string(KILL_MANAGER_2),
         "P or Q does not exist"},
        {"the Manager without children", "", "exchange A B\n",
         "Manager has received exchange A B\n"
         "Manager has received kill Manager\n"
         "Manager and 0 child services are killed\n",
         "A or B does not exist"},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Workdir dir;
        auto result = run(dir, c.tree + c.commands + "kill Manager\n");
        std::string first = c.commands.substr(0, c.commands.find('\n'));
        EXPECT_EQ(from(result.out, "Manager has received " + first),
                  harness::expand(c.transcript, result.out));
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.tree_gone);
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
    }
}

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
        ASSERT_TRUE(manager.wait_error(c.err));
        manager.send("exchange A B\n");
        ASSERT_TRUE(
            manager.wait_output("A and B have exchanged their secrets\n"));
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
        manager.send("kill Manager\n");
        EXPECT_EQ(manager.wait_exit(), 0);
        EXPECT_TRUE(manager.wait_tree_gone());
        EXPECT_EQ(manager.err, c.err);
        std::string out =
            from(manager.out, "Manager has received exchange A B\n");
        EXPECT_EQ(out, harness::expand(
                           "Manager has received exchange A B\n"
                           "X has received exchange A B\n"
                           "A has received exchange A B\n"
                           "A1 has received exchange A B\n"
                           "B has received exchange A B\n" +
                               secret_line("A", "B", "B") +
                               secret_line("B", "A", "A") +
                               "A and B have exchanged their secrets\n"
                               "Manager has received kill Manager\n"
                               "Manager and 4 child services are killed\n",
                           manager.out));
        EXPECT_LT(manager.out.find("Manager has received exchange A B\n"),
                  manager.out.find("acquired"));
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
    }
}

// A FIFO left by an interrupted exchange is used as it is.
TEST(Exchange, StaleFifoIsUsed)
{
    Workdir dir;
    ASSERT_EQ(mkfifo(dir.file("B_to_A.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("A_to_B.fifo").c_str(), 0600), 0);
    auto result = run(
        dir, "spawn Manager A\nspawn Manager B\nexchange A B\nkill Manager\n");
    EXPECT_NE(result.out.find("A and B have exchanged their secrets\n"),
              std::string::npos);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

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

// A fake second party B holds its part until the test says go: meanwhile
// A waits at its FIFO, whose mode the test can see. B then sends the
// largest secret there is, which prints whole and is passed on like any
// other; B receives A's secret as 8 bytes in native order.
TEST(Exchange, FifoModeAndTheLargestSecret)
{
    Workdir dir;
    Options options =
        dir.use_fake("B", "w:01 r w:01 g:go fw:B_to_A.fifo:ffffffffffffffff "
                          "fr:A_to_B.fifo w:00 r w:0200 r x:0");
    Process manager(dir, options);
    manager.send("spawn Manager A\nspawn Manager B\nexchange A B\n");
    for (const char *name : {"B_to_A.fifo", "A_to_B.fifo"}) {
        struct stat st;
        for (int i = 0; i < 10000 && lstat(dir.file(name).c_str(), &st) != 0;
             i++)
            usleep(1000);
        ASSERT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    dir.write_file("go", "");
    ASSERT_TRUE(manager.wait_output("A and B have exchanged their secrets\n"));
    manager.send("exchange A Manager\nkill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
    EXPECT_TRUE(manager.wait_tree_gone());
    EXPECT_EQ(
        from(manager.out, "Manager has received exchange A B\n"),
        harness::expand("Manager has received exchange A B\n"
                        "A has received exchange A B\n"
                        "A has acquired a new secret from B, value: "
                        "18446744073709551615\n"
                        "A and B have exchanged their secrets\n"
                        "Manager has received exchange A Manager\n"
                        "A has received exchange A Manager\n"
                        "A has acquired a new secret from Manager, value: "
                        "{secret Manager}\n"
                        "Manager has acquired a new secret from A, value: "
                        "18446744073709551615\n"
                        "A and Manager have exchanged their secrets\n"
                        "Manager has received kill Manager\n"
                        "Manager and 2 child services are killed\n",
                        manager.out));
    uint64_t secret_a = std::stoull(harness::expand("{secret A}", manager.out));
    EXPECT_EQ(dir.read_file("B.log"), "exchange_foundone A B\n" +
                                          escaped_bytes(secret_a) + "\n" +
                                          "killall\n"
                                          "\\x03\\x00\n");
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

// What stands at a FIFO's path and is no FIFO is refused, and left as it
// was.
TEST(Exchange, NonFifoAtAFifoPathIsRefused)
{
    for (const char *kind : {"file", "symlink", "directory"}) {
        SCOPED_TRACE(kind);
        Workdir dir;
        std::string path = dir.file("B_to_A.fifo");
        if (std::string(kind) == "file")
            dir.write_file("B_to_A.fifo", "keep");
        else if (std::string(kind) == "symlink")
            ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
        else
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        auto result =
            run(dir, "spawn Manager A\nspawn Manager B\nexchange A B\n");
        // A fails on the FIFO; B fails on it too, unless the Manager's end
        // ends B first, silently or as it sees its parent gone.
        auto lines = harness::sorted_lines(result.err);
        const std::string manager =
            "error waiting for child to finish doing fifo: Success";
        const std::string refused = "mkfifo error: File exists";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), manager), 1);
        EXPECT_GE(std::count(lines.begin(), lines.end(), refused), 1);
        for (const std::string &line : lines)
            EXPECT_TRUE(line == manager || line == refused ||
                        line == "error reading from pipe: Success")
                << line;
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.tree_gone);
        if (std::string(kind) == "file") {
            EXPECT_EQ(dir.read_file("B_to_A.fifo"), "keep");
        }
        EXPECT_FALSE(dir.exists("elsewhere"));
    }
}

// Fakes reply with values a real service never sends.
TEST(Exchange, ReceiverRules)
{
    {
        SCOPED_TRACE("a found count of 3 counts as 0");
        Workdir dir;
        Options options = dir.use_fake("F", "w:01 r w:03");
        auto result = run(dir,
                          "spawn Manager F\nspawn Manager A\nspawn Manager B\n"
                          "exchange A B\n",
                          options);
        EXPECT_NE(result.out.find("A and B have exchanged their secrets\n"),
                  std::string::npos);
        EXPECT_EQ(dir.read_file("F.log"), "exchange A B\n");
        EXPECT_EQ(result.err, "error reading input from stdin: Success\n"
                              "error reading from pipe: Success\n"
                              "error reading from pipe: Success\n");
    }
    {
        SCOPED_TRACE("a fifo-finished byte other than 0");
        Workdir dir;
        Options options = dir.use_fake(
            "F", "w:01 r w:01 g:F_to_A.fifo fw:F_to_A.fifo:0100000000000000 "
                 "fr:A_to_F.fifo w:05");
        auto result = run(
            dir, "spawn Manager A\nspawn Manager F\nexchange A F\n", options);
        EXPECT_NE(
            result.out.find("A has acquired a new secret from F, value: 1\n"),
            std::string::npos);
        EXPECT_EQ(result.err, "invalid fifo status\n"
                              "error reading from pipe: Success\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.tree_gone);
    }
}

} // namespace
