// The one step that every search of the tree repeats for each child.
//
// The four loops around it (spawn_below, kill_below, take_down_children,
// search_children) only look alike: each stops and changes the list in
// its own way. A spawn stops at the first subtree that made the service;
// a kill unlinks the target's record before it lets the child go, so the
// rest keep their order; killall takes every child and empties the list;
// the exchange's message changes once one party is known, and the
// Manager watches its lock between the message and the reply. So does
// the end of each command: the Manager prints the outcome and any other
// service replies to its parent (report_spawn, find_kill, report_search,
// report_completion), each with its own lines and bytes.
#include <cstdarg>

#include "commands/commands.h"
#include "link/link.h"
#include "service/report.h"
#include "service/service.h"

static void
vtell_child(const childnode *child, const char *send_step, const char *format,
            va_list args)
{
    int length = vformat_buf(format, args);
    send_exact(child->write_fd, buf, length, send_step);
}

void
tell_child(const childnode *child, const char *send_step, const char *format,
           ...)
{
    va_list args;
    va_start(args, format);
    vtell_child(child, send_step, format, args);
    va_end(args);
}

void
ask_child(const childnode *child, void *reply, size_t reply_size,
          const char *send_step, const char *receive_step, const char *format,
          ...)
{
    va_list args;
    va_start(args, format);
    vtell_child(child, send_step, format, args);
    va_end(args);
    receive_exact(child->read_fd, reply, reply_size, receive_step);
}
