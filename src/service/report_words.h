/* The fixed words of each report line, between the names and numbers
 * that fill them, and of the Manager's word on a called-off exchange.
 * report.cpp writes them; the benchmark and its baseline (in C) wait for
 * them, so none of them can drift from the program; the docs test finds
 * each in the README and the manual. */
#ifndef SERVICE_REPORT_WORDS_H
#define SERVICE_REPORT_WORDS_H

/* NAME has been spawned, pid: PID, secret: SECRET */
#define BANNER_WORDS " has been spawned, pid: "
#define BANNER_SECRET_WORDS ", secret: "
/* NAME has received COMMAND */
#define RECEIVED_WORDS " has received "
/* PARENT has spawned a new service NEW */
#define SPAWNED_WORDS " has spawned a new service "
/* NAME doesn't exist */
#define NOT_EXIST_WORDS " doesn't exist"
/* NAME and N child services are killed */
#define KILLED_AND_WORDS " and "
#define KILLED_WORDS " child services are killed"
/* NAME has acquired a new secret from PEER, value: SECRET */
#define ACQUIRED_WORDS " has acquired a new secret from "
#define ACQUIRED_VALUE_WORDS ", value: "
/* FIRST and SECOND have exchanged their secrets */
#define EXCHANGED_AND_WORDS " and "
#define EXCHANGED_WORDS " have exchanged their secrets"
/* FIRST or SECOND does not exist, with no newline */
#define MISSING_OR_WORDS " or "
#define MISSING_WORDS " does not exist"

#endif
