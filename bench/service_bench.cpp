// Measures spawn, hop, teardown and exchange through service against the
// limit of minimal static C processes (baseline.c) doing the same system
// calls, interleaved in one run, as medians over several rounds.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double
seconds_since(clock_type::time_point start)
{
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
    Tree(const std::string &dir, const std::vector<std::string> &argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            die("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<char *> args;
            for (const std::string &arg : argv)
                args.push_back(const_cast<char *>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    ~Tree()
    {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(in_);
        close(out_);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string &line)
    {
        if (write(in_, line.data(), line.size()) != (ssize_t)line.size())
            die("write to the tree");
    }

    // Reads output until `marker` appears after the last one found.
    void wait_for(const std::string &marker)
    {
        for (;;) {
            size_t at = text_.find(marker, seen_);
            if (at != std::string::npos) {
                seen_ = at + marker.size();
                return;
            }
            if (text_.size() > (1u << 20)) { // keep memory flat
                size_t keep = std::min(text_.size(), marker.size());
                text_.erase(0, text_.size() - keep);
                seen_ = 0;
            }
            struct pollfd fd = {out_, POLLIN, 0};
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

    const std::string &text() const { return text_; }

  private:
    pid_t pid_;
    int in_, out_;
    std::string text_;
    size_t seen_ = 0;
};

struct Settings {
    std::string service = SERVICE_BINARY;
    std::string baseline = BASELINE_BINARY;
    int rounds = 21;
    int flat = 40;  // children for the spawn and flat teardown figures
    int depth = 40; // chain depth for hop, chain spawn and deep exchange
    int repeats = 10;
    bool scale = false;
};

std::string
workdir(const Settings &s)
{
    char pattern[] = "/tmp/service-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        die("mkdtemp");
    std::string dir = pattern;
    if (symlink(s.service.c_str(), (dir + "/service").c_str()) != 0 ||
        symlink(s.baseline.c_str(), (dir + "/baseline").c_str()) != 0)
        die("symlink");
    return dir;
}

// Per-operation seconds of one round, by figure name.
using Figures = std::map<std::string, double>;

long
smaps_value(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    return -1;
}

struct Memory {
    long rss = -1, pss = -1, anon = -1; // kB
};

Memory
memory_of(pid_t pid)
{
    return {smaps_value(pid, "Rss:"), smaps_value(pid, "Pss:"),
            smaps_value(pid, "Pss_Anon:")};
}

// An idle process's share of memory. Its text is shared with every other
// process of the tree, so Pss falls as the tree grows; Pss_Anon is what
// each process costs on its own.
struct Footprint {
    Memory manager, service, limit;
};

pid_t
banner_pid(const std::string &text, const std::string &name)
{
    std::string key = name + " has been spawned, pid: ";
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// service ------------------------------------------------------------------

Figures
measure_service(const std::string &dir, const Settings &s, Footprint *memory)
{
    Figures f;
    const std::vector<std::string> argv = {"./service", "Manager"};
    {
        Tree t(dir, argv);
        double total = 0;
        for (int i = 1; i <= s.flat; i++) {
            std::string name = "f" + std::to_string(i);
            total +=
                t.timed("spawn Manager " + name + "\n",
                        "Manager has spawned a new service " + name + "\n");
        }
        f["spawn"] = total / s.flat;
        if (memory != nullptr) {
            memory->manager = memory_of(t.pid());
            memory->service = memory_of(banner_pid(t.text(), "f1"));
        }
        f["teardown flat"] =
            t.timed("kill Manager\n", "Manager and " + std::to_string(s.flat) +
                                          " child services are killed\n");
    }
    {
        Tree t(dir, argv);
        double total = t.timed("spawn Manager k1\n",
                               "Manager has spawned a new service k1\n");
        for (int i = 1; i < s.depth; i++) {
            std::string parent = "k" + std::to_string(i),
                        child = "k" + std::to_string(i + 1);
            total +=
                t.timed("spawn " + parent + " " + child + "\n",
                        parent + " has spawned a new service " + child + "\n");
        }
        f["spawn at chain bottom"] = total / s.depth;
        total = 0;
        for (int i = 0; i < s.repeats; i++)
            total += t.timed("kill nobody\n", "nobody doesn't exist\n");
        f["hop"] = total / s.repeats / (s.depth + 1);
        t.timed("spawn Manager m1\n", "Manager has spawned a new service m1\n");
        for (int i = 1; i < s.depth; i++) {
            std::string parent = "m" + std::to_string(i),
                        child = "m" + std::to_string(i + 1);
            t.timed("spawn " + parent + " " + child + "\n",
                    " has spawned a new service " + child + "\n");
        }
        std::string a = "k" + std::to_string(s.depth),
                    b = "m" + std::to_string(s.depth);
        total = 0;
        for (int i = 0; i < s.repeats; i++)
            total +=
                t.timed("exchange " + a + " " + b + "\n",
                        a + " and " + b + " have exchanged their secrets\n");
        f["exchange deep"] = total / s.repeats;
        f["teardown chains"] =
            t.timed("kill Manager\n", "Manager and " +
                                          std::to_string(2 * s.depth % 256) +
                                          " child services are killed\n");
    }
    {
        Tree t(dir, argv);
        t.timed("spawn Manager a\n", "new service a\n");
        t.timed("spawn Manager b\n", "new service b\n");
        double total = 0;
        for (int i = 0; i < s.repeats; i++)
            total += t.timed("exchange a b\n",
                             "a and b have exchanged their secrets\n");
        f["exchange siblings"] = total / s.repeats;
        t.timed("kill Manager\n", "Manager and 2 child services are killed\n");
    }
    return f;
}

// the limit ----------------------------------------------------------------

Figures
measure_baseline(const std::string &dir, const Settings &s, Footprint *memory)
{
    Figures f;
    const std::vector<std::string> argv = {"./baseline", "root"};
    const std::string done = "has received done\n";
    {
        Tree t(dir, argv);
        t.wait_for("has received start\n");
        double total = 0;
        for (int i = 0; i < s.flat; i++)
            total += t.timed("s\n", done);
        f["spawn"] = total / s.flat;
        if (memory != nullptr) {
            // A child's pid leads its "start" line; the root's comes first.
            const std::string &text = t.text();
            size_t second = text.find("has received start", text.find('\n'));
            size_t line = text.rfind('\n', second) + 1;
            pid_t child = atoi(text.c_str() + line);
            memory->limit = memory_of(child);
        }
        f["teardown flat"] = t.timed("t\n", done);
    }
    {
        Tree t(dir, argv);
        double total = 0;
        for (int i = 0; i < s.depth; i++)
            total += t.timed("c0\n", done);
        f["spawn at chain bottom"] = total / s.depth;
        total = 0;
        for (int i = 0; i < s.repeats; i++)
            total += t.timed("h\n", done);
        f["hop"] = total / s.repeats / (s.depth + 1);
        for (int i = 0; i < s.depth; i++)
            t.timed("c1\n", done);
        total = 0;
        for (int i = 0; i < s.repeats; i++)
            total += t.timed("x\n", done);
        f["exchange deep"] = total / s.repeats;
        f["teardown chains"] = t.timed("t\n", done);
    }
    {
        Tree t(dir, argv);
        t.timed("s\n", done);
        t.timed("s\n", done);
        double total = 0;
        for (int i = 0; i < s.repeats; i++)
            total += t.timed("x\n", done);
        f["exchange siblings"] = total / s.repeats;
        t.timed("t\n", done);
    }
    return f;
}

double
median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double
best(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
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
            t.wait_for(parent + " has spawned a new service " + child + "\n");
            if (i + 1 == 250 || i + 1 == 500 || i + 1 == 1000) {
                double hop = t.timed("kill nobody\n", "nobody doesn't exist\n");
                printf("  chain of %4d: a kill of a missing name takes %.2f ms "
                       "(%.1f us per service)\n",
                       i + 1, hop * 1e3, hop * 1e6 / (i + 2));
            }
        }
        printf("  chain of 1000 built in %.1f s\n", seconds_since(start));
        double down = t.timed("kill Manager\n",
                              "Manager and 232 child services are killed\n");
        printf("  chain of 1000 taken down in %.1f ms\n", down * 1e3);
    }
    {
        Tree t(dir, argv);
        auto start = clock_type::now();
        t.timed("spawn Manager hub\n", "new service hub\n");
        for (int i = 1; i <= 4000; i++)
            t.timed("spawn hub h" + std::to_string(i) + "\n",
                    "hub has spawned a new service h" + std::to_string(i) +
                        "\n");
        printf("  one service with 4000 children built in %.1f s\n",
               seconds_since(start));
        double down = t.timed("kill Manager\n",
                              "Manager and 161 child services are killed\n");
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
                std::string parent = "c" + std::to_string(i),
                            child = "d" + std::to_string(i) + "_" +
                                    std::to_string(j);
                t.timed("spawn " + parent + " " + child + "\n",
                        parent + " has spawned a new service " + child + "\n");
            }
        printf("  tree of 10000 services built in %.1f s\n",
               seconds_since(start));
        double walk = t.timed("kill nobody\n", "nobody doesn't exist\n");
        printf("  a kill of a missing name visits all 10000 in %.1f ms "
               "(%.1f us per service)\n",
               walk * 1e3, walk * 1e6 / 10001);
        double down = t.timed("kill Manager\n",
                              "Manager and 16 child services are killed\n");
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
        else if (arg == "--service" && i + 1 < argc)
            s.service = argv[++i];
        else
            die("usage: service_bench [--rounds N] [--scale] "
                "[--service PATH]");
    }
    std::string dir = workdir(s);
    std::map<std::string, std::vector<double>> service, limit;
    Footprint memory;
    for (int r = 0; r < s.rounds; r++) {
        // Alternate the order, so neither side always runs on a warm cache.
        for (int side = 0; side < 2; side++) {
            if ((side + r) % 2 == 0) {
                for (auto &[name, value] :
                     measure_service(dir, s, r == 0 ? &memory : nullptr))
                    service[name].push_back(value);
            } else {
                for (auto &[name, value] :
                     measure_baseline(dir, s, r == 0 ? &memory : nullptr))
                    limit[name].push_back(value);
            }
        }
    }
    // The best round of each side shows the cost with the least noise
    // from the rest of the machine; the ratio of medians is the figure.
    printf("%-24s %12s %12s %8s %8s   (medians of %d rounds)\n", "operation",
           "service", "limit", "ratio", "best", s.rounds);
    std::map<std::string, double> ratio;
    for (auto &[name, values] : service) {
        double mine = median(values), least = median(limit[name]);
        ratio[name] = mine / least;
        printf("%-24s %9.1f us %9.1f us %8.3f %8.3f\n", name.c_str(),
               mine * 1e6, least * 1e6, ratio[name],
               best(values) / best(limit[name]));
    }
    printf("memory in kB, in a tree of %d services (Rss / Pss / Pss_Anon):\n"
           "  idle service %ld / %ld / %ld; Manager %ld / %ld / %ld; "
           "limit's idle process %ld / %ld / %ld\n",
           s.flat + 1, memory.service.rss, memory.service.pss,
           memory.service.anon, memory.manager.rss, memory.manager.pss,
           memory.manager.anon, memory.limit.rss, memory.limit.pss,
           memory.limit.anon);
    if (s.scale)
        run_scale(dir);
    double teardown =
        std::max(ratio["teardown flat"], ratio["teardown chains"]);
    double exchange =
        std::max(ratio["exchange deep"], ratio["exchange siblings"]);
    double spawn = std::max(ratio["spawn"], ratio["spawn at chain bottom"]);
    printf("spawn_ratio=%.3f hop_ratio=%.3f teardown_ratio=%.3f "
           "exchange_ratio=%.3f\n",
           spawn, ratio["hop"], teardown, exchange);
    std::string cleanup = "rm -rf '" + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
