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

/* The exchange's hooks into process.pml: a service's pipe ends are its
 * own, and it also holds FIFOs and the tree's lock file. */
#define OWN_LINKS(p) true
#define LINKS_RELEASABLE(p) true
#define UP_HELD_ELSEWHERE(c) false
#define END_PROCESS_MORE(p) end_process_fifos(p)
#define FORGET_MORE() forget_unseen_fifos()
#define MORE_RELEASES(pp) RELEASE(pp, R_FIFOS) RELEASE(pp, R_TREE_LOCK)
#define RELEASE_MORE(p, item) release_more(p, item)
#include "process.pml"

#define CALLED_OFF 99 /* no genuine secret has this value */
#define LEFT_BEHIND 98 /* the secret in a FIFO that another tree left */
/* FIFO inodes alive at once: each tree makes its own from a range of
 * its own, so that which number a tree's new FIFO gets never depends on
 * another tree; F5's leftover has one beyond them. */
#define INO_PER_TREE 4
#define FIRST_INO(tr) ((tr) * INO_PER_TREE)
#define LEFTOVER_INO (TREES * INO_PER_TREE)
#define MAXINO (TREES * INO_PER_TREE + 1)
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

/* ---- what a process holds besides its links ---- */
#define R_FIFOS 1     /* the FIFOs it held open: their ends, their data */
#define R_TREE_LOCK 4 /* the flock, when it held the lock file last */
/* Every service of a tree holds the lock file until its end closes it:
 * whether one of tree tr still does. */
#define HOLDS_LOCK_FILE(pp, tr) ((pp) < N && TREE(pp) == (tr) && alive[pp])
#define TREE_HOLDS_LOCK_FILE(tr) \
    (HOLDS_LOCK_FILE(0, tr) || HOLDS_LOCK_FILE(1, tr) || \
     HOLDS_LOCK_FILE(2, tr) || HOLDS_LOCK_FILE(3, tr) || \
     HOLDS_LOCK_FILE(4, tr) || HOLDS_LOCK_FILE(5, tr))
byte claim_ino[N];   /* the claim: O_RDWR, and its record lock while held */
byte held_ino[N];    /* send_secret_holding: O_RDWR */
byte wr_ino[N];      /* send_secret_to_peer: O_WRONLY, held on a FIFO made */
byte opening_ino[N]; /* blocked in a FIFO open */
byte handler_ino[N]; /* the exit handler's look at a FIFO: O_RDWR */
byte calloff_ino0[N], calloff_ino1[N]; /* the Manager's call-off FIFOs */
/* ---- FIFO files: paths of the working directory, and their inodes ---- */
byte path_ino[NPATHS];
bool linked[MAXINO];
byte readers[MAXINO], writers[MAXINO], opening[MAXINO];
byte lock_owner[MAXINO]; /* the record lock on the claim */
chan data[MAXINO] = [3] of { byte };

/* ---- the tree's exchange lock on the shared open file ---- */
byte tree_lock = NONE; /* the tree that holds it */

/* ---- the Manager's outcome of its tree's exchange ---- */
#define NO_OUTCOME 0
#define EXCHANGED 1
#define CALLED_OFF_OUTCOME 2
byte outcome[TREES];
/* The services that heard the command: the Manager, and each child that
 * received the message. */
bool heard[N];

/* ---- properties; a failed one is named by the checker ---- */
bool party_gets_its_peers_secret = true;
bool secret_read_comes_from_own_tree = true;
bool exchange_swaps_exactly_the_two_secrets = true;
bool called_off_exchange_changes_no_secret = true;
bool no_service_outlives_its_manager = true;
bool without_deaths_the_outcome_is_right = true;
bool without_deaths_the_search_order_hears_it = true;
bool each_exchange_has_one_outcome = true;
bool undisturbed_tree_reaches_its_outcome = true;
bool called_off_is_told_before_its_fifos = true;

/* temporaries of the atomic helpers below */
byte r, ino_free;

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

/* The final release of the FIFOs that p held. */
inline release_fifos(p)
{
    if
    :: claim_ino[p] != NONE ->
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
    :: calloff_ino0[p] != NONE ->
        drop_reader_writer(calloff_ino0[p], true, true); calloff_ino0[p] = NONE
    :: else -> skip
    fi;
    if
    :: calloff_ino1[p] != NONE ->
        drop_reader_writer(calloff_ino1[p], true, true); calloff_ino1[p] = NONE
    :: else -> skip
    fi;
    if
    :: handler_ino[p] != NONE ->
        drop_reader_writer(handler_ino[p], true, true); handler_ino[p] = NONE
    :: else -> skip
    fi
}

/* The final release of the FIFOs that an ended process held is seen
 * through a path that names one of them or through a running process that
 * holds one too; and while its own tree runs, through the numbers the
 * tree's new FIFOs get. Once none of these is left it is taken at once,
 * so that states that differ only in it are one. */
inline note_if_seen(i)
{
    if
    :: i != NONE ->
        seen = seen || linked[i];
        w = 0;
        do
        :: w < N ->
            seen = seen || (alive[w] && (claim_ino[w] == i ||
                   held_ino[w] == i || wr_ino[w] == i ||
                   calloff_ino0[w] == i || calloff_ino1[w] == i ||
                   handler_ino[w] == i || opening_ino[w] == i));
            w++
        :: else -> break
        od
    :: else -> skip
    fi
}

inline forget_unseen_fifos()
{
    u = 0;
    do
    :: u < N ->
        if
        :: !alive[u] && (pending[u] & R_FIFOS) != 0 &&
           !TREE_HOLDS_LOCK_FILE(TREE(u)) ->
            seen = false;
            note_if_seen(claim_ino[u]);
            note_if_seen(held_ino[u]);
            note_if_seen(wr_ino[u]);
            note_if_seen(calloff_ino0[u]);
            note_if_seen(calloff_ino1[u]);
            note_if_seen(handler_ino[u]);
            if
            :: !seen -> pending[u] = pending[u] & ~R_FIFOS; release_fifos(u)
            :: else -> skip
            fi
        :: else -> skip
        fi;
        u++
    :: else -> break
    od;
    u = 0;
    w = 0;
    seen = false
}

/* ---- links ---- */

/* wait_watching: until wanted holds, watching the parent link (every
 * service but the Manager) and the link of watched. */
#ifdef WITHOUT_PARENT_WATCH
#define PARENT_GONE false
#define PARENT_THERE true
#else
#define PARENT_GONE (PARENT(me) != NONE && empty(down[me]) && \
                     DOWN_ENDED(me))
#define PARENT_THERE (PARENT(me) == NONE || nempty(down[me]) || \
                      !DOWN_ENDED(me))
#endif
#define WATCHED_CHILD_SAYS(c) ((c) != NONE && (nempty(up[c]) || UP_ENDED(c)))

/* poll_watching takes what it waits for first, whatever else is ready;
 * unwanted says that it is not there (spin takes no negated nempty). */
#define WAIT_WATCHING(wanted, unwanted, watched) \
    if \
    :: (wanted) -> skip \
    :: (unwanted) && PARENT_GONE -> goto fail \
    :: (unwanted) && WATCHED_CHILD_SAYS(watched) -> goto fail \
    fi

#define LETTER(n) ((n) == NAME_MANAGER -> 'M' : ((n) == NAME_A -> 'A' : \
                   ((n) == NAME_B -> 'B' : 'X')))
#define WHO(p) LETTER(NAME(p)), TREE(p)
#define PATH_LETTERS(path) LETTER((path) / NNAMES), LETTER((path) % NNAMES)

/* The closes at the end of process p that touch what the exchange holds:
 * a blocked open is given up, a record lock goes, and the FIFOs and the
 * tree's lock wait for their final release. */
inline end_process_fifos(p)
{
    if
    :: claim_ino[p] != NONE && lock_owner[claim_ino[p]] == p ->
        lock_owner[claim_ino[p]] = NONE
    :: else -> skip
    fi;
    if
    :: opening_ino[p] != NONE ->
        opening[opening_ino[p]]--; opening_ino[p] = NONE
    :: else -> skip
    fi;
    if
    :: claim_ino[p] != NONE || held_ino[p] != NONE || wr_ino[p] != NONE ||
       calloff_ino0[p] != NONE || calloff_ino1[p] != NONE ||
       handler_ino[p] != NONE ->
        pending[p] = pending[p] | R_FIFOS
    :: else -> skip
    fi;
    /* The lock belongs to the open file that every service of the tree
     * holds: the last of them releases it (or, without that mechanism,
     * the Manager, as a lock on the Manager's own descriptor). */
    if
    :: tree_lock == TREE(p) &&
#ifdef WITHOUT_LOCK_HELD_BY_WHOLE_TREE
       PARENT(p) == NONE ->
#else
       !TREE_HOLDS_LOCK_FILE(TREE(p)) ->
#endif
        pending[p] = pending[p] | R_TREE_LOCK
    :: else -> skip
    fi
}

inline release_more(p, item)
{
    if
    :: item == R_FIFOS -> release_fifos(p)
    :: item == R_TREE_LOCK -> tree_lock = NONE
    :: else -> skip /* a link: seen through pending[] */
    fi
}

#include "ends.pml"

/* ---- FIFO files ---- */

inline make_fifo(path)
{
    atomic {
        if
        :: path_ino[path] == NONE ->
            ino_free = FIRST_INO(t);
            do
            :: ino_free < FIRST_INO(t) + INO_PER_TREE && (linked[ino_free] ||
               readers[ino_free] + writers[ino_free] + opening[ino_free] > 0)
               -> ino_free++
            :: else -> break
            od;
            assert(ino_free < FIRST_INO(t) + INO_PER_TREE);
            linked[ino_free] = true;
            path_ino[path] = ino_free;
            /* remember_made: at most two, as in the code, each with the
             * file made (the code learns it at its first open, before
             * which nothing can have replaced it) */
            if
            :: made0 == NONE -> made0 = path; made0_ino = ino_free
            :: else -> assert(made1 == NONE); made1 = path; made1_ino = ino_free
            fi;
            ino_free = 0
        :: else -> taken = true /* EEXIST */
        fi
    };
    /* the lstat after EEXIST, a call of its own: a path removed since
     * ends the service ("mkfifo error"); a FIFO of our own is used as it
     * is */
    if
    :: taken ->
        atomic {
            if
            :: path_ino[path] == NONE -> goto fail
            :: else -> taken = false
            fi
        }
    :: else -> skip
    fi
}

/* forget_made, with the pin it held (see send_secret_to_peer) */
inline forget_made(path)
{
    if
    :: made0 == path -> made0 = NONE; made0_ino = NONE
    :: made1 == path -> made1 = NONE; made1_ino = NONE
    :: else -> skip
    fi
}

inline remove_fifo(path)
{
    atomic {
        if
        :: path_ino[path] == NONE -> goto fail /* unlink fifo error */
        :: else -> linked[path_ino[path]] = false; path_ino[path] = NONE
        fi;
        forget_made(path);
        forget_unseen_fifos()
    }
}

/* remove_unclaimed_fifo: a FIFO that nobody claims, gone already being
 * as good as removed. */
inline remove_unclaimed_fifo(path)
{
    atomic {
        if
        :: path_ino[path] != NONE ->
            linked[path_ino[path]] = false; path_ino[path] = NONE
        :: else -> skip
        fi;
        forget_made(path);
        forget_unseen_fifos()
    }
}

/* The exit handler's removal of a FIFO it made: it opens what the path
 * names (O_RDWR, so a reader and a writer for as long as it looks), and
 * removes it only if that is the file made, no other party holds a claim
 * on it, and the path still names it (fstat, F_GETLK, lstat and unlink,
 * one step here as remove_if_own_fifo's two are); then it closes it. */
inline remove_made_fifo(path, ino)
{
    atomic {
        handler_ino[me] = path_ino[path];
        if
        :: handler_ino[me] != NONE ->
            readers[handler_ino[me]]++; writers[handler_ino[me]]++
        :: else -> skip
        fi
    };
    if
    :: handler_ino[me] != NONE ->
        atomic {
            if
            :: handler_ino[me] == ino && path_ino[path] == ino &&
               (lock_owner[ino] == NONE || lock_owner[ino] == me) ->
                linked[ino] = false; path_ino[path] = NONE
            :: else -> skip
            fi
        };
        atomic {
            drop_reader_writer(handler_ino[me], true, true);
            handler_ino[me] = NONE;
            forget_unseen_fifos()
        }
    :: else -> skip
    fi
}

/* remember_claimed: a claimed FIFO that another made is the claimant's
 * to remove too, as long as its claim holds. */
inline remember_claimed(path, ino)
{
    if
    :: made0 == path || made1 == path -> skip
    :: made0 != path && made1 != path && made0 == NONE ->
        made0 = path; made0_ino = ino
    :: made0 != path && made1 != path && made0 != NONE ->
        assert(made1 == NONE); made1 = path; made1_ino = ino
    fi
}

/* Only FIFOs of our own stand at the paths in the model. The code's
 * lstat and unlink are one step here (see README.md). */
inline remove_if_own_fifo(path)
{
    atomic {
        if
        :: path_ino[path] != NONE ->
            linked[path_ino[path]] = false; path_ino[path] = NONE
        :: else -> skip
        fi;
        forget_unseen_fifos()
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
            lock_owner[claim_ino[me]] = me; got = true;
            remember_claimed(path, claim_ino[me])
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

/* The file goes first, while the claim still holds it, so that no exit
 * handler of the service that made it takes it meanwhile. */
inline drop_claim(path)
{
    remove_fifo(path);
    atomic {
        if
        :: lock_owner[claim_ino[me]] == me -> lock_owner[claim_ino[me]] = NONE
        :: else -> skip
        fi;
        drop_reader_writer(claim_ino[me], true, true);
        claim_ino[me] = NONE
    }
}

/* send_secret_to_peer: the open without waiting (O_WRONLY | O_NONBLOCK)
 * takes a FIFO that a reader holds, the peer's claim; otherwise the party
 * arms its guard, looks at its parent, makes the FIFO where it is missing
 * and takes the blocking open, which waits until a reader is there. The
 * descriptor on a FIFO it made stays open until the exchange is over, so
 * that no other file can have its inode meanwhile. */
inline send_secret_to_peer(path)
{
    atomic {
        if
        :: path_ino[path] != NONE && readers[path_ino[path]] > 0 ->
            wr_ino[me] = path_ino[path]; writers[wr_ino[me]]++
        :: else -> skip
        fi
    };
    if
    :: wr_ino[me] == NONE ->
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
        make_fifo(path);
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
        pdeath[me] = false
    :: else -> skip
    fi;
    atomic {
        if
        :: readers[wr_ino[me]] == 0 -> by_signal = true; goto fail /* SIGPIPE */
        :: else -> assert(nfull(data[wr_ino[me]])); data[wr_ino[me]]!secret[me]
        fi
    };
    atomic {
        if
        :: made0 == path || made1 == path -> skip /* held: close_unless_made */
        :: else ->
            drop_reader_writer(wr_ino[me], false, true);
            wr_ino[me] = NONE
        fi
    }
}

/* The peer's claim has made the FIFO; one missing all the same is made. */
inline send_secret_holding(path)
{
    if
    :: path_ino[path] == NONE -> make_fifo(path)
    :: else -> skip
    fi;
    open_rdwr(path, held_ino[me]);
    atomic {
        assert(nfull(data[held_ino[me]]));
        data[held_ino[me]]!secret[me]
    }
}

/* ---- what a counterexample tells (printed when spin replays it) ---- */


/* ---- properties ---- */

#define SECRET_TREE(v) (TREE((v) - 1))

/* wait_peer_secret: poll, then a non-blocking read, which finds nothing
 * if something else took the bytes first, and polls again. */
inline take_from_claim(value, watched)
{
    do
    :: true ->
       WAIT_WATCHING(nempty(data[claim_ino[me]]), empty(data[claim_ino[me]]),
                     watched);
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
        /* genuine secrets are 1 to N: neither CALLED_OFF nor LEFT_BEHIND */
        secret_read_comes_from_own_tree =
            value >= 1 && value <= N && SECRET_TREE(value) == t;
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
        assert(exchange_swaps_exactly_the_two_secrets);
        each_exchange_has_one_outcome = outcome[t] == NO_OUTCOME;
        assert(each_exchange_has_one_outcome);
        outcome[t] = EXCHANGED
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

/* say_parties_missing: the Manager's outcome of a search that found fewer
 * than two parties, told before any call-off. */
inline report_called_off()
{
    atomic {
        printf("%c%d says a party does not exist\n", WHO(me));
        /* said where report_search says it: before any call-off FIFO */
        called_off_is_told_before_its_fifos =
            calloff_ino0[me] == NONE && calloff_ino1[me] == NONE;
        assert(called_off_is_told_before_its_fifos);
        each_exchange_has_one_outcome = outcome[t] == NO_OUTCOME;
        assert(each_exchange_has_one_outcome);
        outcome[t] = CALLED_OFF_OUTCOME
    }
}

/* ---- one service during one exchange ---- */

/* What a service has computed means nothing once its exchange is over or
 * it has ended: states that differ only in it are one. */
#define forget_locals() \
    atomic { \
        word = 0; count = 0; role = 0; peer = 0; way = 0; found = 0; \
        known = 0; c = 0; below0 = 0; below1 = 0; nbelow = 0; \
        watched = 0; value = 0; read_path = 0; write_path = 0; ready = 0; \
        got = false; complete = false; made0 = NONE; made1 = NONE; \
        made0_ino = NONE; made1_ino = NONE; taken = false; \
        by_signal = false \
    }

/* The services run after the three active processes and init: pid 4 is
 * service 0 (init asserts it). A provided clause cannot name a parameter. */
#define FIRST_SERVICE_PID 4
proctype Service(byte me)
    provided (unescaped == 0 || !alive[_pid - FIRST_SERVICE_PID])
{
    byte t, word, count, role, peer, way, found, known, c;
    byte below0 = NONE, below1 = NONE, nbelow, watched, value;
    byte read_path, write_path, ready;
    byte made0 = NONE, made1 = NONE; /* the FIFOs it made and has not removed */
    byte made0_ino = NONE, made1_ino = NONE; /* and the files made there */
    bool got, complete, by_signal, taken;

    t = TREE(me);
    {
        /* The Manager reads the command and takes the tree's lock; a
         * child waits for the message, idle, or ends with its parent. */
        if
        :: PARENT(me) == NONE ->
            word = EXCHANGE_WORD;
#ifndef WITHOUT_TREE_LOCK
            atomic { tree_lock == NONE -> tree_lock = t };
            printf("%c%d locks its tree's exchange lock\n", WHO(me));
#ifndef WITHOUT_FRESH_FIFOS
            /* remove_leftover_fifos: what is at the pair's paths is left
             * from an exchange that has ended or a tree that is ending */
            remove_if_own_fifo(PATH(SECOND_NAME(t), FIRST_NAME(t)));
            remove_if_own_fifo(PATH(FIRST_NAME(t), SECOND_NAME(t)))
#endif
#endif
        :: else ->
end_waiting_for_a_command:
            atomic {
                if
                :: down[me]?word -> heard[me] = true
                :: empty(down[me]) && DOWN_ENDED(me) -> goto fail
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
                    /* record_party_path: never a third ("too many party
                     * paths") */
                    assert(nbelow < 2);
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
        :: PARENT(me) == NONE && found < 2 -> report_called_off()
        :: else -> skip
        fi;

        /* way_of_taking_part */
        if
        :: found == 0 -> goto done
        :: found == 1 && PARENT(me) == NONE -> way = CALLS_OFF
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
            printf("%c%d calls the exchange off\n", WHO(me));
            data[calloff_ino0[me]]!CALLED_OFF;
            if
            :: calloff_ino1[me] != NONE -> data[calloff_ino1[me]]!CALLED_OFF
            :: else -> skip
            fi
#endif
        :: way == MEETS_AT_OPENS ->
            write_path = PATH(NAME(me), peer);
            if
            :: role == FIRST_PARTY ->
                take_from_claim(value, NONE);
                complete = value != CALLED_OFF;
                if
                :: complete ->
                    check_acquired(value);
                    drop_claim(read_path);
                    printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                    send_secret_to_peer(write_path)
                :: else -> skip
                fi
            :: else ->
                printf("%c%d sends its secret into %c_to_%c.fifo\n", WHO(me), PATH_LETTERS(write_path));
                send_secret_to_peer(write_path);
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
                :: read_path != write_path -> remove_unclaimed_fifo(write_path)
                :: else -> skip
                fi
            :: else -> secret[me] = value
            fi
        :: way == WATCHES_LINKS ->
            write_path = PATH(NAME(me), peer);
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
                                              UP_ENDED(below0))) ||
                          (below1 != NONE && (nempty(up[below1]) ||
                                              UP_ENDED(below1))),
                          (below0 == NONE || (empty(up[below0]) &&
                                              !UP_ENDED(below0))) &&
                          (below1 == NONE || (empty(up[below1]) &&
                                              !UP_ENDED(below1))), NONE);
            atomic {
                if
                :: below0 != NONE && nempty(up[below0]) -> up[below0]?ready;
                   below0 = NONE; ready = 0
                :: below0 != NONE && empty(up[below0]) && UP_ENDED(below0) ->
                   goto fail
                :: below1 != NONE && nempty(up[below1]) -> up[below1]?ready;
                   below1 = NONE; ready = 0
                :: below1 != NONE && empty(up[below1]) && UP_ENDED(below1) ->
                   goto fail
                fi
            }
        od;
        if
        :: way == WATCHES_LINKS ->
            /* forget_made_fifos while the FIFO is still held, then its
             * close */
            atomic {
                made0 = NONE; made0_ino = NONE; made1 = NONE; made1_ino = NONE
            };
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
        /* with no party found the Manager takes no part: found == 0 */
        :: PARENT(me) == NONE && way != CALLS_OFF && complete -> check_exchanged()
        :: else -> skip
        fi;

done:
        /* forget_made_fifos: the descriptor held on a FIFO made goes */
        atomic {
            if
            :: wr_ino[me] != NONE ->
                drop_reader_writer(wr_ino[me], false, true); wr_ino[me] = NONE
            :: else -> skip
            fi
        };
        forget_locals();
        if
        :: PARENT(me) == NONE ->
#ifndef WITHOUT_TREE_LOCK
            atomic {
                if
                :: tree_lock == t -> tree_lock = NONE; printf("%c%d unlocks\n", WHO(me))
                :: else -> skip
                fi
            };
#endif
            /* back in the command loop, for a command the model gives
             * no more */
end_waiting_for_the_next_command:
            false
        :: else ->
            /* idle, back in the command loop, until the parent ends */
end_idle:
            atomic { empty(down[me]) && DOWN_ENDED(me) -> goto fail }
        fi;
fail:
        /* The service ends: a failed call or end of file through exit,
         * whose handler first removes the FIFOs it made in the exchange
         * under way (remove_made_fifos); SIGPIPE ends it at once. */
        if
        :: !by_signal && made0 != NONE -> remove_made_fifo(made0, made0_ino)
        :: else -> skip
        fi;
        if
        :: !by_signal && made1 != NONE -> remove_made_fifo(made1, made1_ino)
        :: else -> skip
        fi;
        atomic {
            printf("%c%d ends\n", WHO(me));
            die(me);
            forget_locals();
            unescaped--
        }
    } unless { atomic { !alive[me] && !in_die -> forget_locals(); unescaped-- } }
}

#ifdef LEFTOVER_PATH
/* The ending process that held the leftover FIFO: its final release comes
 * at any step. */
proctype Leftover()
{
    atomic { unescaped == 0 -> drop_reader_writer(LEFTOVER_INO, true, true) }
}
#endif

/* The last service in search order that the command reaches: the later
 * of the two parties, where the search stops; with a party missing, the
 * whole tree. Services are numbered in search order. */
#define SEARCH_STOPS_AT(tr) \
    (first_party[tr] == NONE || second_party[tr] == NONE -> NONE : \
     (first_party[tr] > second_party[tr] -> first_party[tr] : \
                                            second_party[tr]))
#define SHOULD_HEAR(p) \
    (SEARCH_STOPS_AT(TREE(p)) == NONE || (p) <= SEARCH_STOPS_AT(TREE(p)))

/* Once nothing can move: a tree whose Manager has ended has ended; and
 * where nobody was killed, every service is alive, each Manager reported
 * "exchanged" exactly when both parties exist and "called off" otherwise,
 * the command reached exactly the services up to where the search stops
 * in search order, and no FIFO is left at any path. */
active proctype Outcome()
{
    byte p;
    timeout ->
    atomic {
        p = 0;
        do
        :: p < N ->
            if
            :: deaths == 0 && heard[p] != SHOULD_HEAR(p) ->
                without_deaths_the_search_order_hears_it = false
            :: else -> skip
            fi;
            if
            :: alive[p] && !alive[MANAGER_OF(TREE(p))] ->
                no_service_outlives_its_manager = false
            :: else -> skip
            fi;
            if
            :: deaths == 0 && (!alive[p] || outcome[TREE(p)] !=
                   (first_party[TREE(p)] != NONE &&
                    second_party[TREE(p)] != NONE -> EXCHANGED :
                                                     CALLED_OFF_OUTCOME)) ->
                without_deaths_the_outcome_is_right = false
            :: else -> skip
            fi;
            /* whatever ended in the other tree */
            if
            :: deaths_in[TREE(p)] == 0 && (!alive[p] || outcome[TREE(p)] !=
                   (first_party[TREE(p)] != NONE &&
                    second_party[TREE(p)] != NONE -> EXCHANGED :
                                                     CALLED_OFF_OUTCOME)) ->
                undisturbed_tree_reaches_its_outcome = false
            :: else -> skip
            fi;
            p++
        :: else -> break
        od;
        p = 0;
        do
        :: p < NPATHS ->
            if
            :: deaths == 0 && path_ino[p] != NONE ->
                without_deaths_the_outcome_is_right = false
            :: else -> skip
            fi;
            p++
        :: else -> break
        od;
        assert(no_service_outlives_its_manager);
        assert(without_deaths_the_outcome_is_right);
        assert(without_deaths_the_search_order_hears_it);
        assert(undisturbed_tree_reaches_its_outcome)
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
            heard[p] = PARENT(p) == NONE;
            claim_ino[p] = NONE; held_ino[p] = NONE; wr_ino[p] = NONE;
            handler_ino[p] = NONE;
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
#ifdef LEFTOVER_PATH
        /* A FIFO that an ending tree still holds, with a secret in it. */
        linked[LEFTOVER_INO] = true;
        path_ino[LEFTOVER_PATH] = LEFTOVER_INO;
        readers[LEFTOVER_INO] = 1;
        writers[LEFTOVER_INO] = 1;
        data[LEFTOVER_INO]!LEFT_BEHIND;
#endif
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
        :: p < N -> q = run Service(p); assert(q == FIRST_SERVICE_PID + p); p++
        :: else -> break
        od;
        q = 0;
#ifdef LEFTOVER_PATH
        run Leftover()
#endif
    }
}
