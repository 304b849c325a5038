// The program's entry: a service's start-up, then its command loop, which
// calls the commands. Only main.cpp reaches it.
#ifndef SERVICE_LOOP_H
#define SERVICE_LOOP_H

int service_main(int argc, char **argv);

#endif
