// Measures spawn, hop, teardown and exchange through service against the
// limit of minimal static C processes (baseline.c) doing the same work
// with fork, once on any CPU and once with the tree pinned to one CPU,
// all three interleaved in one run, as medians over several rounds.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "service/report_words.h"
#include "tracing.h"

namespace {

using clock_type = std::chrono::steady_clock;

double
seconds_since(clock_type::time_point start)
{
    // The steady clock is not moved when the system time is set, so two readings always give a
    // usable difference. The result is in seconds; the printing code scales it to ms or us.
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

[[noreturn]] void
die(const std::string &what)
{
    fprintf(stderr, "service_bench: %s\n", what.c_str());
    exit(1);
}

// One tree: its root, fed on standard input, its output read as it comes.
class Tree {
  public:
    // With `pin`, the tree starts on the one CPU its root starts on, as
    // the service's Manager pins itself.
    Tree(const std::string &dir, const std::vector<std::string> &argv,
         bool pin = false)
    {
        int in[2], out[2];
        // Close-on-exec keeps the spare pipe ends out of the tree. If the root inherited in[1], it
        // would hold its own input open and could not see it end. The copies that dup2 makes on 0
        // and 1 lose the flag and so survive the exec.
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            die("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // The tree gets a process group of its own, led by the root, so that the destructor
            // can signal all its members at once. The parent makes the same call below: whichever
            // process runs first, the group exists before either goes on.
            setpgid(0, 0);
            if (pin) {
                cpu_set_t one;
                CPU_ZERO(&one);
                // The CPU is chosen inside the child, where it happens to run now. The affinity
                // mask survives exec and passes through fork, so one call here binds the whole
                // tree.
                CPU_SET(sched_getcpu(), &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            dup2(in[0], 0);
            dup2(out[1], 1);
            // This has to come before execv, because the program paths are relative, such as
            // ./service, and name the links made by workdir. The FIFOs and the lock file of the
            // baseline also land in this directory.
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<char *> args;
            for (const std::string &arg : argv)
                args.push_back(const_cast<char *>(arg.c_str()));
            // execv finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit leaves the stdio buffers copied by fork alone, so text that the benchmark has
            // printed but not yet flushed does not come out twice.
            _exit(127);
        }
        setpgid(pid_, pid_);
        // The parent must drop its copies of the child's ends. While it held out[1], read in
        // wait_for could not report the end of output after the tree had gone.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    ~Tree()
    {
        // The negative pid addresses the whole group, so descendants that are still running go
        // too. The signal comes before waitpid because an unreaped root keeps its pid reserved;
        // after reaping, the number could belong to another process.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(in_);
        close(out_);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string &line)
    {
        // Callers wait for the reply before they send the next line. The baseline's root takes one
        // read as one command and drops what follows the first newline, so two lines sent together
        // could lose the second.
        if (write(in_, line.data(), line.size()) != (ssize_t)line.size())
            die("write to the tree");
    }

    // Reads output until `marker` appears after the last one found.
    void wait_for(const std::string &marker)
    {
        for (;;) {
            // The search resumes just past the last match, so a marker that repeats, such as DONE,
            // is counted once per command. If three commands each print it, three calls consume
            // them in turn.
            size_t at = text_.find(marker, seen_);
            if (at != std::string::npos) {
                seen_ = at + marker.size();
                return;
            }
            if (text_.size() > (1u << 20)) { // keep memory flat
                // As many bytes as the marker has are kept from the end, so a marker split between
                // two reads can still be completed by the next chunk. The rest has been searched
                // already.
                size_t keep = std::min(text_.size(), marker.size());
                text_.erase(0, text_.size() - keep);
                seen_ = 0;
            }
            struct pollfd fd = {out_, POLLIN, 0};
            // The limit is 120 seconds for each wait for more bytes, not for the whole call. A
            // poll error ends the run in the same way as a timeout.
            if (poll(&fd, 1, 120000) <= 0)
                die("timed out waiting for: " + marker);
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                die("the tree ended before: " + marker);
            text_.append(chunk, n);
        }
    }

    // The command's time, from its line to its last report line.
    double timed(const std::string &line, const std::string &marker)
    {
        auto start = clock_type::now();
        send(line);
        wait_for(marker);
        return seconds_since(start);
    }

    // Holds the output gathered so far, including parts already matched. Because wait_for drops
    // old text above 1 MiB, a caller looking for an early line must do so while the output is
    // still small.
    const std::string &text() const { return text_; }

  private:
    pid_t pid_;
    int in_, out_;
    std::string text_;
    size_t seen_ = 0;
};

// Counting -------------------------------------------------------------------

// In the counting pass each figure is the system calls per operation,
// summed over every process of the tree, instead of seconds: strace is
// attached to the processes that the operations involve (following the
// ones they start) for the operations only, and its summary read. A count
// is the same on a busy machine, so a change in calls shows where noise
// would blur the times.
bool counting = false;
std::string strace_path;

struct CallCount {
    pid_t strace = -1;
    std::string summary;
};

// Every process of a tree, from its report lines: the service's banners,
// or the baseline's "start" lines.
std::vector<pid_t>
tree_pids(const std::string &text)
{
    static const std::regex banner(BANNER_WORDS "(\\d+)|(\\d+)" RECEIVED_WORDS
                                                "start\n");
    std::vector<pid_t> pids;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), banner);
         it != std::sregex_iterator(); ++it)
        pids.push_back(atoi((*it)[(*it)[1].matched ? 1 : 2].str().c_str()));
    return pids;
}

void
count_begin(CallCount *c, const std::vector<pid_t> &pids)
{
    if (!counting)
        return;
    char pattern[] = "/tmp/service-bench-calls-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        die("mkstemp");
    close(fd);
    c->summary = pattern;
    c->strace =
        start_strace(strace_path, {"-f", "-c", "-o", c->summary}, pids, 60000);
    if (c->strace < 0)
        die("strace could not attach");
}

// The calls strace counted, divided by the operations; where the tree
// ended meanwhile, strace has ended with it.
double
count_end(CallCount *c, int operations, bool tree_ended = false)
{
    if (!tree_ended)
        kill(c->strace, SIGINT);
    waitpid(c->strace, nullptr, 0);
    std::ifstream summary(c->summary);
    long calls = -1;
    for (std::string line; std::getline(summary, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() >= 5 && words.back() == "total")
            calls = atol(words[3].c_str());
    }
    unlink(c->summary.c_str());
    if (calls < 0)
        die("no strace summary");
    return (double)calls / operations;
}

// The report line of a kill of `descendants` services: the count travels
// in one byte.
std::string
killed_line(const std::string &name, int descendants)
{
    // For 80 descendants the line says 80; for 4001 it says 161, since 4001 - 15 * 256 = 161. A
    // marker with the full count would never appear and wait_for would time out.
    return name + KILLED_AND_WORDS + std::to_string(descendants % 256) +
           KILLED_WORDS "\n";
}

struct Settings {
    std::string service = SERVICE_BINARY;
    std::string baseline = BASELINE_BINARY;
    int rounds = 11;
    int flat = 40;  // children for the spawn and flat teardown figures
    int depth = 40; // chain depth for hop, chain spawn and deep exchange
    int repeats = 10;
    int hub_spawns = 10; // spawns timed at each size of the hub
    bool scale = false;
    bool growth = false; // how the exchange's cost grows with the tree
};

// Each figure is named once; every side measures all of them.
enum Figure {
    // The order is shared with LABELS, and the three SPAWN_UNDER figures must stay adjacent and in
    // the order of HUB_SIZES, because they are addressed as SPAWN_UNDER_0 + size.
    SPAWN,
    SPAWN_CHAIN,
    HOP,
    TEARDOWN_FLAT,
    TEARDOWN_CHAINS,
    EXCHANGE_DEEP,
    EXCHANGE_SIBLINGS,
    SPAWN_UNDER_0,
    SPAWN_UNDER_500,
    SPAWN_UNDER_2000,
    FIGURE_COUNT
};

const char *const LABELS[FIGURE_COUNT] = {
    "spawn under the Manager",
    "spawn at the bottom of a chain of 40",
    "one hop of a kill of a missing name",
    "kill Manager of 40 children",
    "kill Manager of two chains of 40",
    "exchange, bottoms of two chains of 40",
    "exchange between two siblings",
    "spawn under a parent of 0 children",
    "spawn under a parent of 500 children",
    "spawn under a parent of 2000 children",
};

// The hub sizes at which spawns are timed, in the order of the figures.
const int HUB_SIZES[] = {0, 500, 2000};

// Seconds per operation, one round of one side.
using Figures = std::array<double, FIGURE_COUNT>;

// The values index the result arrays and drive the rotation in main. LIMIT and PINNED_LIMIT run
// the same code and differ in the pin flag alone.
enum Side { SERVICE, LIMIT, PINNED_LIMIT, SIDE_COUNT };

std::string
workdir(const Settings &s)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/service-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        die("mkdtemp");
    std::string dir = pattern;
    // A relative link target is resolved from the link's own directory, not from where the
    // benchmark was started, so both paths should be absolute.
    if (symlink(s.service.c_str(), (dir + "/service").c_str()) != 0 ||
        symlink(s.baseline.c_str(), (dir + "/baseline").c_str()) != 0)
        die("symlink");
    return dir;
}

long
smaps_value(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // rfind with position 0 tests whether the line starts with the key. The colon in the key
    // matters: "Pss:" does not match the "Pss_Anon:" line. atol skips the padding and stops before
    // the unit.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    // Also reached when the file cannot be opened, as for a process that has ended or a pid of -1
    // from banner_pid; the table then shows -1.
    return -1;
}

// An idle process's share of memory, in kB. Its text is shared with every
// other process of the tree, so Pss falls as the tree grows; Pss_Anon is
// what each process costs on its own.
struct Memory {
    long rss = -1, pss = -1, anon = -1;
};

Memory
memory_of(pid_t pid)
{
    return {smaps_value(pid, "Rss:"), smaps_value(pid, "Pss:"),
            smaps_value(pid, "Pss_Anon:")};
}

pid_t
banner_pid(const std::string &text, const std::string &name)
{
    std::string key = name + BANNER_WORDS;
    // The first match counts, and atoi stops at the first character after the digits.
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// service ------------------------------------------------------------------

const std::vector<std::string> SERVICE_ARGV = {"./service", "Manager"};

std::string
spawned_line(const std::string &parent, const std::string &child)
{
    // The newline is part of the marker, so that waiting for f1 is not satisfied by a line about
    // f10.
    return parent + SPAWNED_WORDS + child + "\n";
}

void
measure_service_flat(const std::string &dir, const Settings &s, Figures *f,
                     Memory *memory)
{
    Tree t(dir, SERVICE_ARGV);
    CallCount c;
    t.wait_for(BANNER_WORDS);
    count_begin(&c, {t.pid()});
    double total = 0;
    for (int i = 1; i <= s.flat; i++) {
        std::string name = "f" + std::to_string(i);
        total += t.timed("spawn Manager " + name + "\n",
                         spawned_line("Manager", name));
    }
    (*f)[SPAWN] = counting ? count_end(&c, s.flat) : total / s.flat;
    if (memory != nullptr)
        *memory = memory_of(banner_pid(t.text(), "f1"));
    count_begin(&c, tree_pids(t.text()));
    double down = t.timed("kill Manager\n", killed_line("Manager", s.flat));
    (*f)[TEARDOWN_FLAT] = counting ? count_end(&c, 1, true) : down;
}

// Builds the chain `prefix`1 .. `prefix`depth below the Manager and
// returns the time of all its spawns.
double
build_service_chain(Tree &t, const std::string &prefix, int depth)
{
    double total = t.timed("spawn Manager " + prefix + "1\n",
                           spawned_line("Manager", prefix + "1"));
    // The first spawn was made above, so depth - 1 remain: for a depth of 40, i runs from 1 to 39
    // and the last child is number 40.
    for (int i = 1; i < depth; i++) {
        std::string parent = prefix + std::to_string(i),
                    child = prefix + std::to_string(i + 1);
        total += t.timed("spawn " + parent + " " + child + "\n",
                         spawned_line(parent, child));
    }
    return total;
}

// The exchange figure: seconds (or calls) per exchange of a and b.
double
time_service_exchanges(Tree &t, const Settings &s, const std::string &a,
                       const std::string &b)
{
    CallCount c;
    count_begin(&c, tree_pids(t.text()));
    double total = 0;
    for (int i = 0; i < s.repeats; i++)
        total += t.timed("exchange " + a + " " + b + "\n",
                         a + EXCHANGED_AND_WORDS + b + EXCHANGED_WORDS "\n");
    return counting ? count_end(&c, s.repeats) : total / s.repeats;
}

void
measure_service_chains(const std::string &dir, const Settings &s, Figures *f)
{
    Tree t(dir, SERVICE_ARGV);
    CallCount c;
    t.wait_for(BANNER_WORDS);
    count_begin(&c, {t.pid()});
    double total = build_service_chain(t, "k", s.depth);
    (*f)[SPAWN_CHAIN] = counting ? count_end(&c, s.depth) : total / s.depth;
    count_begin(&c, tree_pids(t.text()));
    total = 0;
    for (int i = 0; i < s.repeats; i++)
        total += t.timed("kill nobody\n", "nobody" NOT_EXIST_WORDS "\n");
    (*f)[HOP] = (counting ? count_end(&c, s.repeats) : total / s.repeats) /
                (s.depth + 1);
    build_service_chain(t, "m", s.depth);
    (*f)[EXCHANGE_DEEP] = time_service_exchanges(
        t, s, "k" + std::to_string(s.depth), "m" + std::to_string(s.depth));
    count_begin(&c, tree_pids(t.text()));
    double down =
        t.timed("kill Manager\n", killed_line("Manager", 2 * s.depth));
    (*f)[TEARDOWN_CHAINS] = counting ? count_end(&c, 1, true) : down;
}

void
measure_service_siblings(const std::string &dir, const Settings &s, Figures *f)
{
    Tree t(dir, SERVICE_ARGV);
    t.timed("spawn Manager a\n", spawned_line("Manager", "a"));
    t.timed("spawn Manager b\n", spawned_line("Manager", "b"));
    (*f)[EXCHANGE_SIBLINGS] = time_service_exchanges(t, s, "a", "b");
    t.timed("kill Manager\n", killed_line("Manager", 2));
}

// The Manager as the hub: a spawn under it is not routed, so only the
// creation of the child is timed, with the hub's children so far.
void
measure_service_hub(const std::string &dir, const Settings &s, Figures *f)
{
    Tree t(dir, SERVICE_ARGV);
    t.wait_for(BANNER_WORDS);
    int children = 0;
    for (int size = 0; size < 3; size++) {
        CallCount c;
        count_begin(&c, {t.pid()});
        double total = 0;
        for (; children < HUB_SIZES[size] + s.hub_spawns; children++) {
            std::string name = "h" + std::to_string(children);
            total += t.timed("spawn Manager " + name + "\n",
                             spawned_line("Manager", name));
        }
        (*f)[SPAWN_UNDER_0 + size] =
            counting ? count_end(&c, s.hub_spawns) : total / s.hub_spawns;
        if (size < 2)
            for (; children < HUB_SIZES[size + 1]; children++) {
                std::string name = "h" + std::to_string(children);
                t.send("spawn Manager " + name + "\n");
                t.wait_for(spawned_line("Manager", name));
            }
    }
    t.timed("kill Manager\n", killed_line("Manager", children));
}

Figures
measure_service(const std::string &dir, const Settings &s, Memory *memory)
{
    Figures f{};
    // The four parts together fill all ten figures. Each has its own Tree, killed and reaped on
    // return, so no part measures beside the processes of the one before.
    measure_service_flat(dir, s, &f, memory);
    measure_service_chains(dir, s, &f);
    measure_service_siblings(dir, s, &f);
    measure_service_hub(dir, s, &f);
    return f;
}

// the limit ----------------------------------------------------------------

const std::vector<std::string> BASELINE_ARGV = {"./baseline", "root"};
// The pid that starts each line is left out, so the marker fits any root. Nodes never print
// "done", so a match means that the root has finished the command.
const std::string DONE = RECEIVED_WORDS "done\n";

// `line` `times` times, as seconds (or calls) per operation; with
// root_only, only the root takes part (and the children it starts).
double
baseline_ops(Tree &t, const std::string &line, int times, bool root_only,
             bool ends = false)
{
    CallCount c;
    count_begin(&c,
                root_only ? std::vector<pid_t>{t.pid()} : tree_pids(t.text()));
    double total = 0;
    for (int i = 0; i < times; i++)
        total += t.timed(line, DONE);
    return counting ? count_end(&c, times, ends) : total / times;
}

Figures
measure_baseline(const std::string &dir, const Settings &s, bool pin,
                 Memory *memory)
{
    Figures f{};
    {
        Tree t(dir, BASELINE_ARGV, pin);
        t.wait_for(RECEIVED_WORDS "start\n");
        f[SPAWN] = baseline_ops(t, "s\n", s.flat, true);
        if (memory != nullptr) {
            // A child's pid leads its "start" line; the root's comes first.
            const std::string &text = t.text();
            size_t second = text.find(RECEIVED_WORDS "start", text.find('\n'));
            size_t line = text.rfind('\n', second) + 1;
            *memory = memory_of(atoi(text.c_str() + line));
        }
        f[TEARDOWN_FLAT] = baseline_ops(t, "t\n", 1, false, true);
    }
    {
        Tree t(dir, BASELINE_ARGV, pin);
        t.wait_for(RECEIVED_WORDS "start\n");
        f[SPAWN_CHAIN] = baseline_ops(t, "c0\n", s.depth, false);
        f[HOP] = baseline_ops(t, "h\n", s.repeats, false) / (s.depth + 1);
        for (int i = 0; i < s.depth; i++)
            t.timed("c1\n", DONE);
        f[EXCHANGE_DEEP] = baseline_ops(t, "x\n", s.repeats, false);
        f[TEARDOWN_CHAINS] = baseline_ops(t, "t\n", 1, false, true);
    }
    {
        Tree t(dir, BASELINE_ARGV, pin);
        t.timed("s\n", DONE);
        t.timed("s\n", DONE);
        f[EXCHANGE_SIBLINGS] = baseline_ops(t, "x\n", s.repeats, false);
        t.timed("t\n", DONE);
    }
    {
        Tree t(dir, BASELINE_ARGV, pin);
        t.wait_for(RECEIVED_WORDS "start\n");
        int children = 0;
        for (int size = 0; size < 3; size++) {
            f[SPAWN_UNDER_0 + size] =
                baseline_ops(t, "s\n", s.hub_spawns, true);
            children += s.hub_spawns;
            if (size < 2)
                for (; children < HUB_SIZES[size + 1]; children++)
                    t.timed("s\n", DONE);
        }
        t.timed("t\n", DONE);
    }
    return f;
}

// Takes a copy, so sorting leaves the caller's values in round order. The input must not be empty.
// Of 11 values it returns the sixth; of an even number, the upper of the middle two.
double
median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// growth -------------------------------------------------------------------

const int IDLE_CHILDREN[] = {10, 100, 1000, 5000};
const int CHAIN_DEPTHS[] = {10, 100, 300, 1000};

// One exchange of two siblings under a Manager with `idle` children
// after them, or of the leaves of two chains of `depth`: seconds per
// exchange, for the service and for the pinned baseline.
double
service_exchange_at(const std::string &dir, const Settings &s, int idle,
                    int depth)
{
    Tree t(dir, SERVICE_ARGV);
    std::string a = "a", b = "b";
    if (depth > 0) {
        build_service_chain(t, "k", depth);
        build_service_chain(t, "m", depth);
        a = "k" + std::to_string(depth);
        b = "m" + std::to_string(depth);
    } else {
        t.timed("spawn Manager a\n", spawned_line("Manager", "a"));
        t.timed("spawn Manager b\n", spawned_line("Manager", "b"));
        for (int i = 0; i < idle; i++) {
            t.send("spawn Manager i" + std::to_string(i) + "\n");
            t.wait_for(spawned_line("Manager", "i" + std::to_string(i)));
        }
    }
    double each = time_service_exchanges(t, s, a, b);
    t.timed("kill Manager\n",
            killed_line("Manager", depth > 0 ? 2 * depth : idle + 2));
    return each;
}

double
baseline_exchange_at(const std::string &dir, const Settings &s, int idle,
                     int depth)
{
    Tree t(dir, BASELINE_ARGV, true);
    t.wait_for(RECEIVED_WORDS "start\n");
    if (depth > 0) {
        for (int i = 0; i < depth; i++)
            t.timed("c0\n", DONE);
        for (int i = 0; i < depth; i++)
            t.timed("c1\n", DONE);
    } else {
        for (int i = 0; i < idle + 2; i++)
            t.timed("s\n", DONE);
    }
    double each = baseline_ops(t, "x\n", s.repeats, false);
    t.timed("t\n", DONE);
    return each;
}

void
run_growth(const std::string &dir, const Settings &s)
{
    printf("\ngrowth: one exchange, medians of %d rounds, in us, against the "
           "pinned limit\n",
           s.rounds);
    printf("%-44s %9s %9s %7s\n", "tree", "service", "pinned", "ratio");
    for (int shape = 0; shape < 2; shape++)
        for (int size = 0; size < 4; size++) {
            int idle = shape == 0 ? IDLE_CHILDREN[size] : 0,
                depth = shape == 1 ? CHAIN_DEPTHS[size] : 0;
            std::vector<double> ours, theirs;
            for (int r = 0; r < s.rounds; r++) {
                // Alternate which goes first, as the main rounds rotate.
                if (r % 2 == 0)
                    ours.push_back(service_exchange_at(dir, s, idle, depth));
                theirs.push_back(baseline_exchange_at(dir, s, idle, depth));
                if (r % 2 == 1)
                    ours.push_back(service_exchange_at(dir, s, idle, depth));
            }
            std::string label =
                shape == 0 ? "siblings, with " + std::to_string(idle) +
                                 " idle children after them"
                           : "leaves of two chains of " + std::to_string(depth);
            double a = median(ours), b = median(theirs);
            printf("%-44s %9.1f %9.1f %7.3f\n", label.c_str(), a * 1e6, b * 1e6,
                   a / b);
            fflush(stdout);
        }
}

// scale --------------------------------------------------------------------

void
run_scale(const std::string &dir)
{
    const std::vector<std::string> argv = {"./service", "Manager"};
    printf("\nscale\n");
    {
        Tree t(dir, argv);
        auto start = clock_type::now();
        t.timed("spawn Manager c1\n", "new service c1\n");
        for (int i = 1; i < 1000; i++) {
            std::string parent = "c" + std::to_string(i),
                        child = "c" + std::to_string(i + 1);
            t.send("spawn " + parent + " " + child + "\n");
            t.wait_for(spawned_line(parent, child));
            // The walk also passes the Manager, so the time is divided by i + 2: a chain of 250
            // has i = 249 and counts 251 services.
            if (i + 1 == 250 || i + 1 == 500 || i + 1 == 1000) {
                double hop =
                    t.timed("kill nobody\n", "nobody" NOT_EXIST_WORDS "\n");
                printf("  chain of %4d: a kill of a missing name takes %.2f ms "
                       "(%.1f us per service)\n",
                       i + 1, hop * 1e3, hop * 1e6 / (i + 2));
            }
        }
        // This time includes the three walks made on the way.
        printf("  chain of 1000 built in %.1f s\n", seconds_since(start));
        double down = t.timed("kill Manager\n", killed_line("Manager", 1000));
        printf("  chain of 1000 taken down in %.1f ms\n", down * 1e3);
    }
    {
        Tree t(dir, argv);
        auto start = clock_type::now();
        t.timed("spawn Manager hub\n", "new service hub\n");
        for (int i = 1; i <= 4000; i++)
            t.timed("spawn hub h" + std::to_string(i) + "\n",
                    "hub" SPAWNED_WORDS "h" + std::to_string(i) + "\n");
        printf("  one service with 4000 children built in %.1f s\n",
               seconds_since(start));
        // The 4000 children and the hub itself make 4001.
        double down = t.timed("kill Manager\n", killed_line("Manager", 4001));
        printf("  taken down in %.1f ms\n", down * 1e3);
    }
    {
        Tree t(dir, argv);
        auto start = clock_type::now();
        for (int i = 1; i <= 100; i++)
            t.timed("spawn Manager c" + std::to_string(i) + "\n",
                    "new service c" + std::to_string(i) + "\n");
        // Later branches first, so each spawn visits at most 100 services.
        for (int i = 100; i >= 1; i--)
            for (int j = 1; j <= 99; j++) {
                // The underscore keeps the names distinct: without it, child 11 of branch 1 and
                // child 1 of branch 11 would both be d111.
                std::string parent = "c" + std::to_string(i),
                            child = "d" + std::to_string(i) + "_" +
                                    std::to_string(j);
                t.timed("spawn " + parent + " " + child + "\n",
                        spawned_line(parent, child));
            }
        printf("  tree of 10000 services built in %.1f s\n",
               seconds_since(start));
        double walk = t.timed("kill nobody\n", "nobody" NOT_EXIST_WORDS "\n");
        printf("  a kill of a missing name visits all 10000 in %.1f ms "
               "(%.1f us per service)\n",
               walk * 1e3, walk * 1e6 / 10001);
        double down =
            t.timed("kill Manager\n", killed_line("Manager", 100 + 100 * 99));
        printf("  tree of 10000 taken down in %.1f ms\n", down * 1e3);
    }
}

} // namespace

int
main(int argc, char **argv)
{
    Settings s;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            s.rounds = atoi(argv[++i]);
        else if (arg == "--scale")
            s.scale = true;
        else if (arg == "--growth")
            s.growth = true;
        else if (arg == "--service" && i + 1 < argc)
            s.service = argv[++i];
        else
            die("usage: service_bench [--rounds N] [--scale] [--growth] "
                "[--service PATH]");
    }
    std::string dir = workdir(s);
    // values[side][figure]: one entry per round.
    std::vector<double> values[SIDE_COUNT][FIGURE_COUNT];
    Memory memory[SIDE_COUNT];
    for (int r = 0; r < s.rounds; r++) {
        // Rotate the order, so no side always runs on a warm cache.
        for (int turn = 0; turn < SIDE_COUNT; turn++) {
            Side side = (Side)((turn + r) % SIDE_COUNT);
            Memory *m = r == 0 ? &memory[side] : nullptr;
            Figures f = side == SERVICE
                            ? measure_service(dir, s, m)
                            : measure_baseline(dir, s, side == PINNED_LIMIT, m);
            for (int i = 0; i < FIGURE_COUNT; i++)
                values[side][i].push_back(f[i]);
        }
    }
    double med[SIDE_COUNT][FIGURE_COUNT];
    for (int side = 0; side < SIDE_COUNT; side++)
        for (int i = 0; i < FIGURE_COUNT; i++)
            med[side][i] = median(values[side][i]);
    // One pass more, untimed, that counts calls instead.
    Figures calls[2] = {};
    strace_path = find_strace();
    if (!strace_path.empty()) {
        counting = true;
        calls[0] = measure_service(dir, s, nullptr);
        calls[1] = measure_baseline(dir, s, false, nullptr);
        counting = false;
    }
    printf("medians of %d rounds, in us; limit: fork-based C tree on any CPU; "
           "pinned: the same on one CPU\n",
           s.rounds);
    printf("%-40s %9s %9s %7s %9s %7s %8s %8s\n", "operation", "service",
           "limit", "ratio", "pinned", "ratio", "calls", "limit's");
    for (int i = 0; i < FIGURE_COUNT; i++)
        printf("%-40s %9.1f %9.1f %7.3f %9.1f %7.3f %8.1f %8.1f\n", LABELS[i],
               med[SERVICE][i] * 1e6, med[LIMIT][i] * 1e6,
               med[SERVICE][i] / med[LIMIT][i], med[PINNED_LIMIT][i] * 1e6,
               med[SERVICE][i] / med[PINNED_LIMIT][i], calls[0][i],
               calls[1][i]);
    if (strace_path.empty())
        printf("(no strace: the calls per operation are not counted)\n");
    else
        printf("calls: system calls per operation, over all processes of the "
               "tree, counted by strace in an untimed pass\n");
    printf("spawn under 2000 children / under 0: service %.3f, limit %.3f, "
           "pinned %.3f\n",
           med[SERVICE][SPAWN_UNDER_2000] / med[SERVICE][SPAWN_UNDER_0],
           med[LIMIT][SPAWN_UNDER_2000] / med[LIMIT][SPAWN_UNDER_0],
           med[PINNED_LIMIT][SPAWN_UNDER_2000] /
               med[PINNED_LIMIT][SPAWN_UNDER_0]);
    printf("idle process in kB (Rss / Pss / Pss_Anon): service %ld / %ld / "
           "%ld; limit %ld / %ld / %ld; pinned %ld / %ld / %ld\n",
           memory[SERVICE].rss, memory[SERVICE].pss, memory[SERVICE].anon,
           memory[LIMIT].rss, memory[LIMIT].pss, memory[LIMIT].anon,
           memory[PINNED_LIMIT].rss, memory[PINNED_LIMIT].pss,
           memory[PINNED_LIMIT].anon);
    if (s.scale)
        run_scale(dir);
    if (s.growth)
        run_growth(dir, s);
    std::string cleanup = "rm -rf '" + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
