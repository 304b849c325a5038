// The one step that every search of the tree repeats for each child.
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
