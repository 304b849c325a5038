/*
 * The exchange protocol of a tree of services, and the kernel objects it
 * relies on, for the model checker spin. README.md beside this file maps
 * each step to the function in src/ that does it and states the
 * properties. One tree configuration is chosen with -DCONFIG_..., the
 * number of services that may end at any step with -DDEATHS=K, and a
 * mechanism can be taken out with one of the -DWITHOUT_... switches, to
 * show that the property it guards then fails.
 */

#include "trees.pml"

#ifndef DEATHS
#define DEATHS 0
#endif

#define NONE 255
#define CALLED_OFF 99 /* no genuine secret has this value */
#define MAXINO 4      /* FIFO inodes alive at once */
#define NPATHS (NNAMES * NNAMES)
#define PATH(sender, receiver) ((sender) * NNAMES + (receiver))

/* link words and replies */
#define EXCHANGE_WORD 0
#define EXCHANGE_FOUNDONE_WORD 1
#define FIFO_FINISHED 0

/* party roles and ways of taking part */
#define NO_PARTY 0
#define FIRST_PARTY 1
#define SECOND_PARTY 2
#define NOT_A_PARTY 0
#define CALLS_OFF 1
#define MEETS_AT_OPENS 2
#define WATCHES_LINKS 3

/* ---- the tree ---- */
/* PARENT(p) (NONE for a Manager), NAME(p), TREE(p), FIRST_NAME(t) and
 * SECOND_NAME(t) are constants of trees.pml. */
byte first_party[TREES], second_party[TREES]; /* expected, or NONE */
byte initial[N], secret[N];

/* ---- processes: alive, the parent-death signal, what they hold ---- */
bool alive[N];
bool pdeath[N];      /* PR_SET_PDEATHSIG armed */
byte claim_ino[N];   /* the claim: O_RDWR, and its record lock while held */
byte held_ino[N];    /* send_secret_holding: O_RDWR */
byte wr_ino[N];      /* send_secret: O_WRONLY */
byte opening_ino[N]; /* blocked in a FIFO open */
byte calloff_ino0[N], calloff_ino1[N]; /* the Manager's call-off FIFOs */
byte deaths;

/* ---- pipe links: messages down, replies up (two may wait) ---- */
chan down[N] = [1] of { byte };
chan up[N] = [2] of { byte };

/* ---- FIFO files: paths of the working directory, and their inodes ---- */
byte path_ino[NPATHS];
bool linked[MAXINO];
byte readers[MAXINO], writers[MAXINO], opening[MAXINO];
byte lock_owner[MAXINO]; /* the record lock on the claim */
chan data[MAXINO] = [3] of { byte };

/* ---- the tree's exchange lock on the shared open file ---- */
byte tree_lock = NONE; /* the tree that holds it */

/* ---- properties; a failed one is named by the checker ---- */
bool party_gets_its_peers_secret = true;
bool secret_read_comes_from_own_tree = true;
bool exchange_swaps_exactly_the_two_secrets = true;
bool called_off_exchange_changes_no_secret = true;
bool no_service_outlives_its_manager = true;

/* temporaries of the atomic helpers below */
byte q, r, ino_free;
bool changed;
bool in_die; /* a process that ends stops only once die is done */

/* One descriptor less; a FIFO drops its data with its last descriptor. */
inline drop_reader_writer(ino, is_reader, is_writer)
{
    if
    :: is_reader -> readers[ino]--
    :: else -> skip
    fi;
    if
    :: is_writer -> writers[ino]--
    :: else -> skip
    fi;
    if
    :: readers[ino] == 0 && writers[ino] == 0 ->
        do
        :: nempty(data[ino]) -> data[ino]?_
        :: empty(data[ino]) -> break
        od
    :: else -> skip
    fi
}

/* Everything the kernel does when process p ends (inside atomic). */
inline end_process(p)
{
    alive[p] = false;
    pdeath[p] = false;
    if
    :: claim_ino[p] != NONE ->
        if
        :: lock_owner[claim_ino[p]] == p -> lock_owner[claim_ino[p]] = NONE
        :: else -> skip
        fi;
        drop_reader_writer(claim_ino[p], true, true);
        claim_ino[p] = NONE
    :: else -> skip
    fi;
    if
    :: held_ino[p] != NONE ->
        drop_reader_writer(held_ino[p], true, true); held_ino[p] = NONE
    :: else -> skip
    fi;
    if
    :: wr_ino[p] != NONE ->
        drop_reader_writer(wr_ino[p], false, true); wr_ino[p] = NONE
    :: else -> skip
    fi;
    if
    :: opening_ino[p] != NONE ->
        opening[opening_ino[p]]--; opening_ino[p] = NONE
    :: else -> skip
    fi;
    if
    :: calloff_ino0[p] != NONE ->
        drop_reader_writer(calloff_ino0[p], true, true); calloff_ino0[p] = NONE
    :: else -> skip
    fi;
    if
    :: calloff_ino1[p] != NONE ->
        drop_reader_writer(calloff_ino1[p], true, true); calloff_ino1[p] = NONE
    :: else -> skip
    fi;
    /* The lock belongs to the open file that every service of the tree
     * holds: it goes with the last of them (or, without that mechanism,
     * with the Manager, as a lock on the Manager's own descriptor). */
    if
    :: tree_lock == TREE(p) ->
#ifdef WITHOUT_LOCK_HELD_BY_WHOLE_TREE
        if
        :: PARENT(p) == NONE -> tree_lock = NONE
        :: else -> skip
        fi
#else
        changed = false;
        r = 0;
        do
        :: r < N ->
            if
            :: TREE(r) == TREE(p) && alive[r] -> changed = true
            :: else -> skip
            fi;
            r++
        :: else -> break
        od;
        if
        :: !changed -> tree_lock = NONE
        :: else -> skip
        fi
#endif
    :: else -> skip
    fi
}

/* Ends p, then every process whose parent-death signal that fires. */
inline die(p)
{
    atomic {
        in_die = true;
        end_process(p);
        do
        :: changed = false;
           q = 0;
           do
           :: q < N ->
               if
               :: alive[q] && pdeath[q] && PARENT(q) != NONE &&
                  !alive[PARENT(q)] -> end_process(q); changed = true
               :: else -> skip
               fi;
               q++
           :: else -> break
           od;
           if
           :: !changed -> break
           :: else -> skip
           fi
        od;
        in_die = false
    }
}

/* ---- links ---- */

/* A write to a link whose reader has ended raises SIGPIPE. */
inline send_down(c, word)
{
    atomic {
        if
        :: alive[c] -> down[c]!word
        :: else -> goto fail
        fi
    }
}

inline send_up(value)
{
    atomic {
        if
        :: alive[PARENT(me)] -> up[me]!value
        :: else -> goto fail
        fi
    }
}

/* A read of exactly one reply; end of file when the child has ended. */
inline receive_up(c, value)
{
    atomic {
        if
        :: up[c]?value
        :: empty(up[c]) && !alive[c] -> goto fail
        fi
    }
}

/* wait_watching: until wanted holds, watching the parent link (every
 * service but the Manager) and the link of watched. */
#ifdef WITHOUT_PARENT_WATCH
#define PARENT_GONE false
#define PARENT_THERE true
#else
#define PARENT_GONE (PARENT(me) != NONE && empty(down[me]) && \
                     !alive[PARENT(me)])
#define PARENT_THERE (PARENT(me) == NONE || nempty(down[me]) || \
                      alive[PARENT(me)])
#endif
#define WATCHED_CHILD_SAYS(c) ((c) != NONE && (nempty(up[c]) || !alive[c]))

#define WAIT_WATCHING(wanted, watched) \
    if \
    :: (wanted) -> skip \
    :: PARENT_GONE -> goto fail \
    :: WATCHED_CHILD_SAYS(watched) -> goto fail \
    fi

/* ---- FIFO files ---- */

inline make_fifo(path)
{
    atomic {
        if
        :: path_ino[path] == NONE ->
            ino_free = 0;
            do
            :: ino_free < MAXINO && (linked[ino_free] ||
               readers[ino_free] + writers[ino_free] + opening[ino_free] > 0)
               -> ino_free++
            :: else -> break
            od;
            assert(ino_free < MAXINO);
            linked[ino_free] = true;
            path_ino[path] = ino_free
        :: else -> skip /* EEXIST: a FIFO of our own, used as it is */
        fi
    }
}

inline remove_fifo(path)
{
    atomic {
        if
        :: path_ino[path] == NONE -> goto fail /* unlink fifo error */
        :: else -> linked[path_ino[path]] = false; path_ino[path] = NONE
        fi
    }
}

/* open O_RDWR | O_NONBLOCK never blocks. */
inline open_rdwr(path, ino)
{
    atomic {
        ino = path_ino[path];
        if
        :: ino == NONE -> goto fail /* open fifo error */
        :: else -> readers[ino]++; writers[ino]++
        fi
    }
}

/* claim_fifo: make, open, then a non-blocking record lock. */
inline claim_fifo(path, got)
{
    make_fifo(path);
    open_rdwr(path, claim_ino[me]);
    atomic {
        if
        :: lock_owner[claim_ino[me]] == NONE ->
            lock_owner[claim_ino[me]] = me; got = true
#ifdef WITHOUT_CLAIM
        :: else -> got = true
#else
        :: else ->
            drop_reader_writer(claim_ino[me], true, true);
            claim_ino[me] = NONE;
            got = false
#endif
        fi
    }
}

inline drop_claim(path)
{
    atomic {
        if
        :: lock_owner[claim_ino[me]] == me -> lock_owner[claim_ino[me]] = NONE
        :: else -> skip
        fi;
        drop_reader_writer(claim_ino[me], true, true);
        claim_ino[me] = NONE
    };
    remove_fifo(path)
}

/* send_secret: open O_WRONLY, which blocks until a reader is there. */
inline send_secret(path)
{
    atomic {
        opening_ino[me] = path_ino[path];
        if
        :: opening_ino[me] == NONE -> goto fail /* open fifo error */
        :: else -> opening[opening_ino[me]]++
        fi
    };
    atomic {
        readers[opening_ino[me]] > 0 ->
        opening[opening_ino[me]]--;
        wr_ino[me] = opening_ino[me];
        opening_ino[me] = NONE;
        writers[wr_ino[me]]++
    };
    atomic {
        assert(nfull(data[wr_ino[me]]));
        data[wr_ino[me]]!secret[me]
    };
    atomic {
        drop_reader_writer(wr_ino[me], false, true);
        wr_ino[me] = NONE
    }
}

inline send_secret_holding(path)
{
    open_rdwr(path, held_ino[me]);
    atomic {
        assert(nfull(data[held_ino[me]]));
        data[held_ino[me]]!secret[me]
    }
}

/* ---- what a counterexample tells (printed when spin replays it) ---- */

#define LETTER(n) ((n) == NAME_MANAGER -> 'M' : ((n) == NAME_A -> 'A' : \
                   ((n) == NAME_B -> 'B' : 'X')))
#define WHO(p) LETTER(NAME(p)), TREE(p)
#define PATH_LETTERS(path) LETTER((path) / NNAMES), LETTER((path) % NNAMES)

/* ---- properties ---- */

#define SECRET_TREE(v) (TREE((v) - 1))

/* wait_peer_secret: poll, then a non-blocking read, which finds nothing
 * if something else took the bytes first, and polls again. */
inline take_from_claim(value, watched)
{
    do
    :: true ->
       WAIT_WATCHING(nempty(data[claim_ino[me]]), watched);
       if
       :: atomic { nempty(data[claim_ino[me]]) -> data[claim_ino[me]]?value };
          break
       :: atomic { empty(data[claim_ino[me]]) -> skip }
       fi
    od
}

inline check_acquired(value)
{
    atomic {
        printf("%c%d acquires the secret of %c%d\n", WHO(me), WHO(value - 1));
        secret_read_comes_from_own_tree =
            value != CALLED_OFF && SECRET_TREE(value) == t;
        assert(secret_read_comes_from_own_tree);
        party_gets_its_peers_secret =
            (me == first_party[t] && value == initial[second_party[t]]) ||
            (me == second_party[t] && value == initial[first_party[t]]);
        assert(party_gets_its_peers_secret)
    }
}

inline check_exchanged()
{
    atomic {
        exchange_swaps_exactly_the_two_secrets =
            first_party[t] != NONE && second_party[t] != NONE;
        r = 0;
        do
        :: r < N ->
            if
            :: TREE(r) != t -> skip
            :: TREE(r) == t && r == first_party[t] ->
                exchange_swaps_exactly_the_two_secrets =
                    exchange_swaps_exactly_the_two_secrets &&
                    secret[r] == initial[second_party[t]]
            :: TREE(r) == t && r == second_party[t] ->
                exchange_swaps_exactly_the_two_secrets =
                    exchange_swaps_exactly_the_two_secrets &&
                    secret[r] == initial[first_party[t]]
            :: else ->
                exchange_swaps_exactly_the_two_secrets =
                    exchange_swaps_exactly_the_two_secrets &&
                    secret[r] == initial[r]
            fi;
            r++
        :: else -> break
        od;
        assert(exchange_swaps_exactly_the_two_secrets)
    }
}

inline check_called_off()
{
    atomic {
        r = 0;
        do
        :: r < N ->
            if
            :: TREE(r) == t && secret[r] != initial[r] ->
                called_off_exchange_changes_no_secret = false
            :: else -> skip
            fi;
            r++
        :: else -> break
        od;
        assert(called_off_exchange_changes_no_secret)
    }
}

/* ---- one service during one exchange ---- */

proctype Service(byte me)
{
    byte t, word, count, role, peer, way, found, known, c;
    byte below0 = NONE, below1 = NONE, nbelow, watched, value;
    byte read_path, write_path, ready;
    bool got, complete;

    t = TREE(me);
    {
        /* The Manager reads the command and takes the tree's lock; a
         * child waits for the message, idle, or ends with its parent. */
        if
        :: PARENT(me) == NONE ->
            word = EXCHANGE_WORD;
#ifndef WITHOUT_TREE_LOCK
            atomic { tree_lock == NONE -> tree_lock = t };
            printf("%c%d locks its tree's exchange lock\n", WHO(me))
#endif
        :: else ->
end_waiting_for_a_command:
            atomic {
                if
                :: down[me]?word
                :: empty(down[me]) && !alive[PARENT(me)] -> goto fail
                fi
            }
        fi;

        /* find_own_role: a matching name claims its receiving FIFO */
        role = NO_PARTY;
        if
        :: NAME(me) == FIRST_NAME(t) -> role = FIRST_PARTY; peer = SECOND_NAME(t)
        :: NAME(me) != FIRST_NAME(t) && NAME(me) == SECOND_NAME(t) ->
            role = SECOND_PARTY; peer = FIRST_NAME(t)
        :: else -> skip
        fi;
        if
        :: role != NO_PARTY ->
            read_path = PATH(peer, NAME(me));
            claim_fifo(read_path, got);
            if
            :: got -> printf("%c%d claims %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(read_path))
            :: else -> printf("%c%d finds the claim taken: %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(read_path))
            fi;
            if
            :: got -> found = 1
            :: else -> role = NO_PARTY
            fi
        :: else -> skip
        fi;

        /* search_children: in creation order until two are known */
        known = found + word;
        c = 0;
        do
        :: atomic { c < N && known < 2 && PARENT(c) != me -> c++ }
        :: c < N && known < 2 && PARENT(c) == me ->
            send_down(c, (known == 1 -> EXCHANGE_FOUNDONE_WORD :
                                        EXCHANGE_WORD));
            receive_up(c, count);
            atomic {
                if
                :: count == 1 || count == 2 ->
                    if
                    :: nbelow == 0 -> below0 = c
                    :: else -> below1 = c
                    fi;
                    nbelow++;
                    found = (count == 2 -> 2 : found + 1);
                    known = found + word
                :: else -> skip
                fi;
                c++
            }
        :: c >= N || known >= 2 -> break
        od;

        /* report_search */
        if
        :: PARENT(me) != NONE -> printf("%c%d replies its found count %d\n", WHO(me), found);
            send_up(found)
        :: else -> skip
        fi;

        /* way_of_taking_part */
        if
        :: found == 0 -> goto done
        :: PARENT(me) == NONE && found < 2 -> way = CALLS_OFF
        :: else ->
            if
            :: role == NO_PARTY -> way = NOT_A_PARTY
            :: role != NO_PARTY && nbelow > 0 -> way = WATCHES_LINKS
            :: role != NO_PARTY && nbelow == 0 -> way = MEETS_AT_OPENS
            fi
        fi;

        if
        :: way == CALLS_OFF ->
            if
            :: role != NO_PARTY -> drop_claim(read_path); goto completion
            :: else -> skip
            fi;
#ifndef WITHOUT_CALL_OFF_MARKER
            /* open_call_off: both FIFOs made, opened, and the marker in */
            make_fifo(PATH(SECOND_NAME(t), FIRST_NAME(t)));
            make_fifo(PATH(FIRST_NAME(t), SECOND_NAME(t)));
            open_rdwr(PATH(SECOND_NAME(t), FIRST_NAME(t)), calloff_ino0[me]);
            if
            :: FIRST_NAME(t) != SECOND_NAME(t) ->
                open_rdwr(PATH(FIRST_NAME(t), SECOND_NAME(t)), calloff_ino1[me])
            :: else -> skip
            fi;
            atomic {
                printf("%c%d calls the exchange off\n", WHO(me));
                data[calloff_ino0[me]]!CALLED_OFF;
                if
                :: calloff_ino1[me] != NONE -> data[calloff_ino1[me]]!CALLED_OFF
                :: else -> skip
                fi
            }
#endif
        :: way == MEETS_AT_OPENS ->
            /* arm_guard: the signal, then a look at descriptor 3 */
#ifndef WITHOUT_PARENT_DEATH_GUARD
            pdeath[me] = true;
            printf("%c%d arms its parent-death signal\n", WHO(me));
#endif
            atomic {
                if
                :: PARENT_GONE -> goto fail
                :: PARENT_THERE -> skip
                fi
            };
            write_path = PATH(NAME(me), peer);
            make_fifo(write_path);
            if
            :: role == FIRST_PARTY ->
                take_from_claim(value, NONE);
                complete = value != CALLED_OFF;
                if
                :: complete ->
                    check_acquired(value);
                    drop_claim(read_path);
                    printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                    send_secret(write_path)
                :: else -> skip
                fi
            :: else ->
                printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                send_secret(write_path);
                take_from_claim(value, NONE);
                complete = value != CALLED_OFF;
                if
                :: complete -> check_acquired(value); drop_claim(read_path)
                :: else -> skip
                fi
            fi;
            if
            :: !complete ->
                drop_claim(read_path);
                if
                :: read_path != write_path -> remove_fifo(write_path)
                :: else -> skip
                fi
            :: else -> secret[me] = value
            fi;
            pdeath[me] = false
        :: way == WATCHES_LINKS ->
            write_path = PATH(NAME(me), peer);
            make_fifo(write_path);
            watched = below0;
            if
            :: role == FIRST_PARTY ->
                take_from_claim(value, watched);
                check_acquired(value);
                drop_claim(read_path);
                printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                send_secret_holding(write_path)
            :: else ->
                printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                send_secret_holding(write_path);
                take_from_claim(value, watched);
                check_acquired(value);
                drop_claim(read_path)
            fi;
            secret[me] = value;
            complete = true
        :: way == NOT_A_PARTY -> complete = true
        fi;

completion:
        /* wait_completion: a fifo-finished byte from each child recorded,
         * as they come, watching the parent link */
        do
        :: below0 == NONE && below1 == NONE -> break
        :: below0 != NONE || below1 != NONE ->
            WAIT_WATCHING((below0 != NONE && (nempty(up[below0]) ||
                                              !alive[below0])) ||
                          (below1 != NONE && (nempty(up[below1]) ||
                                              !alive[below1])), NONE);
            atomic {
                if
                :: below0 != NONE && nempty(up[below0]) -> up[below0]?ready;
                   below0 = NONE
                :: below0 != NONE && empty(up[below0]) && !alive[below0] ->
                   goto fail
                :: below1 != NONE && nempty(up[below1]) -> up[below1]?ready;
                   below1 = NONE
                :: below1 != NONE && empty(up[below1]) && !alive[below1] ->
                   goto fail
                fi
            }
        od;
        if
        :: way == WATCHES_LINKS ->
            atomic {
                drop_reader_writer(held_ino[me], true, true);
                held_ino[me] = NONE
            }
        :: way == CALLS_OFF ->
            atomic {
                if
                :: calloff_ino0[me] != NONE ->
                    drop_reader_writer(calloff_ino0[me], true, true);
                    calloff_ino0[me] = NONE
                :: else -> skip
                fi;
                if
                :: calloff_ino1[me] != NONE ->
                    drop_reader_writer(calloff_ino1[me], true, true);
                    calloff_ino1[me] = NONE
                :: else -> skip
                fi
            }
        :: else -> skip
        fi;

        /* report_completion */
        if
        :: PARENT(me) != NONE -> send_up(FIFO_FINISHED)
        :: PARENT(me) == NONE && way == CALLS_OFF -> check_called_off()
        :: PARENT(me) == NONE && way != CALLS_OFF && complete -> check_exchanged()
        :: else -> skip
        fi;

done:
        if
        :: PARENT(me) == NONE ->
#ifndef WITHOUT_TREE_LOCK
            atomic {
                if
                :: tree_lock == t -> tree_lock = NONE; printf("%c%d unlocks\n", WHO(me))
                :: else -> skip
                fi
            }
#endif
        :: else ->
            /* idle, back in the command loop, until the parent ends */
end_idle:
            atomic { empty(down[me]) && !alive[PARENT(me)] -> goto fail }
        fi;
        goto finished;
fail:
        printf("%c%d ends\n", WHO(me));
        /* The service ends: a failed call, end of file or SIGPIPE. */
        die(me);
finished:
        skip
    } unless { !alive[me] && !in_die }
}

/* Ends up to DEATHS services, each at any step of any of them. */
active proctype Deaths()
{
    byte victim;
end_deaths:
    do
    :: deaths < DEATHS ->
        atomic {
            select(victim : 0 .. N - 1);
            if
            :: alive[victim] ->
                printf("%c%d is killed from outside\n", WHO(victim));
                die(victim); deaths++
            :: else -> skip
            fi
        }
    :: break
    od
}

/* Once nothing can move: a tree whose Manager has ended has ended. */
active proctype Outcome()
{
    byte p;
    timeout ->
    atomic {
        p = 0;
        do
        :: p < N ->
            if
            :: alive[p] && !alive[MANAGER_OF(TREE(p))] ->
                no_service_outlives_its_manager = false
            :: else -> skip
            fi;
            p++
        :: else -> break
        od;
        assert(no_service_outlives_its_manager)
    }
}

init
{
    byte p, t;
    atomic {
        p = 0;
        do
        :: p < N ->
            alive[p] = true;
            claim_ino[p] = NONE; held_ino[p] = NONE; wr_ino[p] = NONE;
            opening_ino[p] = NONE;
            calloff_ino0[p] = NONE; calloff_ino1[p] = NONE;
            initial[p] = p + 1; secret[p] = p + 1;
            p++
        :: else -> break
        od;
        p = 0;
        do
        :: p < NPATHS -> path_ino[p] = NONE; p++
        :: else -> break
        od;
        p = 0;
        do
        :: p < MAXINO -> lock_owner[p] = NONE; p++
        :: else -> break
        od;
        /* The parties the protocol must find: the first service of each
         * name in search order (the indices are in search order). */
        t = 0;
        do
        :: t < TREES ->
            first_party[t] = NONE; second_party[t] = NONE;
            p = 0;
            do
            :: p < N ->
                if
                :: TREE(p) == t && NAME(p) == FIRST_NAME(t) &&
                   first_party[t] == NONE -> first_party[t] = p
                :: TREE(p) == t && NAME(p) == SECOND_NAME(t) &&
                   NAME(p) != FIRST_NAME(t) && second_party[t] == NONE ->
                    second_party[t] = p
                :: else -> skip
                fi;
                p++
            :: else -> break
            od;
            t++
        :: else -> break
        od;
        p = 0;
        do
        :: p < N -> run Service(p); p++
        :: else -> break
        od
    }
}
