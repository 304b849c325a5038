// Spawn routing: the spawn command travels down the tree in search order,
// and the Manager reports where the new service went.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using harness::heard;
using harness::kill_manager;
using harness::not_exist;
using harness::Options;
using harness::run;
using harness::spawned;
using harness::Workdir;

// Each input ends with "kill Manager", so the tree ends in order.
void
expect_session(const std::string &input, const std::string &transcript,
               const Options &options = Options())
{
    Workdir dir;
    auto result = run(dir, input + "kill Manager\n", options);
    EXPECT_TRANSCRIPT(result.out, transcript);
    EXPECT_TREE_ENDED(result, 0, "");
}

TEST(Spawn, GrowsAChain)
{
    expect_session("spawn Manager A\nspawn A B\nspawn B C\n",
                   ("{banner Manager}\n" + heard("Manager", "spawn Manager A") +
                    "{banner A}\n" + spawned("Manager", "A") +
                    heard({"Manager", "A"}, "spawn A B") + "{banner B}\n" +
                    spawned("A", "B") +
                    heard({"Manager", "A", "B"}, "spawn B C") + "{banner C}\n" +
                    spawned("B", "C") + kill_manager(3)));
}

TEST(Spawn, UnknownParentOnALoneManager)
{
    expect_session("spawn A B\n",
                   ("{banner Manager}\n" + heard("Manager", "spawn A B") +
                    not_exist("A") + kill_manager(0)));
}

// Every service of the earlier subtree hears the command and replies 0;
// the later sibling Z, after the parent's subtree, hears nothing.
TEST(Spawn, SearchesDepthFirstInCreationOrder)
{
    expect_session(
        "spawn Manager X\nspawn X X1\nspawn Manager Y\n"
        "spawn Y P\nspawn Manager Z\nspawn P Q\nspawn W V\n",
        ("{banner Manager}\n" + heard("Manager", "spawn Manager X") +
         "{banner X}\n" + spawned("Manager", "X") +
         heard({"Manager", "X"}, "spawn X X1") + "{banner X1}\n" +
         spawned("X", "X1") + heard("Manager", "spawn Manager Y") +
         "{banner Y}\n" + spawned("Manager", "Y") +
         heard({"Manager", "X", "X1", "Y"}, "spawn Y P") + "{banner P}\n" +
         spawned("Y", "P") + heard("Manager", "spawn Manager Z") +
         "{banner Z}\n" + spawned("Manager", "Z") +
         heard({"Manager", "X", "X1", "Y", "P"}, "spawn P Q") + "{banner Q}\n" +
         spawned("P", "Q") +
         heard({"Manager", "X", "X1", "Y", "P", "Q", "Z"}, "spawn W V") +
         not_exist("W") + kill_manager(6)));
}

// An existing name is created again; the first service of a name in
// search order is the parent, and the second is never asked. The search
// for a missing name then shows where B went: under the first A.
TEST(Spawn, DuplicateNames)
{
    expect_session("spawn Manager A\nspawn Manager A\nspawn A B\nspawn Z Q\n",
                   ("{banner Manager}\n" + heard("Manager", "spawn Manager A") +
                    "{banner A}\n" + spawned("Manager", "A") +
                    heard("Manager", "spawn Manager A") + "{banner A#2}\n" +
                    spawned("Manager", "A") +
                    heard({"Manager", "A"}, "spawn A B") + "{banner B}\n" +
                    spawned("A", "B") +
                    heard({"Manager", "A", "B", "A"}, "spawn Z Q") +
                    not_exist("Z") + kill_manager(3)));
}

TEST(Spawn, ServiceCreatesAChildOfItsOwnName)
{
    expect_session("spawn Manager A\nspawn A A\nspawn Z Q\n",
                   ("{banner Manager}\n" + heard("Manager", "spawn Manager A") +
                    "{banner A}\n" + spawned("Manager", "A") +
                    heard({"Manager", "A"}, "spawn A A") + "{banner A#2}\n" +
                    spawned("A", "A") +
                    heard({"Manager", "A", "A"}, "spawn Z Q") + not_exist("Z") +
                    kill_manager(2)));
}

// A fake F that replies 2 to its first spawn and "not here" to its
// second, in a tree where A is the parent asked for.
harness::Result
spawn_past_a_fake(Workdir &dir)
{
    Options options = dir.use_fake("F", "ready read reply:02 read not-spawned");
    return run(dir, "spawn Manager F\nspawn Manager A\nspawn A B\nspawn Q R\n",
               options);
}

// A child receives each spawn message as its bytes, with no terminator.
TEST(Spawn, ChildReceivesTheMessageBytes)
{
    Workdir dir;
    auto result = spawn_past_a_fake(dir);
    EXPECT_EQ(dir.read_file("F.log"), "spawn A B\nspawn Q R\n");
    EXPECT_TRUE(result.tree_gone);
}

// A spawn status other than "done" counts as "not here": the Manager goes
// on to A.
TEST(Spawn, UnknownStatusCountsAsNotFound)
{
    Workdir dir;
    auto result = spawn_past_a_fake(dir);
    EXPECT_TRANSCRIPT(
        result.out,
        ("{banner Manager}\n" + heard("Manager", "spawn Manager F") +
         spawned("Manager", "F") + heard("Manager", "spawn Manager A") +
         "{banner A}\n" + spawned("Manager", "A") +
         heard({"Manager", "A"}, "spawn A B") + "{banner B}\n" +
         spawned("A", "B") + heard({"Manager", "A", "B"}, "spawn Q R") +
         not_exist("Q")));
    EXPECT_TRUE(result.tree_gone);
}

// A failure below travels up the path of the search: here B cannot start
// its child, and every service on the path ends.
TEST(Spawn, FailureBelowEndsThePathUpToTheManager)
{
    Workdir dir;
    Options options = dir.use_fake("C", "exit:0");
    auto result = run(dir, "spawn Manager A\nspawn A B\nspawn B C\n", options);
    EXPECT_TREE_ENDED(result, 1,
                      "read error: Success\n"
                      "error receiving spawn status from child: Success\n"
                      "error receiving spawn status from child: Success\n");
}

} // namespace
