// strace for the tests and the benchmark: where it is, and starting it
// attached to running processes. Header only, as the benchmark does not
// link the tests' harness.
#ifndef TESTS_TRACING_H
#define TESTS_TRACING_H

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Who traces a process: the pid that /proc names as its tracer, or 0.
inline pid_t
tracer_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return atoi(line.c_str() + 10);
    return 0;
}

// strace's path on PATH, or "" where it is missing.
inline std::string
find_strace(void)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Starts strace with `arguments`, attached to each of `pids` (its own
// messages go to /dev/null), and returns its pid once the kernel names it
// the tracer of every one; -1 where it could not attach within
// `timeout_ms` (no right to trace them, say), having ended it.
inline pid_t
start_strace(const std::string &strace, std::vector<std::string> arguments,
             const std::vector<pid_t> &pids, int timeout_ms)
{
    std::vector<std::string> words = {strace};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (pid_t pid : pids) {
        words.push_back("-p");
        words.push_back(std::to_string(pid));
    }
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t tracer = fork();
    if (tracer < 0)
        return -1;
    if (tracer == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int waited = 0;; waited++) {
        bool all = true;
        for (pid_t pid : pids)
            all = all && tracer_of(pid) == tracer;
        if (all)
            return tracer;
        if (waitpid(tracer, nullptr, WNOHANG) == tracer)
            return -1; // it ended: it could not attach
        if (waited >= timeout_ms) {
            kill(tracer, SIGKILL);
            waitpid(tracer, nullptr, 0);
            return -1;
        }
        usleep(1000);
    }
}

#endif
