/*
 * The trees that the model is checked on, one per -DCONFIG_... switch.
 * Services are numbered in search order (a service, then the whole
 * subtree of each child in creation order), tree 0 first; a service's
 * children are the later services that name it as parent. The tree is
 * made of constants, so that it costs the search nothing.
 */

#define NAME_MANAGER 0
#define NAME_A 1
#define NAME_B 2
#define NAME_X 3
#define NNAMES 4

#if defined(CONFIG_A1) || defined(CONFIG_A2) || defined(CONFIG_F5) || \
    defined(CONFIG_F6)
/* (a) unique names, the parties in different subtrees:
 * Manager -> X -> A, Manager -> B; "exchange A B" (A1) or "exchange B A"
 * (A2: the party named first is found second). F5: A1 with B_to_A.fifo
 * left at the start, with a secret in it, by a tree that is ending; F6
 * the same with A_to_B.fifo, the other path the Manager removes. */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 2 -> 1 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 2 -> NAME_A : NAME_B)))
#define TREE(p) 0
#if defined(CONFIG_A1) || defined(CONFIG_F5) || defined(CONFIG_F6)
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#else
#define FIRST_NAME(tr) NAME_B
#define SECOND_NAME(tr) NAME_A
#endif
#endif

#ifdef CONFIG_A3
/* (a) unique names, one party above the other:
 * Manager -> A -> X -> B; "exchange A B": A watches its links. */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : (p) - 1)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : \
                 ((p) == 2 -> NAME_X : NAME_B)))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_B
/* (b) a second service of each name after the first, before the search
 * is over: Manager -> A, A, B, B; "exchange A B". */
#define N 5
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) <= 2 -> NAME_A : NAME_B))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_C1
/* (c) "exchange X X" with one X: Manager -> X. */
#define N 2
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : NAME_X)
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_X
#define SECOND_NAME(tr) NAME_X
#endif

#ifdef CONFIG_C2
/* (c) "exchange X X" with three: Manager -> X -> X, Manager -> X. */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 2 -> 1 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : NAME_X)
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_X
#define SECOND_NAME(tr) NAME_X
#endif

#if defined(CONFIG_D1) || defined(CONFIG_D2)
/* (d) the Manager as a party: Manager -> X -> B; "exchange Manager B"
 * (D1) or "exchange B Manager" (D2). */
#define N 3
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : (p) - 1)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : NAME_B))
#define TREE(p) 0
#ifdef CONFIG_D1
#define FIRST_NAME(tr) NAME_MANAGER
#define SECOND_NAME(tr) NAME_B
#else
#define FIRST_NAME(tr) NAME_B
#define SECOND_NAME(tr) NAME_MANAGER
#endif
#endif

#ifdef CONFIG_E1
/* (e) two trees in one directory, both "exchange A B" at once, as a
 * tester found them crossing: tree 0 Manager -> X -> A (no B), tree 1
 * Manager -> B (no A). Each exchange alone is called off. */
#define N 5
#define TREES 2
#define PARENT(p) ((p) == 0 || (p) == 3 -> NONE : ((p) == 4 -> 3 : (p) - 1))
#define NAME(p) ((p) == 0 || (p) == 3 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 2 -> NAME_A : NAME_B)))
#define TREE(p) ((p) >= 3 -> 1 : 0)
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_E2
/* (e) two trees in one directory, both "exchange A B" at once, each with
 * both parties: tree 0 Manager -> A, Manager -> B, tree 1 the same.
 * Either tree may lock first. */
#define N 6
#define TREES 2
#define PARENT(p) ((p) == 0 || (p) == 3 -> NONE : ((p) >= 3 -> 3 : 0))
#define NAME(p) ((p) == 0 || (p) == 3 -> NAME_MANAGER : \
                 ((p) == 1 || (p) == 4 -> NAME_A : NAME_B))
#define TREE(p) ((p) >= 3 -> 1 : 0)
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_F5
#define LEFTOVER_PATH PATH(NAME_B, NAME_A)
#endif
#ifdef CONFIG_F6
#define LEFTOVER_PATH PATH(NAME_A, NAME_B)
#endif

#ifdef CONFIG_F1
/* (f) both parties below one service that is no party, which replies a
 * found count of 2: Manager -> X -> A, B; "exchange A B". */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 1 -> 0 : 1))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 2 -> NAME_A : NAME_B)))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_F2
/* (f) a lone second party: Manager -> X -> B; "exchange A B". */
#define N 3
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : (p) - 1)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : NAME_B))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_F3
/* (f) the Manager as the lone party: Manager -> X; "exchange Manager A". */
#define N 2
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : NAME_X)
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_MANAGER
#define SECOND_NAME(tr) NAME_A
#endif

#ifdef CONFIG_F4
/* (f) a second service of a party's name below the party: Manager -> A
 * -> A, Manager -> B; "exchange A B". */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 2 -> 1 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) <= 2 -> NAME_A : NAME_B))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_E3
/* (e) two trees in one directory, both "exchange A B" at once: tree 0
 * Manager -> A, Manager -> B, tree 1 Manager -> A (called off). */
#define N 5
#define TREES 2
#define PARENT(p) ((p) == 0 || (p) == 3 -> NONE : ((p) == 4 -> 3 : 0))
#define NAME(p) ((p) == 0 || (p) == 3 -> NAME_MANAGER : \
                 ((p) == 1 || (p) == 4 -> NAME_A : NAME_B))
#define TREE(p) ((p) >= 3 -> 1 : 0)
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_G1
/* (g) no party in the tree: Manager -> X; "exchange A B". Every service
 * hears it, and the Manager calls it off at once. */
#define N 2
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : 0)
#define NAME(p) ((p) == 0 -> NAME_MANAGER : NAME_X)
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_G2
/* (g) services after the second party in search order: Manager -> X ->
 * A, B, X, and Manager -> X. X replies 2 after B; neither its last child
 * nor the Manager's last child hears the command. */
#define N 6
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) >= 2 && (p) <= 4 -> 1 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 2 -> NAME_A : \
                 ((p) == 3 -> NAME_B : NAME_X)))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_G3
/* (g) a later service of a party's name after the search stops: Manager
 * -> X -> A, B, and Manager -> B; "exchange A B". The second B hears
 * nothing and is no party. */
#define N 5
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 2 || (p) == 3 -> 1 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_X : \
                 ((p) == 2 -> NAME_A : NAME_B)))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#ifdef CONFIG_H1
/* (h) a party that arrives with "exchange_foundone" and has a child:
 * Manager -> A, Manager -> B -> X; "exchange A B". B is the second party,
 * told that one is known already, so it asks no child: X hears nothing. */
#define N 4
#define TREES 1
#define PARENT(p) ((p) == 0 -> NONE : ((p) == 3 -> 2 : 0))
#define NAME(p) ((p) == 0 -> NAME_MANAGER : ((p) == 1 -> NAME_A : \
                 ((p) == 2 -> NAME_B : NAME_X)))
#define TREE(p) 0
#define FIRST_NAME(tr) NAME_A
#define SECOND_NAME(tr) NAME_B
#endif

#define MANAGER_OF(tr) ((tr) == 0 -> 0 : 3)
