// What /proc and the kernel tell of a running process: its descriptors,
// its state, its call, its locks, its CPUs and children, and strace
// attached to it.
#include "harness.h"
#include "tracing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

// Answers questions about a live process by its pid, mostly from text under /proc, with a system
// call where /proc does not tell. The answers are snapshots, and a process that is gone generally
// yields an empty, false or negative value, so tests can repeat a probe until it holds. Tracer
// differs in that it keeps strace attached for its own lifetime.
std::vector<int>
open_descriptors(pid_t pid)
{
    std::vector<int> fds;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return fds;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.push_back(atoi(entry->d_name));
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string
descriptor_target(pid_t pid, int fd)
{
    // The link's text names the object, such as "pipe:[81]", so both ends of one pipe give the
    // same target. readlink adds no terminator, hence the explicit length.
    std::string path =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[256];
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    return len < 0 ? std::string() : std::string(target, len);
}

bool
close_on_exec(pid_t pid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       std::to_string(fd));
    // The flags are printed in octal: on x86, 02100002 contains O_CLOEXEC (02000000). A descriptor
    // that is not open also gives false.
    for (std::string line; std::getline(info, line);)
        if (line.rfind("flags:", 0) == 0)
            return (std::stol(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    return false;
}

bool
same_open_file(pid_t first, pid_t second, int fd)
{
    // Two separate opens of one path compare as different; only a descriptor inherited or
    // duplicated from the same open gives 0.
    return syscall(SYS_kcmp, first, second, KCMP_FILE, fd, fd) == 0;
}

char
process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end: "12 (a) b) S 1" gives 'S'.
    size_t close_paren = line.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= line.size()
               ? 0
               : line[close_paren + 2];
}

bool
mount_namespaces_allowed(void)
{
    // The attempt is made in a forked process, because a successful unshare would move the caller
    // itself into a new namespace.
    pid_t probe = fork();
    if (probe == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return probe > 0 && waitpid(probe, &status, 0) == probe &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long
current_call(pid_t pid)
{
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    // A process that is not blocked shows the word "running", which fails to parse as a number and
    // so gives -1.
    return syscall ? number : -1;
}

bool
holds_lock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::stringstream fields(line);
        std::string number, kind, mode, access, owner;
        fields >> number >> kind >> mode >> access >> owner;
        // A process still waiting for a lock has "->" in the second field, so it does not count as
        // a holder.
        if ((kind == "FLOCK" || kind == "POSIX") &&
            owner == std::to_string(pid))
            return true;
    }
    return false;
}

std::string
program_name_of(pid_t pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program, name;
    // Arguments are separated by NUL bytes, so the second read gives argv[1]: "./service", "A"
    // yields "A".
    std::getline(cmdline, program, '\0');
    std::getline(cmdline, name, '\0');
    return name;
}

std::vector<int>
allowed_cpus(pid_t pid)
{
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(pid, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

std::vector<pid_t>
children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *dir = opendir("/proc");
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        // After the name come the state and then the parent's pid. Sorting below is by pid, which
        // need not be the order of creation.
        std::stringstream rest(line.substr(close_paren + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == pid)
            children.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    std::sort(children.begin(), children.end());
    return children;
}

Tracer::Tracer(pid_t traced, const std::vector<std::string> &arguments)
{
    std::string strace = find_strace();
    // Without strace the object stays unattached, which attached_ lets a test tell apart.
    if (strace.empty())
        return;
    std::vector<std::string> words = {"-o", "/dev/null"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_ = start_strace(strace, words, {traced},
                        DEFAULT_TIMEOUT_MS * time_scale());
    attached_ = pid_ > 0;
}

Tracer::~Tracer()
{
    if (pid_ <= 0)
        return;
    // strace detaches on SIGTERM; the traced process goes on.
    kill(pid_, SIGTERM);
    // waitpid gives 0 only while strace still runs, so both a reaped process and an error end the
    // wait. After five seconds SIGKILL makes the blocking waitpid sure to return.
    if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; },
                    5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

} // namespace harness
