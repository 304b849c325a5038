// The command reader: one line of standard input at the Manager, one link
// message from the parent at any other service, and its words.
#ifndef SERVICE_READER_H
#define SERVICE_READER_H

#include "service/service.h"

int readInput(int source);
int split_command(char *text, char *tokens[MAX_TOKENS]);

#endif
