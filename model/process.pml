/*
 * What the models of the tree share: its processes, the pipe links
 * between a parent and each child, and the first step of a process's end;
 * ends.pml holds the kernel's releases that follow it and the deaths from
 * outside.
 *
 * A model includes this file after its tree (N, TREES, PARENT(p),
 * TREE(p)) and defines these hooks, which name its own state (declared
 * later: an inline's body is read where it is used):
 *   OWN_LINKS(p)          whether p's end leaves pipe ends of its own to
 *                         release (not a new process that still runs in
 *                         its creator's descriptor table)
 *   LINKS_RELEASABLE(p)   whether the release of p's pipe ends may come
 *                         now (not while a new process shares its table)
 *   UP_HELD_ELSEWHERE(c)  whether a process other than child c holds a
 *                         write end of c's reply pipe
 *   END_PROCESS_MORE(p)   what else the closes at p's end do
 *   FORGET_MORE()         what else those closes make unseen
 *   MORE_RELEASES(p)      the Kernel's further choices: RELEASE(p, item)
 *   RELEASE_MORE(p, item) what the release of such an item does
 * and WHO(p), the letter and tree that printf tells a service by.
 */

#ifndef DEATHS
#define DEATHS 0
#endif

#define NONE 255

#if N > 6
#error "the macros that go through every process name six"
#endif

/* ---- processes: alive, the parent-death signal, what they hold ---- */
/* A process that ends stops at once and closes its descriptors (its
 * record locks go there); the final release of what it held comes
 * afterwards, one release at a time in any order (pending[p]), and the
 * parent-death signals of its children after the last of them. A
 * model's further kinds of release take the other bits (1, 4, ...). */
#define R_LINKS 2 /* its pipe ends: end of file, SIGPIPE to the others */
bool alive[N];
/* A service that another process ended still takes its last step: it
 * leaves the protocol and forgets what it computed. That touches nothing
 * that another process sees, and nothing can stop it, so it comes before
 * any other step (no other may move while unescaped > 0): no state
 * differs only in whether it has been taken yet. */
byte unescaped;
byte pending[N];
bool pdeath[N]; /* PR_SET_PDEATHSIG armed */
byte deaths;
byte deaths_in[TREES]; /* of them, in each tree */

/* ---- pipe links: messages down, replies up (two may wait) ---- */
chan down[N] = [1] of { byte };
chan up[N] = [2] of { byte };

/* temporaries of the atomic helpers */
byte q, u, w;
bool seen;
bool in_die; /* a process that ends stops only once die is done */

/* The release of a process's pipe ends is seen only by its parent and
 * its children, and only while one of them runs: once none does, it is
 * taken at once, so that states that differ only in it are one. */
inline forget_unseen_links()
{
    u = 0;
    do
    :: u < N ->
        if
        :: !alive[u] && (pending[u] & R_LINKS) != 0 && LINKS_RELEASABLE(u) ->
            seen = PARENT(u) != NONE && alive[PARENT(u)];
            w = 0;
            do
            :: w < N -> seen = seen || (PARENT(w) == u && alive[w]); w++
            :: else -> break
            od;
            if
            :: !seen -> pending[u] = pending[u] & ~R_LINKS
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

/* The closes at the end of process p (inside atomic): it runs no more,
 * and everything it held waits for its final release. */
inline end_process(p)
{
    alive[p] = false;
    unescaped++;
    pdeath[p] = false;
    END_PROCESS_MORE(p);
    if
    :: OWN_LINKS(p) -> pending[p] = pending[p] | R_LINKS
    :: else -> skip
    fi;
    forget_unseen_links();
    FORGET_MORE()
}

/* A process ends: a failed call, end of file, SIGPIPE, SIGKILL. */
inline die(p)
{
    atomic {
        in_die = true;
        end_process(p);
        in_die = false
    }
}

/* ---- links ---- */

/* A link's end goes with the final release of the pipe ends of the
 * child (UP_ENDED, once no other process holds a write end of its reply
 * pipe either) or of the parent (DOWN_ENDED): until then a write goes in
 * and a read waits. */
#define UP_ENDED(c) (!alive[c] && (pending[c] & R_LINKS) == 0 && \
                     !UP_HELD_ELSEWHERE(c))
#define DOWN_ENDED(c) (!alive[PARENT(c)] && \
                       (pending[PARENT(c)] & R_LINKS) == 0)

/* A write to a link whose reader has gone raises SIGPIPE. The service
 * that uses these has a local by_signal and a label fail. */
inline send_down(c, word)
{
    atomic {
        if
        :: !UP_ENDED(c) -> down[c]!word
        :: else -> by_signal = true; goto fail
        fi
    }
}

inline send_up(value)
{
    atomic {
        if
        :: !DOWN_ENDED(me) -> up[me]!value
        :: else -> by_signal = true; goto fail
        fi
    }
}

/* A read of exactly one reply; end of file once the child's end is gone. */
inline receive_up(c, value)
{
    atomic {
        if
        :: up[c]?value
        :: empty(up[c]) && UP_ENDED(c) -> goto fail
        fi
    }
}
