// Another user's process in the test directory, holding what it could
// lock there.
#include "harness.h"
#include "harness_internal.h"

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

using detail::check;
using detail::make_pipe;

// Forks a process that becomes another user and tries to lock each path, then stays alive so that
// the locks it got remain held. It sends one byte per path over the report pipe, and the
// constructor reads them in the same order into locked_, so it returns only after every attempt is
// decided. The destructor goes through end(), which kills and reaps the process, and its locks go
// with it.
OtherUserLocks::OtherUserLocks(const Workdir &dir,
                               const std::vector<std::string> &paths)
{
    int report[2], hold[2];
    make_pipe(report);
    make_pipe(hold);
    pid_t test_process = getpid();
    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // setuid comes last because it gives up the privilege that setgroups and setgid need. A
        // failure here exits without a report byte, so the constructor's read meets end of file
        // and throws.
        if (getppid() != test_process || chdir(dir.path().c_str()) != 0 ||
            setgroups(0, nullptr) != 0 || setgid(OTHER_UID) != 0 ||
            setuid(OTHER_UID) != 0)
            _exit(124);
        for (const std::string &path : paths) {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            // LOCK_NB turns a lock held elsewhere into a 0 byte instead of a wait that would also
            // block the constructor.
            char got = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (write(report[1], &got, 1) != 1)
                _exit(125);
        }
        char end;
        while (read(hold[0], &end, 1) > 0)
            ;
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    hold_ = hold[1];
    for (size_t i = 0; i < paths.size(); i++) {
        char got = 0;
        if (read(report[0], &got, 1) != 1) {
            // No destructor runs for a constructor that throws.
            close(report[0]);
            end();
            check(false, "read of the other user's locks");
        }
        locked_.push_back(got != 0);
    }
    close(report[0]);
}

OtherUserLocks::~OtherUserLocks() { end(); }

void
OtherUserLocks::end()
{
    close(hold_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace harness
