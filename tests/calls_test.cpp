// The system calls that each process makes for one operation, counted
// with strace and pinned: a new call in a hot path fails here with the
// list of calls that changed, on any machine, however busy, since a count
// is no timing. Whoever adds a call on purpose updates its figure here
// and says why in the commit.
//
// Each operation runs K and 2K times after the same set-up, one command
// at a time; the difference of the two traces, divided by K, is what one
// operation costs each process. A poll is counted with its timeout, so
// that a wait that should not wait shows too.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using harness::Options;
using harness::Process;
using harness::Workdir;

// Calls per process name: "write" -> 3, "poll(-1)" -> 2, ...
using Calls = std::map<std::string, long>;
using CallsByName = std::map<std::string, Calls>;

struct Command {
    std::string line, marker; // marker: the output that ends it
    bool on_error = false;    // the marker comes on standard error
};

// The name of each pid, from the banners.
std::map<long, std::string>
names_of(const std::string &out)
{
    std::map<long, std::string> names;
    static const std::regex banner(R"((\S+) has been spawned, pid: (\d+),)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), banner);
         it != std::sregex_iterator(); ++it)
        names[std::stol((*it)[2])] = (*it)[1];
    return names;
}

// What the C library does before main, which is not the program's to
// pin (and changes with the library).
const std::set<std::string> LIBRARY_START_UP = {
    "arch_prctl", "brk",      "set_tid_address", "set_robust_list", "rseq",
    "prlimit64",  "readlink", "getrandom",       "mprotect"};

// Counts each call where it begins; strace's resumed halves are not
// calls of their own.
CallsByName
count_calls(const std::string &trace_path, const std::string &out)
{
    std::map<long, std::string> names = names_of(out);
    CallsByName calls;
    std::ifstream trace(trace_path);
    static const std::regex call(R"(^(\d+) +([a-z_0-9]+)\()");
    static const std::regex poll_timeout(R"(^\d+ +poll\(.*\], \d+, (-?\d+))");
    std::smatch m;
    for (std::string line; std::getline(trace, line);) {
        if (!std::regex_search(line, m, call))
            continue;
        auto name = names.find(std::stol(m[1]));
        if (name == names.end())
            continue; // strace's own, before the program runs
        std::string key = m[2];
        if (LIBRARY_START_UP.count(key) > 0)
            continue;
        if (key == "poll" && std::regex_search(line, m, poll_timeout))
            key = "poll(" + m[1].str() + ")";
        calls[name->second][key]++;
    }
    return calls;
}

// Runs the commands in a tree under strace, each once the one before has
// printed its marker and every service waits again, and counts.
CallsByName
traced_session(const std::string &strace, const std::vector<Command> &commands)
{
    Workdir dir;
    Options options;
    const std::string trace = dir.file("trace.txt");
    options.program = strace;
    options.argv = {strace, "-f", "-o", trace, "./service", "Manager"};
    Process tree(dir, options);
    size_t seen[2] = {0, 0};
    for (const Command &c : commands) {
        tree.send(c.line + "\n");
        bool printed = harness::wait_until([&] {
            tree.poll_output(1);
            const std::string &text = c.on_error ? tree.err : tree.out;
            size_t &from = seen[c.on_error ? 1 : 0];
            size_t at = text.find(c.marker, from);
            if (at == std::string::npos)
                return false;
            from = at + c.marker.size();
            return true;
        });
        EXPECT_TRUE(printed) << c.line;
        if (!printed)
            return {};
    }
    tree.send("kill Manager\n");
    EXPECT_PROCESS_ENDED(tree, 0);
    return count_calls(trace, tree.out);
}

enum { K = 4 };

// What one operation costs each process: the names that the operation
// itself spawns count each of their processes once.
CallsByName
calls_of(const std::string &strace, const std::vector<Command> &setup,
         const std::vector<Command> &operation, std::string *odd)
{
    std::vector<Command> once = setup, twice = setup;
    for (int i = 0; i < K; i++) {
        once.insert(once.end(), operation.begin(), operation.end());
        twice.insert(twice.end(), operation.begin(), operation.end());
        twice.insert(twice.end(), operation.begin(), operation.end());
    }
    CallsByName first = traced_session(strace, once),
                second = traced_session(strace, twice), per_operation;
    for (const auto &[name, calls] : second)
        for (const auto &[call, count] : calls) {
            long more = count - first[name][call];
            if (more % K != 0)
                *odd += name + " " + call + " ";
            if (more != 0)
                per_operation[name][call] = more / K;
        }
    return per_operation;
}

std::string
shown(const CallsByName &calls)
{
    std::ostringstream text;
    for (const auto &[name, counts] : calls) {
        text << "  " << name << ":";
        for (const auto &[call, count] : counts)
            text << " " << call << " " << count << ",";
        text << "\n";
    }
    return text.str();
}

struct Operation {
    const char *name;
    std::vector<Command> setup, operation;
    CallsByName pinned;
};

void
PrintTo(const Operation &c, std::ostream *out)
{
    *out << c.name;
}

class CallsPerOperation : public ::testing::TestWithParam<Operation> {};

TEST_P(CallsPerOperation, AreAsPinned)
{
#ifdef SERVICE_SANITIZED
    GTEST_SKIP() << "the sanitizers' own calls would count";
#endif
    std::string strace = harness::find_strace();
    if (strace.empty())
        GTEST_SKIP() << "needs strace";
    const Operation &c = GetParam();
    std::string odd;
    CallsByName calls = calls_of(strace, c.setup, c.operation, &odd);
    EXPECT_EQ(odd, "") << "calls that are not the same each time";
    std::ostringstream changed;
    std::set<std::string> names;
    for (const auto &[name, counts] : calls)
        names.insert(name);
    for (const auto &[name, counts] : c.pinned)
        names.insert(name);
    for (const std::string &name : names) {
        Calls now = calls.count(name) ? calls.at(name) : Calls{};
        Calls then = c.pinned.count(name) ? c.pinned.at(name) : Calls{};
        std::set<std::string> all;
        for (const auto &[call, count] : now)
            all.insert(call);
        for (const auto &[call, count] : then)
            all.insert(call);
        for (const std::string &call : all) {
            long a = now.count(call) ? now[call] : 0,
                 b = then.count(call) ? then[call] : 0;
            if (a != b)
                changed << "  " << name << " " << call << ": " << b << " -> "
                        << a << "\n";
        }
    }
    EXPECT_EQ(changed.str(), "") << "calls per operation now:\n"
                                 << shown(calls);
}

Command
spawn(const std::string &parent, const std::string &child)
{
    return {"spawn " + parent + " " + child,
            parent + " has spawned a new service " + child + "\n"};
}

Command
exchange(const std::string &first, const std::string &second)
{
    return {"exchange " + first + " " + second,
            first + " and " + second + " have exchanged their secrets\n"};
}

// The figures as the program makes them today. The Manager's read count
// takes in its read of the next command line; each poll(-1) of a party or
// of the Manager during an exchange is a wait that watches its links or
// the lock file.
// Each exchange makes the same calls at the Manager, at a party that
// meets its peer at the opens, and at a service on a party's path.
const Calls MANAGER_IN_EXCHANGE = {{"flock", 2},
                                   {"newfstatat", 4},
                                   {"poll(-1)", 4},
                                   {"read", 5},
                                   {"write", 4}};
const Calls PARTY = {{"close", 2},      {"fcntl", 1},  {"mknodat", 1},
                     {"newfstatat", 4}, {"openat", 2}, {"poll(-1)", 1},
                     {"read", 2},       {"unlink", 1}, {"write", 5}};
const Calls ON_THE_PATH = {{"poll(-1)", 1}, {"read", 3}, {"write", 4}};

std::vector<Operation>
operations(void)
{
    return {
        {"spawn under the Manager",
         {},
         {spawn("Manager", "c")},
         {
             {"Manager",
              {{"clone", 1},
               {"close", 6},
               {"dup3", 2},
               {"fcntl", 4},
               {"pipe2", 2},
               {"read", 3},
               {"wait4", 1},
               {"write", 4}}},
             {"c",
              {{"close", 3},
               {"close_range", 1},
               {"dup2", 2},
               {"execve", 1},
               {"exit_group", 1},
               {"fcntl", 3},
               {"getpid", 1},
               {"read", 2},
               {"rt_sigaction", 2},
               {"rt_sigprocmask", 1},
               {"write", 3}}},
         }},
        {"a hop of a kill of a missing name",
         {spawn("Manager", "a"), spawn("a", "b"), spawn("b", "c")},
         {{"kill nobody", "nobody doesn't exist\n"}},
         {
             {"Manager", {{"read", 2}, {"write", 3}}},
             {"a", {{"read", 2}, {"write", 3}}},
             {"b", {{"read", 2}, {"write", 3}}},
             {"c", {{"read", 1}, {"write", 2}}},
         }},
        {"a leaf spawned and killed",
         {spawn("Manager", "p")},
         {spawn("p", "v"), {"kill v", "v and 0 child services are killed\n"}},
         {
             {"Manager", {{"read", 4}, {"write", 6}}},
             {"p",
              {{"clone", 1},
               {"close", 6},
               {"dup3", 2},
               {"fcntl", 4},
               {"pipe2", 2},
               {"read", 4},
               {"wait4", 1},
               {"write", 6}}},
             {"v",
              {{"close", 3},
               {"close_range", 1},
               {"dup2", 2},
               {"execve", 1},
               {"exit_group", 1},
               {"fcntl", 3},
               {"getpid", 1},
               {"read", 2},
               {"rt_sigaction", 2},
               {"rt_sigprocmask", 1},
               {"write", 4}}},
         }},
        {"exchange between siblings",
         {spawn("Manager", "a"), spawn("Manager", "b")},
         {exchange("a", "b")},
         {
             {"Manager", MANAGER_IN_EXCHANGE},
             {"a", PARTY},
             {"b", PARTY},
         }},
        {"exchange between chain leaves",
         {spawn("Manager", "k1"), spawn("k1", "k2"), spawn("k2", "k3"),
          spawn("Manager", "m1"), spawn("m1", "m2"), spawn("m2", "m3")},
         {exchange("k3", "m3")},
         {
             {"Manager", MANAGER_IN_EXCHANGE},
             {"k1", ON_THE_PATH},
             {"k2", ON_THE_PATH},
             {"k3", PARTY},
             {"m1", ON_THE_PATH},
             {"m2", ON_THE_PATH},
             {"m3", PARTY},
         }},
        {"a call-off",
         {spawn("Manager", "a")},
         {{"exchange a z", "a or z does not exist", true}},
         {
             {"Manager",
              {{"close", 2},
               {"flock", 2},
               {"mknodat", 2},
               {"newfstatat", 7},
               {"openat", 2},
               {"poll(-1)", 2},
               {"read", 3},
               {"write", 5}}},
             {"a",
              {{"close", 1},
               {"fcntl", 1},
               {"mknodat", 1},
               {"newfstatat", 3},
               {"openat", 1},
               {"poll(-1)", 1},
               {"read", 2},
               {"unlink", 2},
               {"write", 3}}},
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(, CallsPerOperation, ::testing::ValuesIn(operations()),
                         harness::CaseName());

// The guard's look at the parent link, right after it arms the
// parent-death signal, must not wait: it only tells whether the parent
// has ended already. Here the test is the parent of X, and X, told that
// its peer Z was found first, waits for Z at the open of its FIFO.
TEST(Calls, GuardLooksAtTheParentWithoutWaiting)
{
#ifdef SERVICE_SANITIZED
    GTEST_SKIP() << "the sanitizers' own calls would count";
#endif
    std::string strace = harness::find_strace();
    if (strace.empty())
        GTEST_SKIP() << "needs strace";
    Workdir dir;
    const std::string trace = dir.file("trace.txt");
    Options options;
    options.program = strace;
    options.argv = {strace, "-o", trace, "./service", "X"};
    options.parent_link = true;
    Process child(dir, options);
    ASSERT_EQ(child.link_receive(1), "\x01");
    child.link_send("exchange_foundone Z X");
    ASSERT_EQ(child.link_receive(1), "\x01");
    ASSERT_TRUE(harness::wait_until([&] {
        return dir.exists("X_to_Z.fifo") && dir.exists("Z_to_X.fifo");
    }));
    // Z's side: read X's secret, send one back.
    int from_x = open(dir.file("X_to_Z.fifo").c_str(), O_RDONLY);
    ASSERT_GE(from_x, 0);
    uint64_t value = 0;
    EXPECT_EQ(read(from_x, &value, sizeof value), (ssize_t)sizeof value);
    close(from_x);
    int to_x = open(dir.file("Z_to_X.fifo").c_str(), O_WRONLY);
    ASSERT_GE(to_x, 0);
    const uint64_t from_z = 5;
    EXPECT_EQ(write(to_x, &from_z, sizeof from_z), (ssize_t)sizeof from_z);
    close(to_x);
    EXPECT_EQ(child.link_receive(1), std::string(1, '\0'));
    child.link_close();
    EXPECT_EQ(child.wait_exit(), 1);
    std::ifstream log(trace);
    std::stringstream text;
    text << log.rdbuf();
    static const std::regex armed_then_looked(
        R"(prctl\(PR_SET_PDEATHSIG, SIGKILL\) += 0\n)"
        R"(poll\(\[\{fd=3, events=POLLIN\}\], 1, 0\) += 0 \(Timeout\)\n)");
    EXPECT_TRUE(std::regex_search(text.str(), armed_then_looked)) << text.str();
}

} // namespace
