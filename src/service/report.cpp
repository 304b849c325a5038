// Report lines: each is one whole line written with one formatted print,
// so lines of different services never interleave on the shared output.
#include <cinttypes>
#include <cstdio>

#include "service/service.h"

void
print_banner(int pid)
{
    printf("%s has been spawned, pid: %d, secret: %" PRIu64 "\n", service_name,
           pid, secret);
}

void
print_receive_command(const char *name, const char *text)
{
    printf("%s has received %s\n", name, text);
}

void
print_spawn(const char *parent_name, const char *child_name)
{
    printf("%s has spawned a new service %s\n", parent_name, child_name);
}

void
print_not_exist(const char *name)
{
    printf("%s doesn't exist\n", name);
}

void
print_kill(const char *name, int count)
{
    printf("%s and %d child services are killed\n", name, count);
}

void
print_acquire_secret(const char *name, const char *peer, uint64_t new_secret)
{
    printf("%s has acquired a new secret from %s, value: %" PRIu64 "\n", name,
           peer, new_secret);
}

void
print_exchange(const char *first_name, const char *second_name)
{
    printf("%s and %s have exchanged their secrets\n", first_name, second_name);
}
