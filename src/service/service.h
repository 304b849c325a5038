// The process-wide state of a service, and its start-up.
#ifndef SERVICE_SERVICE_H
#define SERVICE_SERVICE_H

#include <cstddef>
#include <cstdint>

// A name has 1 to 15 bytes; the field keeps room for the terminator.
enum { SERVICE_NAME_SIZE = 16, MAX_TOKENS = 3, BUF_SIZE = 128 };

extern char service_name[SERVICE_NAME_SIZE];
extern uint64_t secret;
extern char *inputbuf;
extern size_t inputbufSize;
extern char *input_argv[MAX_TOKENS];
extern char buf[BUF_SIZE];

// service.cpp. start_service returns false when the service is not to
// run its command loop (the usage text, status 0).
bool start_service(int argc, char **argv);
bool is_manager(void);
void release_input_buffer(void);

#endif
