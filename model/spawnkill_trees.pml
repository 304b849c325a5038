/*
 * The trees and command sequences that spawnkill.pml is checked on, one
 * per -DCONFIG_... switch. Processes are numbered in search order (a
 * service, then the whole subtree of each child in creation order),
 * including the services that a spawn of the sequence makes, each in the
 * place it takes when made; AT_START(p) says whether p is there from the
 * start. A command names the service it looks for (CMD_NAME) and, for a
 * spawn, the process it makes (CMD_NEW: its name is the new service's
 * name, its parent the service that must make it). EXPECT_TARGET(i) is
 * the service that command i must find (NONE: "doesn't exist"), and
 * EXPECT_COUNT(i) the descendants a kill ends, before the wrap of the
 * count (COUNT_MOD in spawnkill.pml).
 */

#define NAME_MANAGER 0
#define NAME_A 1
#define NAME_B 2
#define NAME_C 3
#define NAME_D 4
#define NAME_X 5
#define NAME_Y 6 /* the name of no service */

#define SPAWN_CMD 1
#define KILL_CMD 2
#define END_OF_INPUT 3

#define TREES 1
#define TREE(p) 0

#ifdef CONFIG_S1
/* Manager -> X -> A, Manager -> A; "spawn A B" (under the first A in
 * search order, 2, not the later one, 4), then "spawn Y C", which every
 * service hears, the new B among them. */
#define N 5
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 1 || (p) == 4 -> 0 : (p) - 1))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 3 -> NAME_B : NAME_A)))
#define AT_START(p) ((p) != 3)
#define NCMDS 2
#define CMD_KIND(i) SPAWN_CMD
#define CMD_NAME(i) ((i) == 0 -> NAME_A : NAME_Y)
#define CMD_NEW(i) ((i) == 0 -> 3 : NONE)
#define EXPECT_TARGET(i) ((i) == 0 -> 2 : NONE)
#define EXPECT_COUNT(i) 0
#endif

#ifdef CONFIG_S2
/* Manager -> A; "spawn A B", then "spawn A C": a spawn under a service
 * whose last child has just started, below the Manager. */
#define N 4
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 1 -> 0 : 1))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : \
                 ((p) == 2 -> NAME_B : NAME_C)))
#define AT_START(p) ((p) <= 1)
#define NCMDS 2
#define CMD_KIND(i) SPAWN_CMD
#define CMD_NAME(i) NAME_A
#define CMD_NEW(i) ((i) + 2)
#define EXPECT_TARGET(i) 1
#define EXPECT_COUNT(i) 0
#endif

#ifdef CONFIG_S3
/* Manager; "spawn Manager A", then "kill A": a service killed right
 * after its start. */
#define N 2
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : NAME_A)
#define AT_START(p) ((p) == 0)
#define NCMDS 2
#define CMD_KIND(i) ((i) == 0 -> SPAWN_CMD : KILL_CMD)
#define CMD_NAME(i) ((i) == 0 -> NAME_MANAGER : NAME_A)
#define CMD_NEW(i) ((i) == 0 -> 1 : NONE)
#define EXPECT_TARGET(i) ((i) == 0 -> 0 : 1)
#define EXPECT_COUNT(i) 0
#endif

#ifdef CONFIG_K1
/* Manager -> A, B; "kill A" (a leaf), then "kill Y", which asks B only:
 * A's record has left the list; then "kill Manager", with one leaf. */
#define N 3
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : NAME_B))
#define AT_START(p) true
#define NCMDS 3
#define CMD_KIND(i) KILL_CMD
#define CMD_NAME(i) ((i) == 0 -> NAME_A : ((i) == 1 -> NAME_Y : NAME_MANAGER))
#define CMD_NEW(i) NONE
#define EXPECT_TARGET(i) ((i) == 0 -> 1 : ((i) == 1 -> NONE : 0))
#define EXPECT_COUNT(i) ((i) == 2 -> 1 : 0)
#endif

#ifdef CONFIG_K2
/* Manager -> A -> B -> C; "kill B" (a chain: C ends first), then the end
 * of the input, which ends the Manager and, after it, A. */
#define N 4
#define PARENT(p) ((p) == 0 -> NONE : (p) - 1)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : \
                 ((p) == 2 -> NAME_B : NAME_C)))
#define AT_START(p) true
#define NCMDS 2
#define CMD_KIND(i) ((i) == 0 -> KILL_CMD : END_OF_INPUT)
#define CMD_NAME(i) NAME_B
#define CMD_NEW(i) NONE
#define EXPECT_TARGET(i) ((i) == 0 -> 2 : NONE)
#define EXPECT_COUNT(i) 1
#endif

#ifdef CONFIG_K3
/* Manager -> X -> A, Manager -> A -> A, B; "kill A" ends the first A in
 * search order (2) alone, then "kill A" the next (3), with a service of
 * its own name and a sibling below it, which end in creation order. */
#define N 6
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 2 -> 1 : ((p) >= 4 -> 3 : 0)))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 5 -> NAME_B : NAME_A)))
#define AT_START(p) true
#define NCMDS 2
#define CMD_KIND(i) KILL_CMD
#define CMD_NAME(i) NAME_A
#define CMD_NEW(i) NONE
#define EXPECT_TARGET(i) ((i) == 0 -> 2 : 3)
#define EXPECT_COUNT(i) ((i) == 0 -> 0 : 2)
#endif

#ifdef CONFIG_K4
/* Manager -> A -> B, C, Manager -> D; "kill Manager": two levels, four
 * descendants, a count that wraps to 0. */
#define N 5
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 1 || (p) == 4 -> 0 : 1))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : \
                 ((p) == 2 -> NAME_B : ((p) == 3 -> NAME_C : NAME_D))))
#define AT_START(p) true
#define NCMDS 1
#define CMD_KIND(i) KILL_CMD
#define CMD_NAME(i) NAME_MANAGER
#define CMD_NEW(i) NONE
#define EXPECT_TARGET(i) 0
#define EXPECT_COUNT(i) 4
#endif
