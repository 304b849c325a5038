// Spawn routing: carry a spawn down the tree in search order to the first
// service with the parent's name, and its outcome back up.
#include <cstring>

#include "commands/commands.h"
#include "link/link.h"
#include "service/report.h"
#include "service/service.h"

static bool spawn_below(const char *parent_name, const char *child_name);
static void report_spawn(const char *parent_name, const char *child_name,
                         bool found, const char *step);

void
spawn(const char *parent_name, const char *child_name)
{
    if (strcmp(parent_name, service_name) == 0) {
        spawn_child(child_name);
        report_spawn(parent_name, child_name, true,
                     "error telling parent spawn is complete");
        return;
    }
    if (spawn_below(parent_name, child_name))
        report_spawn(parent_name, child_name, true,
                     "error telling parent spawn succeeded");
    else
        report_spawn(parent_name, child_name, false,
                     "error telling parent spawn failed");
}

// Asks each child in turn; the first subtree that replies SPAWN_DONE has
// created the service, and no later child is asked.
static bool
spawn_below(const char *parent_name, const char *child_name)
{
    for (childnode *child = childlist; child != nullptr; child = child->next) {
        unsigned char status = 0;
        ask_child(child, &status, 1, "error passing spawn to child",
                  "error receiving spawn status from child", SPAWN_MESSAGE,
                  parent_name, child_name);
        if (status == SPAWN_DONE)
            return true;
    }
    return false;
}

// The Manager prints the outcome; any other service replies to its parent.
static void
report_spawn(const char *parent_name, const char *child_name, bool found,
             const char *step)
{
    if (is_manager()) {
        if (found)
            print_spawn(parent_name, child_name);
        else
            print_not_exist(parent_name);
        return;
    }
    unsigned char status = found ? SPAWN_DONE : SPAWN_NOT_FOUND;
    send_exact(PARENT_OUT_FD, &status, 1, step);
}
