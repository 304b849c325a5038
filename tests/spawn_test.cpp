// Spawn routing: the spawn command travels down the tree in search order,
// and the Manager reports where the new service went.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using harness::Options;
using harness::run;
using harness::Workdir;

// Each input ends with "kill Manager", so the tree ends in order.
void
expect_session(const std::string &input, const std::string &transcript,
               const Options &options = Options())
{
    Workdir dir;
    auto result = run(dir, input + "kill Manager\n", options);
    EXPECT_TRANSCRIPT(result.out, transcript);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.tree_gone);
}

TEST(Spawn, GrowsAChain)
{
    expect_session("spawn Manager A\nspawn A B\nspawn B C\n",
                   "{banner Manager}\n"
                   "Manager has received spawn Manager A\n"
                   "{banner A}\n"
                   "Manager has spawned a new service A\n"
                   "Manager has received spawn A B\n"
                   "A has received spawn A B\n"
                   "{banner B}\n"
                   "A has spawned a new service B\n"
                   "Manager has received spawn B C\n"
                   "A has received spawn B C\n"
                   "B has received spawn B C\n"
                   "{banner C}\n"
                   "B has spawned a new service C\n"
                   "Manager has received kill Manager\n"
                   "Manager and 3 child services are killed\n");
}

TEST(Spawn, UnknownParentOnALoneManager)
{
    expect_session("spawn A B\n", "{banner Manager}\n"
                                  "Manager has received spawn A B\n"
                                  "A doesn't exist\n"
                                  "Manager has received kill Manager\n"
                                  "Manager and 0 child services are killed\n");
}

// Every service of the earlier subtree hears the command and replies 0;
// the later sibling Z, after the parent's subtree, hears nothing.
TEST(Spawn, SearchesDepthFirstInCreationOrder)
{
    expect_session("spawn Manager X\nspawn X X1\nspawn Manager Y\n"
                   "spawn Y P\nspawn Manager Z\nspawn P Q\nspawn W V\n",
                   "{banner Manager}\n"
                   "Manager has received spawn Manager X\n"
                   "{banner X}\n"
                   "Manager has spawned a new service X\n"
                   "Manager has received spawn X X1\n"
                   "X has received spawn X X1\n"
                   "{banner X1}\n"
                   "X has spawned a new service X1\n"
                   "Manager has received spawn Manager Y\n"
                   "{banner Y}\n"
                   "Manager has spawned a new service Y\n"
                   "Manager has received spawn Y P\n"
                   "X has received spawn Y P\n"
                   "X1 has received spawn Y P\n"
                   "Y has received spawn Y P\n"
                   "{banner P}\n"
                   "Y has spawned a new service P\n"
                   "Manager has received spawn Manager Z\n"
                   "{banner Z}\n"
                   "Manager has spawned a new service Z\n"
                   "Manager has received spawn P Q\n"
                   "X has received spawn P Q\n"
                   "X1 has received spawn P Q\n"
                   "Y has received spawn P Q\n"
                   "P has received spawn P Q\n"
                   "{banner Q}\n"
                   "P has spawned a new service Q\n"
                   "Manager has received spawn W V\n"
                   "X has received spawn W V\n"
                   "X1 has received spawn W V\n"
                   "Y has received spawn W V\n"
                   "P has received spawn W V\n"
                   "Q has received spawn W V\n"
                   "Z has received spawn W V\n"
                   "W doesn't exist\n"
                   "Manager has received kill Manager\n"
                   "Manager and 6 child services are killed\n");
}

// An existing name is created again; the first service of a name in
// search order is the parent, and the second is never asked. The search
// for a missing name then shows where B went: under the first A.
TEST(Spawn, DuplicateNames)
{
    expect_session("spawn Manager A\nspawn Manager A\nspawn A B\nspawn Z Q\n",
                   "{banner Manager}\n"
                   "Manager has received spawn Manager A\n"
                   "{banner A}\n"
                   "Manager has spawned a new service A\n"
                   "Manager has received spawn Manager A\n"
                   "{banner A#2}\n"
                   "Manager has spawned a new service A\n"
                   "Manager has received spawn A B\n"
                   "A has received spawn A B\n"
                   "{banner B}\n"
                   "A has spawned a new service B\n"
                   "Manager has received spawn Z Q\n"
                   "A has received spawn Z Q\n"
                   "B has received spawn Z Q\n"
                   "A has received spawn Z Q\n"
                   "Z doesn't exist\n"
                   "Manager has received kill Manager\n"
                   "Manager and 3 child services are killed\n");
}

TEST(Spawn, ServiceCreatesAChildOfItsOwnName)
{
    expect_session("spawn Manager A\nspawn A A\nspawn Z Q\n",
                   "{banner Manager}\n"
                   "Manager has received spawn Manager A\n"
                   "{banner A}\n"
                   "Manager has spawned a new service A\n"
                   "Manager has received spawn A A\n"
                   "A has received spawn A A\n"
                   "{banner A#2}\n"
                   "A has spawned a new service A\n"
                   "Manager has received spawn Z Q\n"
                   "A has received spawn Z Q\n"
                   "A has received spawn Z Q\n"
                   "Z doesn't exist\n"
                   "Manager has received kill Manager\n"
                   "Manager and 2 child services are killed\n");
}

// The fake F logs what it receives and replies 2 to its first spawn,
// which counts as "not here": the Manager goes on to A.
TEST(Spawn, MessageBytesAndAnUnknownStatusCountsAsNotFound)
{
    Workdir dir;
    Options options = dir.use_fake("F", "reply:01 read reply:02 read reply:00");
    auto result = run(dir,
                      "spawn Manager F\nspawn Manager A\nspawn A B\n"
                      "spawn Q R\n",
                      options);
    EXPECT_TRANSCRIPT(result.out, "{banner Manager}\n"
                                  "Manager has received spawn Manager F\n"
                                  "Manager has spawned a new service F\n"
                                  "Manager has received spawn Manager A\n"
                                  "{banner A}\n"
                                  "Manager has spawned a new service A\n"
                                  "Manager has received spawn A B\n"
                                  "A has received spawn A B\n"
                                  "{banner B}\n"
                                  "A has spawned a new service B\n"
                                  "Manager has received spawn Q R\n"
                                  "A has received spawn Q R\n"
                                  "B has received spawn Q R\n"
                                  "Q doesn't exist\n");
    EXPECT_EQ(dir.read_file("F.log"), "spawn A B\nspawn Q R\n");
    EXPECT_TRUE(result.tree_gone);
}

// A failure below travels up the path of the search: here B cannot start
// its child, and every service on the path ends.
TEST(Spawn, FailureBelowEndsThePathUpToTheManager)
{
    Workdir dir;
    Options options = dir.use_fake("C", "exit:0");
    auto result = run(dir, "spawn Manager A\nspawn A B\nspawn B C\n", options);
    EXPECT_EQ(result.err, "read error: Success\n"
                          "error receiving spawn status from child: Success\n"
                          "error receiving spawn status from child: Success\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.tree_gone);
}

} // namespace
