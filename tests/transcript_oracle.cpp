/*
 * Predicts what a run of the program prints by replaying the typed lines on an in-memory tree of
 * services. predict cuts the input into lines and hands each to Tree::apply, which splits it with
 * tokens, checks it in a fixed order and passes it to spawn, kill or exchange. These walk
 * search_order, since the services that hear a command are those visited until its target is
 * found, and append to out and err the lines the real tree would write. A status of -1 means still
 * running; once fail or a kill of the Manager sets it, later lines change nothing.
 */
#include "transcript_oracle.h"

#include "service/grammar.h"

#include "harness.h"

#include <algorithm>
#include <functional>

namespace oracle {

namespace {

bool
valid_name(const std::string &name)
{
    // Fifteen bytes is the longest name accepted. The empty check matters to direct callers only,
    // as tokens never yields an empty word.
    return !name.empty() && name.size() <= 15 &&
           name.find('/') == std::string::npos;
}

// Two different names whose FIFOs are one file in both directions.
bool
fifos_collide(const std::string &first, const std::string &second)
{
    // For example A and A_to_A: both orders give A_to_A_to_A. Equal names are excluded here
    // because they would trivially match; parties deals with those.
    return first != second &&
           first + "_to_" + second == second + "_to_" + first;
}

int
descendants(const Service *service)
{
    int count = 0;
    for (const auto &child : service->children)
        count += 1 + descendants(child.get());
    return count;
}

} // namespace

Tree
predict(const std::string &input)
{
    Tree tree;
    size_t start = 0;
    // Text after the last newline is not applied, and the end of input is not reported: a tree
    // still running comes back with status -1 until the caller calls end_of_input.
    for (size_t end; (end = input.find('\n', start)) != std::string::npos;
         start = end + 1)
        tree.apply(input.substr(start, end - start));
    return tree;
}

std::vector<std::string>
tokens(const std::string &line)
{
    std::string text = line.substr(0, line.find('\0'));
    std::vector<std::string> result;
    size_t at = 0;
    while (result.size() < 3) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos)
            break;
        size_t end = text.find(' ', at);
        // When no space follows, end is npos and the huge count is clipped to the rest of the
        // text. "  spawn   Z  Y  extra" gives spawn, Z and Y.
        result.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end;
    }
    return result;
}

Tree::Tree() : manager_(new Service)
{
    manager_->name = manager_->key = "Manager";
    manager_->secret = "{secret Manager}";
    out = "{banner Manager}\n";
}

std::vector<Service *>
Tree::search_order() const
{
    // Depth first, each parent before its children and children in the order they were created.
    // The pointers are borrowed from the tree and those of a killed subtree dangle after kill.
    std::vector<Service *> order;
    std::function<void(Service *)> visit = [&](Service *service) {
        order.push_back(service);
        for (const auto &child : service->children)
            visit(child.get());
    };
    visit(manager_.get());
    return order;
}

std::vector<std::string>
Tree::names() const
{
    std::vector<std::string> names;
    for (Service *service : search_order())
        names.push_back(service->name);
    return names;
}

void
Tree::fail(const std::string &message)
{
    err += message;
    // Every other service then reads end of file on its link.
    for (size_t i = 1; i < search_order().size(); i++)
        err += "error reading from pipe: Success\n";
    status = 1;
}

void
Tree::end_of_input()
{
    if (!ended())
        fail("error reading input from stdin: Success\n");
}

bool
Tree::apply(const std::string &line)
{
    if (ended())
        return false;
    std::vector<std::string> t = tokens(line);
    if (t.empty()) {
        fail("received command arguments are insufficient\n");
        return false;
    }
    // The words, and how many tokens each takes, come from the program's
    // own table: a command added there reaches the oracle's switch below,
    // which the compiler holds to every kind.
    const command_row *row = find_command(t[0].c_str(), true);
    if (row == nullptr) {
        fail("invalid command\n");
        return false;
    }
    // The count is checked before the names, so a short line with a bad name is reported as short,
    // and the indexing below stays within the tokens.
    size_t minimum = (size_t)row->min_tokens;
    if (t.size() < minimum) {
        fail("received command arguments are insufficient\n");
        return false;
    }
    // A third word is checked only if the command needs it: "kill A b/c" passes and the extra word
    // is ignored.
    bool names_ok =
        valid_name(t[1]) && (minimum < 3 || valid_name(t[2])) &&
        !(row->kind == COMMAND_SPAWN && t[2] == "Manager") &&
        !(row->kind == COMMAND_EXCHANGE && fifos_collide(t[1], t[2]));
    if (!names_ok) {
        fail("invalid service name\n");
        return false;
    }
    switch (row->kind) {
    case COMMAND_SPAWN:
        spawn(t[1], t[2]);
        break;
    case COMMAND_KILL:
        kill(t[1]);
        break;
    case COMMAND_EXCHANGE:
        exchange(t[1], t[2]);
        break;
    case COMMAND_KILLALL:           // a child's word only
    case COMMAND_EXCHANGE_FOUNDONE: // a child's word only
        fail("invalid command\n");
        return false;
    }
    // A kill of the Manager ends the tree without an error, so this too can return false.
    return !ended();
}

void
Tree::spawn(const std::string &parent, const std::string &child)
{
    std::string command = "spawn " + parent + " " + child;
    out += harness::heard("Manager", command);
    for (Service *service : search_order()) {
        if (service != manager_.get())
            out += harness::heard(service->name, command);
        if (service->name != parent)
            continue;
        // created_ counts every creation of a name and is not reduced by kill, so an A spawned
        // after the first A was killed is A#2. expand numbers the banners in the output the same
        // way, and the keys must agree.
        int count = 1;
        for (auto &[name, n] : created_)
            if (name == child)
                count = ++n;
        if (count == 1)
            created_.push_back({child, 1});
        auto created = std::make_unique<Service>();
        created->name = child;
        created->key = count == 1 ? child : child + "#" + std::to_string(count);
        created->secret = "{secret " + created->key + "}";
        created->parent = service;
        out += "{banner " + created->key + "}\n";
        out += harness::spawned(parent, child);
        service->children.push_back(std::move(created));
        // Only the first service with the parent's name takes the child; those later in search
        // order do not even hear the command.
        return;
    }
    out += harness::not_exist(parent);
}

void
Tree::kill(const std::string &target)
{
    out += harness::heard("Manager", "kill " + target);
    for (Service *service : search_order()) {
        if (service != manager_.get())
            out += harness::heard(service->name, "kill " + target);
        if (service->name != target)
            continue;
        // The count leaves out the target itself and wraps at 256, so 256 descendants are reported
        // as 0.
        out += harness::killed(target, descendants(service) % 256);
        // The Manager has no parent, so this must return before the sibling list is reached.
        if (service == manager_.get()) {
            status = 0;
            return;
        }
        auto &siblings = service->parent->children;
        // Erasing the owning pointer frees the service and its whole subtree, so service must not
        // be used afterwards.
        siblings.erase(std::find_if(
            siblings.begin(), siblings.end(),
            [&](const auto &sibling) { return sibling.get() == service; }));
        return;
    }
    out += harness::not_exist(target);
}

// The first service of each name in search order; a later service of a
// name whose role is taken is no party. `asked` gets every service that
// hears the command.
std::vector<Service *>
Tree::parties(const std::string &first, const std::string &second,
              std::vector<Service *> *asked) const
{
    Service *f = nullptr, *s = nullptr;
    for (Service *service : search_order()) {
        asked->push_back(service);
        // With first equal to second, this branch takes every match and s stays null: the search
        // asks the whole tree and finds no pair.
        if (service->name == first) {
            if (f == nullptr)
                f = service;
        } else if (service->name == second && s == nullptr) {
            s = service;
        }
        if (f != nullptr && s != nullptr)
            return {f, s};
    }
    return {};
}

void
Tree::exchange(const std::string &first, const std::string &second)
{
    std::vector<Service *> asked;
    std::vector<Service *> found = parties(first, second, &asked);
    for (Service *service : asked)
        out +=
            harness::heard(service->name, "exchange " + first + " " + second);
    // Unlike fail, this leaves status alone, so the tree goes on to the next line.
    if (found.empty()) {
        err += first + " or " + second + " does not exist";
        return;
    }
    Service *f = found[0], *s = found[1];
    // Both lines are written before the swap, as each shows the secret the peer held until now.
    // Only the secrets move: a service keeps its key, so after an exchange A may hold {secret B}.
    out += harness::acquired(f->name, s->name, s->secret);
    out += harness::acquired(s->name, f->name, f->secret);
    std::swap(f->secret, s->secret);
    out += harness::exchanged(first, second);
}

} // namespace oracle
