// The tree's exchange lock: the one file that the Manager opened at
// start-up and that every service holds, locked for each exchange, so
// that trees sharing a working directory take turns at its FIFO paths.
// Whatever changes that file, or stands in its place, ends the tree at
// its next exchange before any FIFO is made.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"
#include "link/link.h"
#include "transcript_oracle.h"

namespace {

using harness::exchanged;
using harness::exchanged_a_b;
using harness::from_heard;
using harness::heard;
using harness::kill_manager;
using harness::Options;
using harness::Process;
using harness::run;
using harness::secret_line;
using harness::spawned;
using harness::TWO_CHILDREN;
using harness::Workdir;

const char LOCK[] = ".service.lock";

// The options that run a tree as the other user, in a directory that the
// user owns with the given mode.
Options
as_owner_of(const Workdir &dir, mode_t mode)
{
    EXPECT_EQ(chown(dir.path().c_str(), harness::OTHER_UID, harness::OTHER_UID),
              0);
    EXPECT_EQ(chmod(dir.path().c_str(), mode), 0);
    Options options;
    options.start.uid = harness::OTHER_UID;
    return options;
}

// The end of a tree whose exchange A B failed closed at the lock: only
// the Manager heard it, and its two children follow it.
void
expect_failed_closed(const std::string &out, const std::string &err,
                     const std::string &reason)
{
    EXPECT_EQ(from_heard(out, "exchange"), heard("Manager", "exchange A B"));
    EXPECT_EQ(err, "error locking working directory: " + reason +
                       "\n"
                       "error reading from pipe: Success\n"
                       "error reading from pipe: Success\n");
}

struct object_id {
    bool present = false;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    bool operator==(const object_id &other) const
    {
        return present == other.present && ino == other.ino &&
               mode == other.mode && uid == other.uid;
    }
};

object_id
object_at(const Workdir &dir, const std::string &name)
{
    object_id id;
    struct stat st;
    if (lstat(dir.file(name).c_str(), &st) == 0)
        id = {true, st.st_ino, st.st_mode, st.st_uid};
    return id;
}

// A directory that we may write and search but not read still has room
// for the lock file and the FIFOs.
TEST(TreeLock, DirectoryWeMayNotReadStillExchanges)
{
    SKIP_UNLESS_ROOT();
    Workdir dir;
    Options options = as_owner_of(dir, 0300);
    auto result =
        run(dir, std::string(TWO_CHILDREN) + "exchange A B\nkill Manager\n",
            options);
    EXPECT_EQ(from_heard(result.out, "exchange"),
              harness::expand(exchanged_a_b(), result.out));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    struct stat st;
    ASSERT_EQ(lstat(dir.file(".service.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, (uid_t)harness::OTHER_UID);
    EXPECT_EQ(st.st_size, 0);
}

// Another user who may write the directory (a sticky one, as /tmp), with
// a lock on the directory, never holds back an exchange: they cannot open
// the lock file to lock it.
TEST(TreeLock, AnotherUserCannotStallAnExchange)
{
    SKIP_UNLESS_ROOT();
    Workdir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    Process manager(dir);
    manager.send(TWO_CHILDREN);
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
    harness::OtherUserLocks other(dir, {".", ".service.lock"});
    EXPECT_EQ(other.locked(), (std::vector<bool>{true, false}));
    manager.send("exchange A B\nkill Manager\n");
    EXPECT_EQ(manager.wait_exit(5000), 0);
    EXPECT_EQ(from_heard(manager.out, "exchange"),
              harness::expand(exchanged_a_b(), manager.out));
    EXPECT_EQ(manager.err, "");
}

// What stands at the lock file's path at start-up, and who the tree runs
// as. Only a private file of ours is the tree's lock. Anything else (ours
// with bits for others, as touch or a checkout leaves it, someone else's,
// a link, a directory, a FIFO) is neither used nor changed: each exchange
// fails before any FIFO is made, and spawns still work.
enum planted {
    OWN_FILE,     // with the case's mode
    FOREIGN_FILE, // the other user's, or root's for a tree run as the other
    OWN_FIFO,
    FOREIGN_FIFO,
    LINK, // ours, to a name that does not exist
    FOREIGN_LINK,
    DIRECTORY,
};

struct AtStartUp {
    const char *name;
    planted plant;
    mode_t mode;
    bool as_other_user; // in a directory of its own, sticky and open to all
    const char *reason;
};

void
PrintTo(const AtStartUp &c, std::ostream *out)
{
    *out << c.name;
}

class TreeLockAtStartUp : public ::testing::TestWithParam<AtStartUp> {};

void
plant(const Workdir &dir, const AtStartUp &c)
{
    const std::string lock = dir.file(LOCK);
    // Ours is the tree's user; foreign, another one.
    uid_t ours = c.as_other_user ? (uid_t)harness::OTHER_UID : geteuid();
    uid_t foreign = c.as_other_user ? 0 : (uid_t)harness::OTHER_UID;
    uid_t owner = ours;
    switch (c.plant) {
    case FOREIGN_FILE:
        owner = foreign;
        [[fallthrough]];
    case OWN_FILE:
        dir.write_file(LOCK, "");
        ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
        break;
    case FOREIGN_FIFO:
        owner = foreign;
        [[fallthrough]];
    case OWN_FIFO:
        ASSERT_EQ(mkfifo(lock.c_str(), 0), 0);
        ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
        break;
    case FOREIGN_LINK:
        owner = foreign;
        [[fallthrough]];
    case LINK:
        ASSERT_EQ(symlink("elsewhere", lock.c_str()), 0);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(lock.c_str(), c.mode), 0);
        break;
    }
    if (owner != geteuid()) {
        ASSERT_EQ(lchown(lock.c_str(), owner, owner), 0);
    }
}

TEST_P(TreeLockAtStartUp, FailsEveryExchangeAndLeavesTheObject)
{
    const AtStartUp &c = GetParam();
    bool gives_away = c.as_other_user || c.plant == FOREIGN_FILE ||
                      c.plant == FOREIGN_FIFO || c.plant == FOREIGN_LINK;
    if (gives_away) {
        SKIP_UNLESS_ROOT();
    }
    Workdir dir;
    Options options;
    if (c.as_other_user)
        options = as_owner_of(dir, 01777);
    plant(dir, c);
    if (HasFatalFailure())
        return;
    object_id before = object_at(dir, LOCK);
    auto result =
        run(dir, std::string(TWO_CHILDREN) + "exchange A B\nkill Manager\n",
            options);
    expect_failed_closed(result.out, result.err, c.reason);
    EXPECT_TREE_GONE_WITH(result, 1);
    EXPECT_TRUE(object_at(dir, LOCK) == before);
    EXPECT_FALSE(dir.exists("elsewhere"));
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

const char NOT_PERMITTED[] = "Operation not permitted";
const char DENIED[] = "Permission denied";

INSTANTIATE_TEST_SUITE_P(
    , TreeLockAtStartUp,
    ::testing::Values(
        AtStartUp{"OwnFile0644", OWN_FILE, 0644, false, NOT_PERMITTED},
        AtStartUp{"OwnFile0640", OWN_FILE, 0640, false, NOT_PERMITTED},
        AtStartUp{"OwnFile0604", OWN_FILE, 0604, false, NOT_PERMITTED},
        AtStartUp{"OwnFile0660", OWN_FILE, 0660, false, NOT_PERMITTED},
        AtStartUp{"OwnFile0606", OWN_FILE, 0606, false, NOT_PERMITTED},
        AtStartUp{"OwnFifo", OWN_FIFO, 0600, false, NOT_PERMITTED},
        AtStartUp{"Link", LINK, 0, false, "Too many levels of symbolic links"},
        AtStartUp{"Directory", DIRECTORY, 0700, false, "Is a directory"},
        // What root sees of another user's objects: it may open them.
        AtStartUp{"ForeignFile", FOREIGN_FILE, 0644, false, NOT_PERMITTED},
        AtStartUp{"ForeignPrivateFile", FOREIGN_FILE, 0600, false,
                  NOT_PERMITTED},
        AtStartUp{"ForeignFifo", FOREIGN_FIFO, 0600, false, NOT_PERMITTED},
        // What a user who is not root sees: the open fails first where it
        // may not open the object, and the kernel refuses to follow
        // another user's link in a sticky directory.
        AtStartUp{"OtherUserForeignPrivateFile", FOREIGN_FILE, 0600, true,
                  DENIED},
        AtStartUp{"OtherUserForeignFile", FOREIGN_FILE, 0644, true,
                  NOT_PERMITTED},
        AtStartUp{"OtherUserForeignPrivateFifo", FOREIGN_FIFO, 0600, true,
                  DENIED},
        AtStartUp{"OtherUserForeignOpenFifo", FOREIGN_FIFO, 0666, true,
                  NOT_PERMITTED},
        AtStartUp{"OtherUserForeignLink", FOREIGN_LINK, 0, true, DENIED},
        AtStartUp{"OtherUserOwnLink", LINK, 0, true,
                  "Too many levels of symbolic links"}),
    harness::CaseName());

// A lock file refused at start-up stays refused, also once it is gone:
// the tree holds nothing that a tree started since would lock.
TEST(TreeLock, RefusedAtStartUpStaysRefused)
{
    Workdir dir;
    ASSERT_EQ(symlink("elsewhere", dir.file(LOCK).c_str()), 0);
    Process manager(dir);
    manager.send(TWO_CHILDREN);
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
    for (const char *name : {"A", "B"}) // the Manager's links lie there
        EXPECT_EQ(harness::descriptor_target(harness::pid_of(manager.out, name),
                                             TREE_LOCK_FD),
                  "")
            << name;
    ASSERT_EQ(unlink(dir.file(LOCK).c_str()), 0);
    manager.send("exchange A B\n");
    EXPECT_PROCESS_ENDED(manager, 1);
    expect_failed_closed(manager.out, manager.err,
                         "Too many levels of symbolic links");
    EXPECT_FALSE(dir.exists(LOCK));
}

// What happens to the lock file while the first tree runs; with
// second_tree, another tree starts in the directory after that, and
// makes a new lock file where the old one went.
enum change { REMOVED, RENAMED, REPLACED, OPENED_UP, OPENED_TO_GROUP };

struct WhileRunning {
    const char *name;
    change what;
    bool second_tree;
    const char *reason;
};

void
PrintTo(const WhileRunning &c, std::ostream *out)
{
    *out << c.name;
}

class TreeLockChanged : public ::testing::TestWithParam<WhileRunning> {};

void
change_lock(const Workdir &dir, change what)
{
    const std::string lock = dir.file(LOCK);
    switch (what) {
    case REMOVED:
        ASSERT_EQ(unlink(lock.c_str()), 0);
        break;
    case RENAMED:
        ASSERT_EQ(rename(lock.c_str(), dir.file("moved").c_str()), 0);
        break;
    case REPLACED: // by a private file of ours, which is no lock of the tree
        dir.write_file("new", "");
        ASSERT_EQ(chmod(dir.file("new").c_str(), 0600), 0);
        ASSERT_EQ(rename(dir.file("new").c_str(), lock.c_str()), 0);
        break;
    case OPENED_UP:
        ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        break;
    case OPENED_TO_GROUP:
        ASSERT_EQ(chmod(lock.c_str(), 0660), 0);
        break;
    }
}

// The first tree's next exchange fails before any FIFO is made, and
// changes nothing at the path; a tree started since exchanges as it would
// alone. Had the first tree gone on, the two trees' parties could have met
// at the same FIFOs, each tree locking a file of its own.
TEST_P(TreeLockChanged, FailsTheNextExchangeClosed)
{
    const WhileRunning &c = GetParam();
    Workdir dir;
    Process first(dir);
    first.send(TWO_CHILDREN);
    ASSERT_TRUE(first.wait_output(spawned("Manager", "B")));
    change_lock(dir, c.what);
    if (HasFatalFailure())
        return;
    std::unique_ptr<Process> second;
    if (c.second_tree) {
        second = std::make_unique<Process>(dir);
        second->send(TWO_CHILDREN);
        ASSERT_TRUE(second->wait_output(spawned("Manager", "B")));
    }
    object_id before = object_at(dir, LOCK);
    first.send("exchange A B\n");
    EXPECT_PROCESS_ENDED(first, 1);
    expect_failed_closed(first.out, first.err, c.reason);
    EXPECT_TRUE(object_at(dir, LOCK) == before);
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
    if (!second)
        return;
    second->send("exchange A B\nkill Manager\n");
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(from_heard(second->out, "exchange"),
              harness::expand(exchanged_a_b(), second->out));
    EXPECT_EQ(second->err, "");
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

const char STALE[] = "Stale file handle";

INSTANTIATE_TEST_SUITE_P(
    , TreeLockChanged,
    ::testing::Values(
        WhileRunning{"Removed", REMOVED, false, STALE},
        WhileRunning{"Renamed", RENAMED, false, STALE},
        WhileRunning{"Replaced", REPLACED, false, STALE},
        WhileRunning{"RemovedThenAnotherTree", REMOVED, true, STALE},
        WhileRunning{"RenamedThenAnotherTree", RENAMED, true, STALE},
        WhileRunning{"OpenedUp", OPENED_UP, false, NOT_PERMITTED},
        WhileRunning{"OpenedToTheGroup", OPENED_TO_GROUP, false,
                     NOT_PERMITTED}),
    harness::CaseName());

// A file refused at start-up is not held: no service has a descriptor on
// it, so nothing of the tree keeps it open for the tree's life.
TEST(TreeLock, RefusedFileIsNotHeldOpen)
{
    Workdir dir;
    dir.write_file(LOCK, "");
    ASSERT_EQ(chmod(dir.file(LOCK).c_str(), 0644), 0);
    Process manager(dir);
    manager.send("spawn Manager A\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "A")));
    for (pid_t pid : {manager.pid(), harness::pid_of(manager.out, "A")})
        for (int fd : harness::open_descriptors(pid)) {
            std::string target = harness::descriptor_target(pid, fd);
            EXPECT_EQ(target.find(LOCK), std::string::npos)
                << pid << " holds " << target << " on " << fd;
        }
    manager.send("kill Manager\n");
    EXPECT_EQ(manager.wait_exit(), 0);
}

// The held file that cannot be looked at fails the exchange with that
// reason, not as a file that has changed.
TEST(TreeLock, HeldFileThatCannotBeLookedAtFailsWithItsReason)
{
    Workdir dir;
    Options options;
    options.failing_call =
        harness::failing_call(SYS_newfstatat, EIO, {TREE_LOCK_FD});
    auto result =
        run(dir, std::string(TWO_CHILDREN) + "exchange A B\n", options);
    expect_failed_closed(result.out, result.err, "Input/output error");
    EXPECT_TREE_GONE_WITH(result, 1);
}

// The lock file renamed while the Manager waits in an exchange, for a
// party's side of the tree that is stopped (P, the parent of B): the
// Manager notices it at once, by its watch of the file or, where no watch
// can be had, by a re-check, and ends the tree. A newer tree then starts
// in the directory and exchanges the same names, its P stopped too. Once
// both P go on, the older tree's P still holds the command in its pipe:
// its B checks the lock before it takes part and fails, so the two trees'
// parties never meet, and only the newer tree exchanges.
struct WaitingCase {
    const char *name;
    bool watched; // else the watch cannot be had, and a re-check notices
    bool removed; // else renamed
};

void
PrintTo(const WaitingCase &c, std::ostream *out)
{
    *out << c.name;
}

class TreeLockChangedWhileWaiting
    : public ::testing::TestWithParam<WaitingCase> {};

pid_t
stop_p_and_wait_in_exchange(Process &tree)
{
    tree.send("spawn Manager A\nspawn Manager P\nspawn P B\n");
    EXPECT_TRUE(tree.wait_output(spawned("P", "B")));
    pid_t a = harness::pid_of(tree.out, "A"),
          p = harness::pid_of(tree.out, "P");
    EXPECT_EQ(kill(p, SIGSTOP), 0);
    tree.send("exchange A B\n");
    EXPECT_TRUE(harness::wait_until([&] {
        return harness::holds_lock(a) &&
               harness::current_call(tree.pid()) == SYS_poll;
    }));
    return p;
}

TEST_P(TreeLockChangedWhileWaiting, EndsTheTreeAndNoPartyOfItGoesOn)
{
    Workdir dir;
    Options options;
    const WaitingCase &c = GetParam();
    if (!c.watched)
        options.failing_call = harness::failing_call(SYS_inotify_init1, EMFILE);
    Process older(dir, options);
    pid_t older_p = stop_p_and_wait_in_exchange(older);
    if (HasFailure())
        return;
    struct timespec renamed, ended;
    clock_gettime(CLOCK_MONOTONIC, &renamed);
    if (c.removed)
        ASSERT_EQ(unlink(dir.file(LOCK).c_str()), 0);
    else
        ASSERT_EQ(rename(dir.file(LOCK).c_str(), dir.file("moved").c_str()), 0);
    EXPECT_TRUE(older.wait_error("\n", 5000));
    clock_gettime(CLOCK_MONOTONIC, &ended);
    EXPECT_EQ(older.wait_exit(5000), 1);
    printf("lock change noticed %s, the Manager said so after %.1f ms\n",
           c.watched ? "by the watch" : "by the re-check",
           (ended.tv_sec - renamed.tv_sec) * 1e3 +
               (ended.tv_nsec - renamed.tv_nsec) / 1e6);
    EXPECT_EQ(older.err.substr(0, older.err.find('\n') + 1),
              "error locking working directory: Stale file handle\n");
    EXPECT_EQ(harness::process_state(older_p), 'T');

    Process newer(dir);
    pid_t newer_p = stop_p_and_wait_in_exchange(newer);
    ASSERT_EQ(kill(older_p, SIGCONT), 0);
    ASSERT_EQ(kill(newer_p, SIGCONT), 0);
    EXPECT_TRUE(older.wait_tree_gone());
    EXPECT_EQ(older.out.find("acquired"), std::string::npos) << older.out;
    EXPECT_NE(older.err.find("error locking working directory: Stale file "
                             "handle\nerror receiving exchange status from "
                             "child: Success\n"),
              std::string::npos)
        << older.err;

    newer.send("kill Manager\n");
    EXPECT_PROCESS_ENDED(newer, 0);
    EXPECT_EQ(from_heard(newer.out, "exchange"),
              harness::expand(
                  heard({"Manager", "A", "P", "B"}, "exchange A B") +
                      secret_line("A", "B", "B") + secret_line("B", "A", "A") +
                      exchanged("A", "B") + kill_manager(3),
                  newer.out));
    EXPECT_EQ(newer.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    , TreeLockChangedWhileWaiting,
    ::testing::Values(WaitingCase{"renamed, watched", true, false},
                      WaitingCase{"removed, watched", true, true},
                      WaitingCase{"renamed, rechecked", false, false},
                      WaitingCase{"removed, rechecked", false, true}),
    harness::CaseName());

// Two trees that share the lock file take turns: while the first tree's
// exchange is held up (its B stopped), the second's waits. Each tree's
// exchange then completes as it would alone.
TEST(TreeLock, TreesSharingTheFileTakeTurns)
{
    Workdir dir;
    Process first(dir), second(dir);
    first.send(TWO_CHILDREN);
    second.send(TWO_CHILDREN);
    ASSERT_TRUE(first.wait_output(spawned("Manager", "B")));
    ASSERT_TRUE(second.wait_output(spawned("Manager", "B")));
    pid_t a = harness::pid_of(first.out, "A"),
          b = harness::pid_of(first.out, "B");
    ASSERT_EQ(kill(b, SIGSTOP), 0);
    first.send("exchange A B\n");
    ASSERT_TRUE(harness::wait_until([&] { return harness::holds_lock(a); }));
    second.send("exchange A B\n");
    EXPECT_FALSE(second.wait_output(heard("A", "exchange A B"), 300));
    ASSERT_EQ(kill(b, SIGCONT), 0);
    const std::string done = exchanged("A", "B");
    EXPECT_TRUE(first.wait_output(done));
    EXPECT_TRUE(second.wait_output(done));
    for (Process *process : {&first, &second}) {
        process->send("kill Manager\n");
        EXPECT_EQ(process->wait_exit(), 0);
        EXPECT_EQ(from_heard(process->out, "exchange"),
                  harness::expand(exchanged_a_b(), process->out));
        EXPECT_EQ(process->err, "");
    }
    EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
}

// A tree that started where it could make no lock file never exchanges:
// it would run beside a tree that holds one, once the directory could
// hold the file. Each exchange fails closed with the reason that the
// lock file could not be made, before any child hears it, whatever has
// changed since; nothing is made or removed.
enum room_change {
    NOTHING,
    DIRECTORY_MADE_WRITABLE,
    FILE_PUT_AT_THE_PATH,
    FIFOS_AT_THE_PAIRS_PATHS, // the tree's own user's, from before
};

class TreeLockWithoutRoom : public ::testing::TestWithParam<room_change> {};

TEST_P(TreeLockWithoutRoom, NeverExchanges)
{
    SKIP_UNLESS_ROOT();
    Workdir dir;
    if (GetParam() == FIFOS_AT_THE_PAIRS_PATHS) {
        for (const char *fifo : {"A_to_B.fifo", "B_to_A.fifo"}) {
            ASSERT_EQ(mkfifo(dir.file(fifo).c_str(), 0600), 0);
            ASSERT_EQ(chown(dir.file(fifo).c_str(), harness::OTHER_UID,
                            harness::OTHER_UID),
                      0);
        }
    }
    Process manager(dir, as_owner_of(dir, 0555));
    manager.send(TWO_CHILDREN);
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
    EXPECT_FALSE(dir.exists(LOCK));
    if (GetParam() == DIRECTORY_MADE_WRITABLE) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    } else if (GetParam() == FILE_PUT_AT_THE_PATH) {
        dir.write_file(LOCK, "");
        ASSERT_EQ(lchown(dir.file(LOCK).c_str(), harness::OTHER_UID,
                         harness::OTHER_UID),
                  0);
        ASSERT_EQ(chmod(dir.file(LOCK).c_str(), 0600), 0);
    }
    std::vector<std::string> fifos = dir.fifo_files();
    object_id before = object_at(dir, LOCK);
    manager.send("exchange A B\n");
    EXPECT_PROCESS_ENDED(manager, 1);
    expect_failed_closed(manager.out, manager.err, DENIED);
    EXPECT_TRUE(object_at(dir, LOCK) == before);
    EXPECT_EQ(dir.fifo_files(), fifos);
}

std::string
room_change_name(const ::testing::TestParamInfo<room_change> &info)
{
    static const char *const names[] = {
        "NothingChanged", "DirectoryMadeWritable", "FilePutAtThePath",
        "FifosAtThePairsPaths"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(, TreeLockWithoutRoom,
                         ::testing::Values(NOTHING, DIRECTORY_MADE_WRITABLE,
                                           FILE_PUT_AT_THE_PATH,
                                           FIFOS_AT_THE_PAIRS_PATHS),
                         room_change_name);

// The lock fits any descriptor limit under which a child can be created:
// a hard limit far below the usual 1,024, or a soft one with no room for
// it, which the Manager raises before it opens the lock.
TEST(TreeLock, FitsALowDescriptorLimit)
{
    for (long soft : {-1L, (long)TREE_LOCK_FD}) {
        SCOPED_TRACE(soft);
        Workdir dir;
        Options options;
        options.start.open_files_limit = 64;
        options.start.open_files_soft = soft;
        Process manager(dir, options);
        manager.send(TWO_CHILDREN);
        ASSERT_TRUE(manager.wait_output(spawned("Manager", "B")));
        for (const char *name : {"Manager", "A", "B"}) {
            pid_t pid = harness::pid_of(manager.out, name);
            EXPECT_EQ(harness::descriptor_target(pid, TREE_LOCK_FD),
                      dir.file(".service.lock"))
                << name;
            EXPECT_TRUE(
                harness::same_open_file(pid, manager.pid(), TREE_LOCK_FD));
        }
        manager.send("exchange A B\nkill Manager\n");
        EXPECT_EQ(manager.wait_exit(), 0);
        EXPECT_EQ(from_heard(manager.out, "exchange"),
                  harness::expand(exchanged_a_b(), manager.out));
        EXPECT_EQ(manager.err, "");
    }
}

// A directory we may not write leaves the tree without a lock. Then no
// service holds anything on the lock's number that a spawn would pass
// on: not what the Manager inherited there, nor one of the Manager's own
// descriptors. Spawn and kill work as in any tree; an exchange fails.
TEST(TreeLock, TreeWithoutRoomForItsLockHoldsNothingOnItsNumber)
{
    SKIP_UNLESS_ROOT();
    Workdir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Options options;
    options.start.uid = harness::OTHER_UID;
    options.start.inherited = {3, TREE_LOCK_FD};
    Process manager(dir, options);
    manager.send("spawn Manager A\nspawn A B\nspawn Manager C\n"
                 "spawn Manager D\n");
    ASSERT_TRUE(manager.wait_output(spawned("Manager", "D")));
    EXPECT_EQ(harness::descriptor_target(manager.pid(), 3), "/dev/null");
    EXPECT_NE(harness::descriptor_target(manager.pid(), TREE_LOCK_FD),
              "/dev/null");
    for (const char *name : {"A", "B", "C", "D"}) {
        pid_t pid = harness::pid_of(manager.out, name);
        std::vector<int> expected = {0, 1, 2, 3, 4};
        if (std::string(name) == "A") // and its link to B
            expected = {0, 1, 2, 3, 4, 6, 7};
        EXPECT_EQ(harness::open_descriptors(pid), expected) << name;
    }
    EXPECT_FALSE(dir.exists(".service.lock"));
    manager.send("kill D\nexchange A B\n");
    EXPECT_PROCESS_ENDED(manager, 1);
    EXPECT_EQ(from_heard(manager.out, "kill D"),
              heard({"Manager", "A", "B", "C", "D"}, "kill D") +
                  harness::killed("D", 0) + heard("Manager", "exchange A B"));
    EXPECT_EQ(manager.err,
              "error locking working directory: Permission denied\n"
              "error reading from pipe: Success\n"
              "error reading from pipe: Success\n"
              "error reading from pipe: Success\n");
}

// The first tree's Manager dies in the middle of an exchange whose lone
// party A waits at its claim: A's parent X and the next child Y are
// stopped, so the tree ends only when they go on. Until then the second
// tree's exchange of the same pair must wait; had it gone ahead, B's
// secret would have gone to the first tree's A, and the second tree would
// have found no A.
TEST(TreeLock, DyingTreeHoldsItsLockUntilItsLastServiceEnds)
{
    Workdir dir;
    Process first(dir), second(dir);
    first.send("spawn Manager X\nspawn X A\nspawn Manager Y\n");
    second.send("spawn Manager B\nspawn Manager A\n");
    ASSERT_TRUE(first.wait_output(spawned("Manager", "Y")));
    ASSERT_TRUE(second.wait_output(spawned("Manager", "A")));
    pid_t x = harness::pid_of(first.out, "X"),
          y = harness::pid_of(first.out, "Y"),
          a = harness::pid_of(first.out, "A");
    ASSERT_EQ(kill(y, SIGSTOP), 0);
    first.send("exchange A B\n");
    ASSERT_TRUE(harness::wait_until([&] { return harness::holds_lock(a); }));
    ASSERT_EQ(kill(x, SIGSTOP), 0);
    kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);

    second.send("exchange A B\n");
    EXPECT_FALSE(second.wait_output(heard("B", "exchange A B"), 300));
    EXPECT_EQ(from_heard(second.out, "exchange"),
              heard("Manager", "exchange A B"));
    ASSERT_EQ(kill(x, SIGCONT), 0);
    ASSERT_EQ(kill(y, SIGCONT), 0);
    EXPECT_TRUE(first.wait_tree_gone());
    EXPECT_EQ(first.out.find("acquired"), std::string::npos) << first.out;

    second.send("kill Manager\n");
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(from_heard(second.out, "exchange"),
              harness::expand(heard({"Manager", "B", "A"}, "exchange A B") +
                                  secret_line("A", "B", "B") +
                                  secret_line("B", "A", "A") +
                                  exchanged("A", "B") + kill_manager(2),
                              second.out));
    EXPECT_EQ(second.err, "");
}

// Two trees in one directory use the same FIFO paths. Both run the same
// exchanges at once, many times; each must print exactly what a tree of
// its own would, and leave no FIFO behind.
TEST(TreeLock, TreesSharingADirectoryTakeTurns)
{
    const std::string tree = "spawn Manager X\nspawn X A\nspawn Manager B\n"
                             "spawn Manager C\n";
    std::string commands;
    for (int i = 0; i < 15; i++)
        commands += i % 3 == 2 ? "exchange C A\n" : "exchange A B\n";
    const std::string input = tree + commands + "kill Manager\n";
    oracle::Tree expected = oracle::predict(input);
    int rounds = 10, failed_rounds = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Workdir dir;
        Process first(dir), second(dir);
        first.send(tree);
        second.send(tree);
        ASSERT_TRUE(first.wait_output(spawned("Manager", "C")));
        ASSERT_TRUE(second.wait_output(spawned("Manager", "C")));
        first.send(commands + "kill Manager\n");
        second.send(commands + "kill Manager\n");
        bool ok = true;
        for (Process *process : {&first, &second}) {
            int status = process->wait_exit(10000);
            EXPECT_TRUE(process->wait_tree_gone(2000));
            std::string want = harness::expand(expected.out, process->out);
            size_t differ = 0;
            while (differ < want.size() && differ < process->out.size() &&
                   want[differ] == process->out[differ])
                differ++;
            bool same = process->out == want;
            EXPECT_TRUE(same) << "from byte " << differ << ": "
                              << process->out.substr(differ, 300);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(process->err, "");
            ok = ok && same && status == 0 && process->err.empty();
        }
        EXPECT_EQ(dir.fifo_files(), std::vector<std::string>{});
        failed_rounds += ok ? 0 : 1;
    }
    printf("trees sharing a directory: %d of %d rounds failed\n", failed_rounds,
           rounds);
}

} // namespace

namespace {

using harness::heard;
using harness::not_exist;
using harness::Options;
using harness::run;
using harness::Workdir;

// A directory on a read-only filesystem has no room for the lock file:
// even a lone Manager's exchange, which would find no party, fails.
TEST(TreeLock, ReadOnlyDirectoryFailsEveryExchange)
{
    SKIP_UNLESS_ROOT_BECAUSE("it mounts the test directory read-only");
    if (!harness::mount_namespaces_allowed())
        GTEST_SKIP() << "needs a mount namespace, which this machine refuses";
    Workdir dir;
    Options options;
    options.start.read_only_directory = true;
    auto result = run(dir, "exchange A B\nkill Manager\n", options);
    EXPECT_EQ(from_heard(result.out, "exchange"),
              heard("Manager", "exchange A B"));
    EXPECT_EQ(result.err,
              "error locking working directory: Read-only file system\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(dir.exists(".service.lock"));
}

// A descriptor limit with no room for the lock above the link: the lock
// is refused for want of a descriptor, and the exchange says so.
TEST(TreeLock, NoDescriptorForTheLock)
{
    Workdir dir;
    Options options;
    options.start.open_files_limit = TREE_LOCK_FD;
    auto result = run(dir, "exchange A B\n", options);
    EXPECT_EQ(result.out.substr(result.out.find('\n') + 1),
              heard("Manager", "exchange A B"));
    EXPECT_EQ(result.err,
              "error locking working directory: Too many open files\n");
    EXPECT_EQ(result.status, 1);
}

} // namespace
