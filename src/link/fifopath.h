// The paths of an exchange's FIFO files, in the working directory: the
// sender's name, then the receiver's. Each carries one secret of 8 bytes.
// The name rules (service/grammar.cpp) and the FIFO code
// (commands/fifo.cpp) both build them here.
#ifndef LINK_FIFOPATH_H
#define LINK_FIFOPATH_H

#define FIFO_NAME_FORMAT "%s_to_%s.fifo"
enum { FIFO_PATH_SIZE = 64 };

// The path of the FIFO that carries sender's secret to receiver; a path
// that would not fit ends the service ("fifo name too long").
void fifoname(char path[FIFO_PATH_SIZE], const char *sender,
              const char *receiver);

#endif
