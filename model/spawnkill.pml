/*
 * Spawn, kill and killall in a tree of services, and the kernel objects
 * they rely on, for the model checker spin. README.md beside this file
 * maps each step to the function in src/ that does it and states the
 * properties. One tree and command sequence is chosen with -DCONFIG_...
 * (spawnkill_trees.pml), the number of services that may end at any step
 * with -DDEATHS=K, and a mechanism can be taken out with one of the
 * -DWITHOUT_... switches, to show that the property it guards then fails.
 */

#include "spawnkill_trees.pml"

/* How a new process runs, as spawn_child makes it (stage[p]): */
#define NOT_MADE 0   /* not yet cloned */
#define IN_CREATOR 1 /* cloned: runs in its creator's descriptor table */
#define OWN_TABLE 2  /* close_range has given it a table of its own */
#define PROGRAM 3    /* runs the program: its creator goes on */

/* The hooks into process.pml: a new process that still runs in its
 * creator's table has no pipe ends of its own, and the table's release
 * waits until it has left; the creator holds the far ends of a new
 * child's link until it closes them. */
#define OWN_LINKS(p) (stage[p] != IN_CREATOR)
#define LINKS_RELEASABLE(p) (sharer[p] == NONE)
#define UP_HELD_ELSEWHERE(c) creator_holds[c]
#define END_PROCESS_MORE(p) end_process_more(p)
#define FORGET_MORE() skip
#define MORE_RELEASES(pp)
#define RELEASE_MORE(p, item) skip
#include "process.pml"

#define LETTER(n) ((n) == NAME_MANAGER -> 'M' : ((n) == NAME_A -> 'A' : \
                   ((n) == NAME_B -> 'B' : ((n) == NAME_C -> 'C' : \
                   ((n) == NAME_D -> 'D' : 'X')))))
#define WHO(p) LETTER(NAME(p)), p

/* Link messages, one byte each here: the command's words are those of
 * the command under way (cmd). */
#define SPAWN_MESSAGE 1
#define KILL_MESSAGE 2
#define KILLALL_MESSAGE 3
#define ORDER_EXIT 4
/* Replies: a spawn status, the ready byte, and a kill status (its kind
 * and its count in one byte, as the two bytes come in one read). The
 * count wraps modulo COUNT_MOD, as the code's byte does modulo 256, so
 * that the wrap is reached in small trees. */
#define SPAWN_DONE 16
#define SPAWN_NOT_FOUND 17
#define READY 18
#define COUNT_MOD 4
#define KILL_SELF_DONE 1
#define KILL_FOUND_BELOW 2
#define KILL_NOT_FOUND 3
#define KILL_STATUS(kind, count) ((kind) * COUNT_MOD + (count))
#define KIND(status) ((status) / COUNT_MOD)
#define COUNT(status) ((status) % COUNT_MOD)

/* The tree ends with the last command: the end of the input, or a kill
 * of the Manager. */
#define TREE_ENDS (CMD_KIND(NCMDS - 1) == END_OF_INPUT || \
                   (CMD_KIND(NCMDS - 1) == KILL_CMD && \
                    CMD_NAME(NCMDS - 1) == NAME_MANAGER))

/* ---- the tree ---- */
byte stage[N];
bool listed[N];        /* in its parent's child list (the Manager always) */
byte sharer[N];        /* the new process that runs in p's table, or NONE */
bool creator_holds[N]; /* the creator's copies of c's far link ends */
byte ancestors[N];     /* a bit for each ancestor: constant, set by init */
#define IS_DESCENDANT(d, a) ((ancestors[d] & (1 << (a))) != 0)
/* q ends before p in the post-order of a kill: q is below p, or it comes
 * earlier in search order and is not above p */
#define ENDS_BEFORE(q, p) (IS_DESCENDANT(q, p) || \
                           ((q) < (p) && !IS_DESCENDANT(p, q)))
#define FULLY_ENDED(p) (!alive[p] && pending[p] == 0)

/* ---- the commands and what the services did ---- */
byte cmd; /* the command under way, in the Manager's sequence */
#define NO_OUTCOME 0
#define SPAWNED 1
#define DOES_NOT_EXIST 2
#define KILLED 3
byte outcome[NCMDS];
bool busy[N];       /* between a command's message (or clone) and its reply */
bool heard[N];      /* the has-received lines of the command under way */
bool should_hear[N];
byte last_heard;
byte ended_orderly[N]; /* 1 + the command whose kill ended p, or 0 */
bool ended_midway;     /* a service ended while busy */

/* ---- properties; a failed one is named by the checker ---- */
bool spawn_lands_under_the_first_of_its_name = true;
bool reported_outcome_is_the_trees = true;
bool each_command_has_one_outcome = true;
bool kill_is_told_once_its_subtree_has_ended = true;
bool has_received_lines_follow_the_search = true;
bool service_ends_after_its_descendants = true;
bool siblings_end_in_creation_order = true;
bool status_zero_only_after_an_orderly_kill = true;
bool no_service_outlives_its_manager = true;
bool failure_reaches_the_manager = true;
bool without_deaths_the_outcome_is_right = true;

/* temporaries of the atomic helpers */
byte r;

/* The closes at p's end: a new process that ran in its creator's table
 * leaves it, and its creator goes on; a service that ends while a
 * command waits for it is noted. */
inline end_process_more(p)
{
    if
    :: stage[p] == IN_CREATOR -> sharer[PARENT(p)] = NONE
    :: else -> skip
    fi;
    if
    :: busy[p] -> ended_midway = true
    :: else -> skip
    fi
}

#include "ends.pml"

/* ---- what the Manager reports, checked as it says it ---- */

inline report(kind, count)
{
    atomic {
        each_command_has_one_outcome = outcome[cmd] == NO_OUTCOME;
        assert(each_command_has_one_outcome);
        outcome[cmd] = kind;
        reported_outcome_is_the_trees =
            (EXPECT_TARGET(cmd) == NONE -> kind == DOES_NOT_EXIST :
             (CMD_KIND(cmd) == SPAWN_CMD -> kind == SPAWNED :
              kind == KILLED && count == EXPECT_COUNT(cmd) % COUNT_MOD));
        assert(reported_outcome_is_the_trees);
        /* a kill is told once the whole subtree has ended */
        r = 0;
        do
        :: r < N ->
            kill_is_told_once_its_subtree_has_ended =
                kill_is_told_once_its_subtree_has_ended &&
                (kind != KILLED || stage[r] == NOT_MADE || FULLY_ENDED(r) ||
                 (r != EXPECT_TARGET(cmd) &&
                  !IS_DESCENDANT(r, EXPECT_TARGET(cmd))) ||
                 r == 0 /* the Manager's own kill: it tells, then ends */);
            r++
        :: else -> break
        od;
        assert(kill_is_told_once_its_subtree_has_ended);
        /* without deaths, the services up to the target in search order
         * heard it, and no other */
        r = 0;
        do
        :: r < N ->
            has_received_lines_follow_the_search =
                has_received_lines_follow_the_search &&
                (deaths > 0 || heard[r] == should_hear[r]);
            heard[r] = false;
            r++
        :: else -> break
        od;
        assert(has_received_lines_follow_the_search);
        if
        :: kind == SPAWNED -> printf("M0 says spawned\n")
        :: kind == KILLED -> printf("M0 says killed, %d\n", count)
        :: kind == DOES_NOT_EXIST -> printf("M0 says it doesn't exist\n")
        fi
    }
}

/* The has-received line: in search order, and never past the target. */
inline say_received()
{
    atomic {
        heard[me] = true;
        has_received_lines_follow_the_search =
            (last_heard == NONE || me > last_heard) &&
            (EXPECT_TARGET(cmd) == NONE || me <= EXPECT_TARGET(cmd));
        assert(has_received_lines_follow_the_search);
        last_heard = me
    }
}

/* The Manager reads the next command line; who must hear it follows from
 * the tree as it stands. */
inline read_command()
{
    atomic {
        if
        /* "error reading input from stdin: Success" */
        :: CMD_KIND(cmd) == END_OF_INPUT -> goto fail
        :: CMD_KIND(cmd) == SPAWN_CMD -> word = SPAWN_MESSAGE
        :: CMD_KIND(cmd) == KILL_CMD -> word = KILL_MESSAGE
        fi;
        busy[me] = true;
        r = 0;
        do
        :: r < N ->
            should_hear[r] = listed[r] && (EXPECT_TARGET(cmd) == NONE ||
                                           r <= EXPECT_TARGET(cmd));
            r++
        :: else -> break
        od;
        last_heard = NONE
    }
}

/* ---- the steps of the commands ---- */

/* let_child_suicide: the exit order, the wait for the child's end, and
 * the close of its link, which no other process sees any more. */
inline let_child_suicide(c)
{
    atomic {
        printf("%c%d orders %c%d to exit\n", WHO(me), WHO(c));
        send_down(c, ORDER_EXIT)
    };
#ifndef WITHOUT_WAIT_FOR_CHILD_END
    /* waitpid returns once the child's end is complete, after all of its
     * releases; with SIGCHLD ignored, as a starter may leave it, the
     * kernel reaps the child itself and waitpid fails ("waitpid error") */
    atomic {
        FULLY_ENDED(c) ->
#ifdef WITHOUT_SIGNAL_RESET
        printf("%c%d finds %c%d reaped by the kernel\n", WHO(me), WHO(c));
        goto fail
#else
        printf("%c%d reaps %c%d\n", WHO(me), WHO(c))
#endif
    };
#endif
}

/* spawn_child: the clone, the wait while the new process runs in this
 * table, the close of the far ends, the ready byte, the record. The
 * pipes and the copies of 3 and 4 come first and touch nothing that
 * another process sees. */
inline spawn_child(c)
{
    atomic {
        spawn_lands_under_the_first_of_its_name =
            c != NONE && PARENT(c) == me && stage[c] == NOT_MADE;
        assert(spawn_lands_under_the_first_of_its_name);
        printf("%c%d makes %c%d\n", WHO(me), WHO(c));
        alive[c] = true;
        busy[c] = true;
        stage[c] = IN_CREATOR;
        sharer[me] = c;
        creator_holds[c] = true
    };
    /* CLONE_VFORK: until the new process runs the program or ends */
    atomic { stage[c] == PROGRAM || !alive[c] -> skip };
#ifndef WITHOUT_CLOSE_OF_FAR_ENDS
    /* restore_link, then the close of the new link's far ends */
    creator_holds[c] = false;
#endif
    /* wait_ready_byte ("read error" at end of file), append_child */
    receive_up(c, status);
    atomic {
        if
        :: status == READY -> listed[c] = true; status = 0
        :: else -> goto fail
        fi
    }
}

/* A new process, from its clone to its command loop (from where the
 * clone has made it: stage IN_CREATOR). */
inline start_new_process()
{
    /* lend_link_descriptors touches only the table it shares with a
     * creator that waits; take_own_descriptors: */
    atomic { stage[me] = OWN_TABLE; sharer[PARENT(me)] = NONE };
    /* execl */
    stage[me] = PROGRAM;
    /* start_service: the banner and the reset of signals are its own;
     * then send_ready_byte */
    atomic { send_up(READY); busy[me] = false }
}

/* The reply of a service other than the Manager, which ends its part in
 * the command. */
inline reply(value)
{
    atomic { send_up(value); busy[me] = false }
}

inline spawn()
{
    if
    :: NAME(me) == CMD_NAME(cmd) ->
        spawn_child(CMD_NEW(cmd));
        found = true
    :: else ->
        /* spawn_below: in creation order, until one made it */
        c = 0;
        do
        :: atomic { c < N && !found && !(PARENT(c) == me && listed[c]) ->
                    c++ }
        :: c < N && !found && PARENT(c) == me && listed[c] ->
            atomic {
                printf("%c%d asks %c%d: spawn\n", WHO(me), WHO(c));
                send_down(c, SPAWN_MESSAGE)
            };
            receive_up(c, status);
            atomic { found = status == SPAWN_DONE; status = 0; c++ }
        :: c >= N || found -> break
        od
    fi;
    /* report_spawn */
    if
    :: PARENT(me) == NONE && found -> report(SPAWNED, 0)
    :: PARENT(me) == NONE && !found -> report(DOES_NOT_EXIST, 0)
    :: PARENT(me) != NONE -> reply((found -> SPAWN_DONE : SPAWN_NOT_FOUND))
    fi
}

/* terminate: take_down_children, then the report or the status and the
 * wait for the exit order; it ends the service. */
inline terminate()
{
    count = 0;
    c = 0;
    do
    :: atomic { c < N && !(PARENT(c) == me && listed[c]) -> c++ }
    :: c < N && PARENT(c) == me && listed[c] ->
        atomic {
            printf("%c%d asks %c%d: killall\n", WHO(me), WHO(c));
            send_down(c, KILLALL_MESSAGE)
        };
        receive_up(c, status);
        atomic {
            if
            :: KIND(status) == KILL_SELF_DONE ->
                count = (count + COUNT(status) + 1) % COUNT_MOD; status = 0
            :: else -> goto fail /* kill status invalid */
            fi
        };
        let_child_suicide(c);
        c++
    :: c >= N -> break
    od;
    /* childlist = nullptr */
    atomic {
        c = 0;
        do
        :: c < N -> listed[c] = listed[c] && PARENT(c) != me; c++
        :: else -> break
        od;
        c = 0
    };
    if
    :: PARENT(me) == NONE ->
        report(KILLED, count);
        goto orderly_end
    :: else ->
        reply(KILL_STATUS(KILL_SELF_DONE, count));
        atomic {
            if
            :: down[me]?word
            :: empty(down[me]) && DOWN_ENDED(me) -> goto fail
            fi;
            if
            :: word != ORDER_EXIT -> goto fail /* kill status invalid */
            :: else -> skip
            fi;
            /* exit(0), after the close of its link */
            r = 0;
            do
            :: r < N ->
                service_ends_after_its_descendants =
                    service_ends_after_its_descendants &&
                    (!IS_DESCENDANT(r, me) || stage[r] == NOT_MADE ||
                     FULLY_ENDED(r));
                siblings_end_in_creation_order =
                    siblings_end_in_creation_order &&
                    (ended_orderly[r] != cmd + 1 || ENDS_BEFORE(r, me));
                r++
            :: else -> break
            od;
            assert(service_ends_after_its_descendants);
            assert(siblings_end_in_creation_order);
            ended_orderly[me] = cmd + 1;
            goto orderly_end
        }
    fi
}

/* find_kill and kill_below */
inline find_kill()
{
    if
    :: NAME(me) == CMD_NAME(cmd) -> goto terminating
    :: else ->
        c = 0;
        do
        :: atomic { c < N && !found && !(PARENT(c) == me && listed[c]) ->
                    c++ }
        :: c < N && !found && PARENT(c) == me && listed[c] ->
            atomic {
                printf("%c%d asks %c%d: kill\n", WHO(me), WHO(c));
                send_down(c, KILL_MESSAGE)
            };
            receive_up(c, status);
            if
            :: atomic { KIND(status) == KILL_FOUND_BELOW ->
                        count = COUNT(status); found = true; status = 0 }
            :: atomic { KIND(status) == KILL_SELF_DONE ->
#ifndef WITHOUT_UNLINK_BEFORE_LET_GO
                        listed[c] = false;
#endif
                        count = COUNT(status); found = true; status = 0 };
               let_child_suicide(c)
            :: atomic { KIND(status) == KILL_NOT_FOUND -> c++; status = 0 }
            :: atomic { KIND(status) != KILL_FOUND_BELOW &&
                        KIND(status) != KILL_SELF_DONE &&
                        KIND(status) != KILL_NOT_FOUND -> goto fail }
            fi
        :: c >= N || found -> break
        od;
        if
        :: PARENT(me) == NONE && found -> report(KILLED, count)
        :: PARENT(me) == NONE && !found -> report(DOES_NOT_EXIST, 0)
        :: PARENT(me) != NONE && found ->
            reply(KILL_STATUS(KILL_FOUND_BELOW, count))
        :: PARENT(me) != NONE && !found ->
            reply(KILL_STATUS(KILL_NOT_FOUND, 0))
        fi
    fi
}

/* ---- one service ---- */

/* What a service has computed means nothing once its command is over or
 * it has ended: states that differ only in it are one. */
#define forget_locals() \
    atomic { word = 0; status = 0; count = 0; c = 0; found = false; \
             by_signal = false }

/* The services run after the three active processes and init: pid 4 is
 * service 0 (init asserts it). A provided clause cannot name a parameter. */
#define FIRST_SERVICE_PID 4
proctype Service(byte me)
    provided (unescaped == 0 || !alive[_pid - FIRST_SERVICE_PID])
{
    byte word, status, count, c;
    bool found, by_signal;

    {
        if
        :: AT_START(me) -> skip
        :: else ->
end_never_made:
            stage[me] == IN_CREATOR;
            start_new_process()
        fi;
        /* the command loop: one command line at the Manager, one link
         * message at any other service */
        do
        :: true ->
            if
            :: PARENT(me) == NONE && cmd >= NCMDS ->
end_waiting_for_the_next_command:
                false
            :: PARENT(me) == NONE && cmd < NCMDS -> read_command()
            :: PARENT(me) != NONE ->
end_idle:
                atomic {
                    if
                    :: down[me]?word -> busy[me] = true
                    /* "error reading from pipe" */
                    :: empty(down[me]) && DOWN_ENDED(me) -> goto fail
                    fi
                }
            fi;
            if
            :: word == KILLALL_MESSAGE -> goto terminating
            :: word == SPAWN_MESSAGE -> say_received(); spawn()
            :: word == KILL_MESSAGE -> say_received(); find_kill()
            :: else -> goto fail /* invalid command */
            fi;
            atomic {
                busy[me] = false;
                if
                :: PARENT(me) == NONE -> cmd++
                :: else -> skip
                fi;
                forget_locals()
            }
        od;
terminating:
        terminate();
fail:
        /* The service ends: a failed call or end of file through exit,
         * SIGPIPE at once. */
        atomic {
            printf("%c%d ends with status 1\n", WHO(me));
            die(me);
            forget_locals();
            unescaped--
        };
        goto gone;
orderly_end:
        /* exit(0): at the Manager, only once its own kill is told and
         * every other service has ended */
        atomic {
            if
            :: PARENT(me) == NONE ->
                status_zero_only_after_an_orderly_kill =
                    CMD_KIND(cmd) == KILL_CMD &&
                    CMD_NAME(cmd) == NAME_MANAGER && outcome[cmd] == KILLED;
                r = 1;
                do
                :: r < N ->
                    status_zero_only_after_an_orderly_kill =
                        status_zero_only_after_an_orderly_kill &&
                        (stage[r] == NOT_MADE || FULLY_ENDED(r));
                    r++
                :: else -> break
                od;
                assert(status_zero_only_after_an_orderly_kill);
                busy[me] = false
            :: else -> skip
            fi;
            printf("%c%d ends with status 0\n", WHO(me));
            die(me);
            forget_locals();
            unescaped--
        };
gone:
        skip
    } unless {
        atomic { !alive[me] && !in_die && stage[me] != NOT_MADE ->
                 forget_locals(); unescaped-- }
    }
}

/* Once nothing can move: no service outlives its Manager; a service that
 * ended while a command waited for it has ended the Manager too; and
 * where nobody was killed, every command has its outcome, each service
 * of the tree is alive and each one a kill took has ended. */
active proctype Outcome()
{
    byte p;
    timeout ->
    atomic {
        p = 0;
        do
        :: p < N ->
            if
            :: alive[p] && !alive[0] -> no_service_outlives_its_manager = false
            :: else -> skip
            fi;
            if
            :: deaths == 0 && stage[p] != NOT_MADE &&
               alive[p] != (listed[p] && !TREE_ENDS) ->
                without_deaths_the_outcome_is_right = false
            :: else -> skip
            fi;
            p++
        :: else -> break
        od;
        p = 0;
        do
        :: p < NCMDS ->
            if
            :: deaths == 0 && CMD_KIND(p) != END_OF_INPUT &&
               outcome[p] == NO_OUTCOME ->
                without_deaths_the_outcome_is_right = false
            :: else -> skip
            fi;
            p++
        :: else -> break
        od;
        failure_reaches_the_manager = !ended_midway || !alive[0];
        assert(no_service_outlives_its_manager);
        assert(failure_reaches_the_manager);
        assert(without_deaths_the_outcome_is_right)
    }
}

init
{
    byte p, a;
    atomic {
        p = 0;
        do
        :: p < N ->
            alive[p] = AT_START(p);
            listed[p] = AT_START(p);
            stage[p] = (AT_START(p) -> PROGRAM : NOT_MADE);
            sharer[p] = NONE;
            a = PARENT(p);
            do
            :: a != NONE -> ancestors[p] = ancestors[p] | (1 << a); a = PARENT(a)
            :: else -> break
            od;
            p++
        :: else -> break
        od;
        last_heard = NONE;
        p = 0;
        do
        :: p < N -> q = run Service(p); assert(q == FIRST_SERVICE_PID + p); p++
        :: else -> break
        od;
        q = 0;
        a = 0
    }
}
