// The report lines as the program writes them, and the patterns that
// tests compare whole transcripts with.
#include "harness.h"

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

// Recomputes the secret a service starts with from its pid, which works because the same seed
// gives the same first rand() in the same C library. It reseeds the generator of the whole test
// process.
static std::string
initial_secret(long pid)
{
    srand((unsigned)pid);
    return std::to_string((unsigned long)rand());
}

std::string
heard(const std::string &name, const std::string &command)
{
    return name + " has received " + command + "\n";
}

// One line for each name, in the order given, which should be the order in which the services hear
// the command.
std::string
heard(std::initializer_list<std::string> names, const std::string &command)
{
    std::string lines;
    for (const std::string &name : names)
        lines += heard(name, command);
    return lines;
}

std::string
spawned(const std::string &parent, const std::string &child)
{
    return parent + " has spawned a new service " + child + "\n";
}

std::string
not_exist(const std::string &name)
{
    return name + " doesn't exist\n";
}

// The count excludes the named service, and the wording stays plural: killed("A", 1) still says "1
// child services".
std::string
killed(const std::string &name, int count)
{
    return name + " and " + std::to_string(count) +
           " child services are killed\n";
}

std::string
acquired(const std::string &name, const std::string &peer,
         const std::string &value)
{
    return name + " has acquired a new secret from " + peer +
           ", value: " + value + "\n";
}

// Leaves a placeholder for expand to fill in. value_of is the key of the service that started with
// the secret, such as A#2, while name and peer are printed as they are.
std::string
secret_line(const std::string &name, const std::string &peer,
            const std::string &value_of)
{
    return acquired(name, peer, "{secret " + value_of + "}");
}

std::string
exchanged(const std::string &first, const std::string &second)
{
    return first + " and " + second + " have exchanged their secrets\n";
}

std::string
kill_manager(int count)
{
    return heard("Manager", "kill Manager") + killed("Manager", count);
}

const char TWO_CHILDREN[] = "spawn Manager A\nspawn Manager B\n";

// The transcript from the exchange onwards for TWO_CHILDREN, one exchange and a kill of the
// Manager. The values hold for a first exchange only, when both services still have their starting
// secrets.
std::string
exchanged_a_b(void)
{
    return heard({"Manager", "A", "B"}, "exchange A B") +
           secret_line("A", "B", "B") + secret_line("B", "A", "A") +
           exchanged("A", "B") + kill_manager(2);
}

// Joins the words with capitals, as test names may not hold spaces or punctuation: "A's link is
// gone" becomes AsLinkIsGone. The unsigned char keeps isalnum and toupper defined for bytes above
// 127.
std::string
case_name(const std::string &sentence)
{
    std::string name;
    bool word_start = true;
    for (unsigned char c : sentence) {
        if (c == '\'') // "A's" is one word
            continue;
        if (!isalnum(c)) {
            word_start = true;
            continue;
        }
        name += (char)(word_start ? toupper(c) : c);
        word_start = false;
    }
    return name;
}

std::string
expand(const std::string &pattern, const std::string &out)
{
    // A name holds no space and no newline, and leads its banner line.
    static const std::string banner = " has been spawned, pid: ";
    // First pass: collects the pid of each service from the banners in out, under the keys that
    // the patterns use.
    std::map<std::string, long> pids;
    std::map<std::string, int> seen;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t at = line.find(banner);
        // The banner text begins with a space, so requiring the line's first space to be there
        // rejects any line with words before the name.
        if (at == std::string::npos || at == 0 || line.find(' ') != at)
            continue;
        std::string name = line.substr(0, at);
        // The first A is filed as A, the second as A#2, by the order of their banners in the
        // output.
        int n = ++seen[name];
        pids[n == 1 ? name : name + "#" + std::to_string(n)] =
            atol(line.c_str() + at + banner.size());
    }
    static const std::regex placeholder(R"(\{(pid|secret|banner) ([^}]+)\})");
    std::string result;
    // Second pass: last marks the end of what has been copied, so the text between placeholders is
    // kept unchanged.
    auto last = pattern.cbegin();
    for (auto it =
             std::sregex_iterator(pattern.begin(), pattern.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
        result.append(last, (*it)[0].first);
        last = (*it)[0].second;
        std::string kind = (*it)[1], key = (*it)[2];
        auto found = pids.find(key);
        if (found == pids.end()) {
            result += (*it)[0].str(); // no such service: leave it visible
            continue;
        }
        std::string pid = std::to_string(found->second);
        std::string secret = initial_secret(found->second);
        // The real banner prints the plain name, so A#2 is cut back to A.
        std::string name = key.substr(0, key.find('#'));
        if (kind == "pid")
            result += pid;
        else if (kind == "secret")
            result += secret;
        else
            result +=
                name + " has been spawned, pid: " + pid + ", secret: " + secret;
    }
    result.append(last, pattern.cend());
    return result;
}

pid_t
pid_of(const std::string &out, const std::string &name)
{
    std::string pid = expand("{pid " + name + "}", out);
    // A name without a banner leaves its placeholder unexpanded, and the leading brace tells it
    // from a number.
    return pid[0] == '{' ? -1 : std::stoi(pid);
}

std::string
from(const std::string &out, const std::string &marker)
{
    size_t at = out.find(marker);
    // A missing marker gives a text that names it, so a failed comparison shows what was absent.
    return at == std::string::npos ? "(no " + marker + ")" : out.substr(at);
}

std::string
from_heard(const std::string &out, const std::string &command_start)
{
    std::string line = heard("Manager", command_start);
    // Without the newline, "kill" finds the first kill of any service, while "kill B" also matches
    // a longer name such as B2.
    line.pop_back(); // a prefix of the line, without its newline
    return from(out, line);
}

std::vector<std::string>
lines(const std::string &text)
{
    std::vector<std::string> all;
    std::stringstream in(text);
    // A final newline adds no empty last line, but empty lines in between are kept.
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// For comparing output whose line order may vary; repeated lines are kept, so their number still
// counts.
std::vector<std::string>
sorted_lines(const std::string &text)
{
    std::vector<std::string> all = lines(text);
    std::sort(all.begin(), all.end());
    return all;
}

} // namespace harness
