// Who traces a process: the pid that /proc names as its tracer, or 0.
// Shared by the tests' tracer and the benchmark's call counts, which wait
// for strace to have attached before they go on.
#ifndef TESTS_TRACER_OF_H
#define TESTS_TRACER_OF_H

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>

inline pid_t
tracer_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return atoi(line.c_str() + 10);
    return 0;
}

#endif
