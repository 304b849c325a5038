/*
 * Passes the arguments straight to service_main, whose return value becomes the exit status.
 */
#include "service/loop.h"

int
main(int argc, char **argv)
{
    return service_main(argc, argv);
}
