// The transcript oracle: a simulation of the tree that predicts, for any
// lines typed at the Manager, the exact standard output and standard
// error and the exit status.
// Banner lines, pids and secrets appear as the placeholders that
// harness::expand fills in from the real run: {banner A#2} is the second
// service named A to be created, {secret A#2} the secret it started with.
#ifndef TESTS_TRANSCRIPT_ORACLE_H
#define TESTS_TRANSCRIPT_ORACLE_H

#include <memory>
#include <string>
#include <vector>

namespace oracle {

struct Service {
    std::string name;
    std::string key;    // name, or name#k for the k-th service of that name
    std::string secret; // the placeholder of the secret it holds now
    Service *parent = nullptr;
    std::vector<std::unique_ptr<Service>> children;
};

class Tree {
  public:
    Tree();

    // One line at the Manager, without its newline. Returns false once the
    // tree has ended; later lines are never read.
    bool apply(const std::string &line);
    // The end of standard input.
    void end_of_input();

    bool ended() const { return status >= 0; }
    // The services in search order, the Manager first.
    std::vector<Service *> search_order() const;
    std::vector<std::string> names() const;

    std::string out, err;
    int status = -1;

  private:
    void spawn(const std::string &parent, const std::string &child);
    void kill(const std::string &target);
    void exchange(const std::string &first, const std::string &second);
    void fail(const std::string &message);
    // The first party and the second, or nothing when one is missing.
    std::vector<Service *> parties(const std::string &first,
                                   const std::string &second,
                                   std::vector<Service *> *asked) const;

    std::unique_ptr<Service> manager_;
    std::vector<std::pair<std::string, int>> created_;
};

// The tree after every line of input, each ended by its newline, as the
// Manager reads them.
Tree predict(const std::string &input);

// Splits a line as the Manager does: up to the first NUL, on spaces only,
// at most three tokens.
std::vector<std::string> tokens(const std::string &line);

} // namespace oracle

#endif
