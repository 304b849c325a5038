// Kill and killall: find the named service in search order, take its
// subtree down from the bottom up, and carry the count back to the Manager.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "commands/commands.h"
#include "link/fatal.h"
#include "link/link.h"
#include "link/treelock.h"
#include "service/report.h"
#include "service/service.h"

static bool kill_below(const char *target_name, unsigned char *count);
static unsigned char take_down_children(void);

static const char RECEIVE_KILL_STATUS[] =
    "error receiving kill status from child";
static const char INVALID_KILL_STATUS[] = "kill status invalid";

void
find_kill(const char *target_name)
{
    if (strcmp(target_name, service_name) == 0) {
        terminate();
        /* NOTREACHED */
    }

    unsigned char count = 0;
    bool found = kill_below(target_name, &count);
    if (is_manager()) {
        if (found)
            print_kill(target_name, count);
        else
            print_not_exist(target_name);
        return;
    }
    const unsigned char status[2] = {
        (unsigned char)(found ? KILL_FOUND_BELOW : KILL_NOT_FOUND), count};
    send_exact(PARENT_OUT_FD, status, sizeof status,
               found ? "error telling parent kill succeeded"
                     : "error telling parent kill failed");
}

// Asks each child in turn. A child that is itself the target has taken
// its subtree down and waits: its record leaves the list before it is let
// go, so the remaining children keep their order.
static bool
kill_below(const char *target_name, unsigned char *count)
{
    for (childnode **place = &childlist; *place != nullptr;
         place = &(*place)->next) {
        childnode *child = *place;
        unsigned char status[2];
        ask_child(child, status, sizeof status, "error passing kill to child",
                  RECEIVE_KILL_STATUS, KILL_MESSAGE, target_name);
        switch (status[0]) {
        case KILL_FOUND_BELOW:
            *count = status[1];
            return true;
        case KILL_SELF_DONE:
            *place = child->next;
            *count = status[1];
            let_child_suicide(child);
            return true;
        case KILL_NOT_FOUND:
            break;
        default:
            fatalx(INVALID_KILL_STATUS);
        }
    }
    return false;
}

// Takes this service's subtree down and ends the service; it never
// returns. Each child's subtree is gone and reaped before the next child
// hears of it.
void
terminate(void)
{
    unsigned char total = take_down_children();
    release_tree_lock();
    if (is_manager()) {
        print_kill(service_name, total);
        release_input_buffer();
        stop_watching_tree_lock();
        exit(0);
    }
    const unsigned char status[2] = {KILL_SELF_DONE, total};
    // "decendents" is the message as users and scripts know it.
    send_exact(PARENT_OUT_FD, status, sizeof status,
               "error sending number of decendents to parent");
    unsigned char order[2];
    receive_exact(PARENT_IN_FD, order, sizeof order,
                  "error waiting for parent to agree suicide");
    if (order[0] != KILL_ORDER_EXIT)
        fatalx(INVALID_KILL_STATUS);
    close(PARENT_IN_FD);
    close(PARENT_OUT_FD);
    release_input_buffer();
    exit(0);
}

// The count travels in one byte, so it wraps modulo 256 like the byte.
static unsigned char
take_down_children(void)
{
    unsigned char total = 0;
    childnode *next;
    for (childnode *child = childlist; child != nullptr; child = next) {
        next = child->next;
        unsigned char status[2];
        ask_child(child, status, sizeof status,
                  "error passing killall to child", RECEIVE_KILL_STATUS,
                  KILLALL_MESSAGE);
        if (status[0] != KILL_SELF_DONE)
            fatalx(INVALID_KILL_STATUS);
        total = (unsigned char)(total + status[1] + 1);
        let_child_suicide(child);
    }
    childlist = nullptr;
    return total;
}
