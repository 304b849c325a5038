// The fault sweep: every system call that the program makes fails at its
// 1st, 2nd, ... invocation in every process of a tree (strace's --inject,
// which counts each call in each process), until no process makes that
// many, over one session of nested spawns, two exchanges (one with the
// Manager as a party), a kill, a call-off and "kill Manager". After each
// run the tree must have ended as for any failure: exit status 0, 1 or
// the broken-pipe signal's 141, every message one that the README's table
// lists, every report line one that the session prints in that order with
// the right secrets, nothing left running, never a hang, and no FIFO left
// unless a service was ended by a signal (or the failed call was the one
// that would have removed that FIFO: the lstat or unlink of a failing
// service on its way out).
//
// Each call is a case of its own; the sweep prints what it covered (the
// invocations failed) and what each run ended with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "transcript_oracle.h"

namespace {

using harness::Options;
using harness::Process;
using harness::Workdir;

const char SESSION[] = "spawn Manager A\n"
                       "spawn A B\n"
                       "spawn A C\n"
                       "spawn Manager D\n"
                       "exchange B D\n"
                       "exchange Manager B\n"
                       "kill C\n"
                       "exchange B X\n" // B waits alone and is called off
                       "kill Manager\n";

// The call-off's message, with no newline: the one message that is no
// failure, and true only for this exchange.
const char CALLED_OFF[] = "B or X does not exist";

// The calls swept, as strace names them.
const char *const SWEPT[] = {
    "read",
    "write",
    "fcntl",
    "newfstatat",
    "poll",
    "openat",
    "mknodat",
    "unlink",
    "flock",
    "inotify_init1",
    "inotify_add_watch",
    "prctl",
    "pipe2",
    "dup2",
    "dup3",
    "clone",
    "execve",
    "wait4",
    "close_range",
    "prlimit64",
    "rt_sigaction",
    "rt_sigprocmask",
    "sched_getaffinity",
    "sched_setaffinity",
    // Results the program does not test, or calls that cannot fail: a
    // failure must still end the tree as any failure does.
    "close",
    "exit_group",
};

// The calls of the session that are not swept, and why.
const std::map<std::string, std::string> NOT_SWEPT = {
    {"getpid", "cannot fail, and a failure would change the secret, which "
               "the start-up seeds from the pid"},
    {"umask", "cannot fail"},
    {"geteuid", "cannot fail; a failure injected in it gives another "
                "user's id, and a service on its way out after a failure "
                "then takes the FIFO it made for someone else's and leaves "
                "it"},
    // The C library's start-up, before the program's own code runs; the
    // allocator's brk shares its counts with it.
    {"brk", "the C library's start-up"},
    {"arch_prctl", "the C library's start-up"},
    {"set_tid_address", "the C library's start-up"},
    {"set_robust_list", "the C library's start-up"},
    {"rseq", "the C library's start-up"},
    {"readlink", "the C library's start-up"},
    {"mprotect", "the C library's start-up"},
    {"getrandom", "the C library's start-up"},
};

// What the README's table of messages allows on standard error: exact
// messages, steps followed by ": REASON", and rows that name only their
// first two words ("error passing ...").
struct MessageTable {
    std::set<std::string> bare, steps, prefixes;

    bool allows(const std::string &line) const
    {
        if (bare.count(line) > 0)
            return true;
        size_t colon = line.rfind(": ");
        if (colon != std::string::npos && steps.count(line.substr(0, colon)))
            return true;
        for (const std::string &prefix : prefixes)
            if (line.compare(0, prefix.size(), prefix) == 0 &&
                colon != std::string::npos)
                return true;
        return false;
    }
};

MessageTable
read_message_table(void)
{
    MessageTable table;
    std::ifstream readme(README_PATH);
    bool in_table = false;
    static const std::regex code("`([^`]+)`");
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| Message | Meaning |", 0) == 0) {
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        std::string first = line.substr(0, line.find(" | ", 1));
        for (auto it = std::sregex_iterator(first.begin(), first.end(), code);
             it != std::sregex_iterator(); ++it) {
            std::string message = (*it)[1];
            if (message == "FIRST or SECOND does not exist")
                continue; // true only where no such party is in the tree
            const std::string reason = ": REASON", more = " …";
            if (message.size() > reason.size() &&
                message.compare(message.size() - reason.size(), reason.size(),
                                reason) == 0) {
                table.steps.insert(
                    message.substr(0, message.size() - reason.size()));
            } else if (message.size() > more.size() &&
                       message.compare(message.size() - more.size(),
                                       more.size(), more) == 0) {
                table.prefixes.insert(
                    message.substr(0, message.size() - more.size()));
            } else {
                table.bare.insert(message);  // a bare message
                table.steps.insert(message); // or a step, in perror's form
            }
        }
    }
    return table;
}

// What strace's log tells of one run.
struct Trace {
    int injected = 0;
    std::string injected_calls; // each failed call's line, whole
    bool signalled = false;     // some service was ended by a signal
    std::vector<std::pair<std::string, long>> services; // name, pid, in order
    std::map<std::string, std::map<long, int>> calls;   // per call, per pid
};

Trace
read_trace(const std::string &path)
{
    Trace trace;
    std::ifstream log(path);
    static const std::regex call(R"(^(\d+) +([a-z_0-9]+)\()");
    static const std::regex pid(R"(^(\d+) )");
    std::map<long, std::string> unfinished; // a call cut by another's line
    static const std::regex exec(
        R"re(^(\d+) +execve\("\./service", \["[^"]*", "([^"]+)"\])re");
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call))
            trace.calls[m[2]][std::stol(m[1])]++;
        // Its result may follow on a later line; one that failed prints
        // no banner, which the comparison allows as a missing line.
        if (std::regex_search(line, m, exec) &&
            line.find(" = -1 ") == std::string::npos)
            trace.services.push_back({m[2], std::stol(m[1])});
        std::smatch who;
        long by = std::regex_search(line, who, pid) ? std::stol(who[1]) : -1;
        if (line.find("<unfinished ...>") != std::string::npos)
            unfinished[by] = line;
        if (line.find("(INJECTED)") != std::string::npos) {
            trace.injected++;
            if (line.find(" resumed>") != std::string::npos)
                trace.injected_calls += unfinished[by];
            trace.injected_calls += line + "\n";
        }
        if (line.find("+++ killed by") != std::string::npos)
            trace.signalled = true;
    }
    return trace;
}

// Banner lines made from the services that the log saw start, so that
// the session's pattern expands whichever banners the run could print.
std::string
banners_of(const Trace &trace)
{
    std::string banners;
    for (const auto &[name, pid] : trace.services)
        banners +=
            name + " has been spawned, pid: " + std::to_string(pid) + "\n";
    return banners;
}

// Whether the lines of `got` appear in `want`, in the same order.
bool
in_order_within(const std::vector<std::string> &got,
                const std::vector<std::string> &want)
{
    size_t at = 0;
    for (const std::string &line : got) {
        while (at < want.size() && want[at] != line)
            at++;
        if (at == want.size())
            return false;
        at++;
    }
    return true;
}

struct TracedRun {
    harness::Result result;
    Trace trace;
};

// Runs the session under strace, which logs execve and the calls
// `traced` to a file; with `inject`, that call fails with EIO at its
// invocation-th call in every process.
TracedRun
run_traced(const std::string &strace, const std::string &traced,
           const std::string &inject = "", int invocation = 0)
{
    Workdir dir, logs;
    const std::string log = logs.file("trace");
    Options options;
    options.program = strace;
    std::string trace = "trace=execve";
    if (!traced.empty())
        trace += "," + traced;
    options.argv = {"strace", "-f", "-q", "-o", log, "-e", trace};
    if (!inject.empty())
        options.argv.insert(options.argv.end(),
                            {"-e", "inject=" + inject + ":error=EIO:when=" +
                                       std::to_string(invocation)});
    options.argv.insert(options.argv.end(), {"./service", "Manager"});
    TracedRun run;
    run.result = harness::run(dir, SESSION, options);
    run.trace = read_trace(log);
    // Only a service ended by a signal may leave a FIFO, or one whose
    // removal on its way out is the very call that failed.
    std::string left;
    for (const std::string &name : dir.fifo_files())
        if (run.trace.injected_calls.find('"' + name + '"') ==
            std::string::npos)
            left += " " + name;
    EXPECT_TRUE(left.empty() || run.trace.signalled)
        << "left without a service ended by a signal:" << left << "\n"
        << run.trace.injected_calls;
    return run;
}

// Skips where the sweep cannot run: one run without a failure, which
// traces only what every run traces.
class Traced : public ::testing::Test {
  protected:
    void SetUp() override
    {
#ifdef SERVICE_SANITIZED
        GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, "
                        "which the sweep would fail";
#endif
        strace_ = harness::find_strace();
        if (strace_.empty())
            GTEST_SKIP() << "needs strace (Debian: apt-get install strace)";
        TracedRun clean = run_traced(strace_, "");
        if (clean.result.status != 0)
            GTEST_SKIP() << "strace cannot trace the tree here: "
                         << clean.result.err;
    }

    std::string strace_;
};

class FaultSweep : public Traced,
                   public ::testing::WithParamInterface<const char *> {};

// Every check of one run; returns what it ended with, for the summary.
std::string
check_run(const TracedRun &run, const std::string &expected_out,
          const MessageTable &table, const std::string &what)
{
    SCOPED_TRACE(what);
    const harness::Result &r = run.result;
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 141)
        << "status " << r.status << "\n"
        << r.err;
    EXPECT_TRUE(r.tree_gone) << "a service was left running, or hung";
    std::string want = harness::expand(expected_out, banners_of(run.trace));
    EXPECT_TRUE(in_order_within(harness::lines(r.out), harness::lines(want)))
        << "report lines that the session does not print so:\n"
        << r.out;
    std::string err = r.err;
    size_t called_off = err.find(CALLED_OFF);
    if (called_off != std::string::npos)
        err.erase(called_off, sizeof CALLED_OFF - 1);
    for (const std::string &line : harness::lines(err))
        EXPECT_TRUE(table.allows(line)) << "not in the README: " << line;
    // Only "kill Manager" ends the tree with 0; the write of its line is
    // not checked, like every report line's.
    if (r.status == 0 && what.rfind("write ", 0) != 0) {
        EXPECT_NE(r.out.find(harness::kill_manager(3)), std::string::npos);
    }
    return std::to_string(r.status) + (run.trace.signalled ? "+signal" : "");
}

TEST_P(FaultSweep, EachInvocationFailsInEveryProcess)
{
    const std::string call = GetParam();
    oracle::Tree expected = oracle::predict(SESSION);
    const MessageTable table = read_message_table();
    ASSERT_FALSE(table.steps.empty());
    std::map<std::string, int> endings;
    int invocation = 1;
    for (;; invocation++) {
        TracedRun run = run_traced(strace_, call, call, invocation);
        std::string what = call + " #" + std::to_string(invocation);
        if (run.trace.injected == 0) {
            check_run(run, expected.out, table, what);
            EXPECT_EQ(run.result.status, 0) << what << ": nothing failed";
            break;
        }
        endings[check_run(run, expected.out, table, what)]++;
        if (HasFailure() || invocation == 1000)
            break;
    }
    std::string summary;
    for (const auto &[ending, count] : endings)
        summary += " " + ending + " x" + std::to_string(count);
    printf("fault sweep: %s failed at %d invocations, ended with:%s\n",
           call.c_str(), invocation - 1, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    , FaultSweep, ::testing::ValuesIn(SWEPT),
    [](const ::testing::TestParamInfo<const char *> &info) {
        return std::string(info.param);
    });

// The sweep covers every call that the session makes: a call that the
// program newly makes is swept, or said here why not.
TEST_F(Traced, SweepCoversEveryCallOfTheSession)
{
    std::set<std::string> swept(std::begin(SWEPT), std::end(SWEPT));
    for (const auto &entry : run_traced(strace_, "all").trace.calls) {
        const std::string &call = entry.first;
        EXPECT_TRUE(swept.count(call) > 0 || NOT_SWEPT.count(call) > 0)
            << call << " is neither swept nor said why not";
    }
}

} // namespace
