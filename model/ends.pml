/*
 * The two processes that end the services of a model's trees: the
 * kernel's final releases of what an ended process held, with the
 * parent-death signals after them, and the deaths from outside. A model
 * includes this file once its own state is declared (process.pml has the
 * hooks it defines first).
 */

/* The kernel: one final release of an ended process at a time, in any
 * order; after the last of p's, the parent-death signal of each child
 * that armed it. Each release that is due is one choice of its own, so
 * that a step never picks one that is not due. */
#define RELEASE(pp, it) :: unescaped == 0 && (pp) < N && \
                           (pending[pp] & (it)) != 0 -> \
                           p = pp; item = it
#define RELEASE_LINKS(pp) :: unescaped == 0 && (pp) < N && \
                             (pending[pp] & R_LINKS) != 0 && \
                             LINKS_RELEASABLE(pp) -> p = pp; item = R_LINKS
#define RELEASES(pp) RELEASE_LINKS(pp) MORE_RELEASES(pp)
active proctype Kernel()
{
    byte p, item;
end_kernel:
    do
    :: atomic {
        if
        RELEASES(0) RELEASES(1) RELEASES(2) RELEASES(3) RELEASES(4)
        RELEASES(5)
        fi;
        pending[p] = pending[p] & ~item;
        RELEASE_MORE(p, item);
        if
        :: pending[p] == 0 ->
            q = 0;
            do
            :: q < N ->
                if
                :: PARENT(q) == p && alive[q] && pdeath[q] ->
                    end_process(q)
                :: else -> skip
                fi;
                q++
            :: else -> break
            od
        :: else -> skip
        fi;
        p = 0;
        item = 0
       }
    od
}

/* Ends up to DEATHS services, each at any step of any of them (or only
 * ONLY_VICTIM, where a switch's run names the one death it is about).
 * Each service that may end is one choice of its own. */
#ifdef ONLY_VICTIM
#define MAY_BE_KILLED(v) ((v) == ONLY_VICTIM)
#else
#define MAY_BE_KILLED(v) ((v) < N)
#endif
#define KILL(v) :: unescaped == 0 && deaths < DEATHS && MAY_BE_KILLED(v) && \
                   alive[v] -> victim = v
active proctype Deaths()
{
    byte victim;
end_deaths:
    do
    :: atomic {
        if
        KILL(0) KILL(1) KILL(2) KILL(3) KILL(4) KILL(5)
        fi;
        printf("%c%d is killed from outside\n", WHO(victim));
        die(victim);
        deaths++;
        deaths_in[TREE(victim)]++
       }
    od
}
