/*
 * The lock validator of the test image: every lock has a class (a static
 * key with the lock's name), each task keeps the stack of locks it holds,
 * and every acquisition records "held before" edges between classes and
 * checks that no edge of the other direction already exists.  It reports
 * the first fault it meets (an order inversion, a release of a lock not
 * held, a recursive take, a lock held at exit, a lock taken both in an
 * interrupt and with that interrupt on, an interrupt-safe lock held while
 * an interrupt-unsafe one is taken) with the names and the places involved
 * and then switches itself off.  lockdep_assert_held
 * checks that the current task holds a lock.
 *
 * A lock defined statically gets its class from its definition; one
 * initialised at run time gets the class of its initialisation site: the
 * init macros expand LOCKDEP_KEY, which makes one static key per macro
 * expansion (the closure type of a lambda is unique to its expression, so
 * the variable template instance is too) named by the stringified lock
 * expression.  The lock records carry the key pointer only in the test
 * image (CONFIG_LOCKDEP); in the run image they keep their size and every
 * hook below compiles to nothing.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#if defined(CONFIG_KTEST) && !defined(VEXOR_HOST_TEST)
#define CONFIG_LOCKDEP 1
#endif

#ifdef CONFIG_LOCKDEP
inline constexpr bool lockdep_enabled = true;
#else
inline constexpr bool lockdep_enabled = false;
#endif

struct task_struct;

/*
 * A lock class: its name and the validator's number for it (0 until the
 * first acquisition registers it; written under the validator's lock).
 */
struct lock_class_key {
	const char *name;
	u16 id;
};

/* What a lock record carries in the test image: its class. */
struct lockdep_map {
	struct lock_class_key *key;
};

/* How a lock is taken. */
enum : unsigned int {
	LOCKDEP_TRY = 1u << 0,		/* a trylock that succeeded: held, but no order edges */
	LOCKDEP_READ = 1u << 1,		/* shared, and recursive for readers (rwlock_t readers) */
	LOCKDEP_NEST = 1u << 2,		/* may nest with locks of its own class (wound/wait with a context) */
};
/*
 * A subclass: a lock of a class taken while one of the same class is held
 * in a fixed order (an older table's bucket lock, then a newer one's) is
 * taken as a subclass, a class of its own named after the class.
 */
#define LOCKDEP_SUBCLASS(n) ((unsigned int)(n) << 8)
#define LOCKDEP_MAX_SUBCLASS 7
#define SINGLE_DEPTH_NESTING 1

/* One lock a task holds, with where it was taken. */
struct held_lock {
	struct lockdep_map *map;
	unsigned long ip;
	u16 class_id;
	u16 flags;
};

#define LOCKDEP_MAX_DEPTH 24

/*
 * A task's held locks.  owner names the task the record belongs to: a
 * record copied with its task (fork) names the original and is started
 * afresh by the first acquisition of the copy.  Changed only by its task
 * with interrupts off (interrupt handlers nest on it and leave it as they
 * found it), and by the scheduler's hand-over while the task is switched
 * out.
 */
struct lockdep_task {
	struct task_struct *owner;
	unsigned int depth;
	unsigned int gen;	/* the validator's re-arming count when the record was begun */
	bool partial;		/* begun while the task may have held locks: releases of others are not faults */
	struct held_lock held[LOCKDEP_MAX_DEPTH];
};

#ifdef CONFIG_LOCKDEP
#ifdef __cplusplus
template <typename Name>
inline constinit struct lock_class_key __lockdep_site_key = { .name = Name{}(), .id = 0 };
#endif
/* The static key of this expansion, named name (a string literal). */
#define LOCKDEP_KEY(name) (&__lockdep_site_key<decltype([] { return name; })>)
/* The tail of a lock record's static initialiser: its class. */
#define __LOCKDEP_MAP_INIT(name) , .dep_map = { .key = LOCKDEP_KEY(name) }
#else
#define LOCKDEP_KEY(name) ((struct lock_class_key *)nullptr)
#define __LOCKDEP_MAP_INIT(name)
#endif

/*
 * Where a call returns to: the place of a lock operation or assertion.  A
 * hook called straight from the code that unlocks or asserts is given 0
 * and takes its own return address.
 */
#define _RET_IP_  ((unsigned long)__builtin_return_address(0))

#ifdef __cplusplus
extern "C" {
#endif

#ifdef CONFIG_LOCKDEP
/*
 * Called before a blocking acquisition, or after a successful trylock
 * (LOCKDEP_TRY); ip is where the lock operation was called.
 */
void lock_acquire(struct lockdep_map *map, unsigned int flags, unsigned long ip);
/* ip 0: the caller's own place. */
void lock_release(struct lockdep_map *map, unsigned long ip);
/* 1 when the current task holds the lock, 0 when not, -1 when the validator is off. */
int lock_is_held(const struct lockdep_map *map);
/* A failed lockdep_assert_held, called from the asserting code: reported, the validator stays on. */
void lockdep_assert_failed(const struct lockdep_map *map, const char *expr);
/* A task about to exit (or a runner taking control back) holds no lock: any it holds are reported. */
void lockdep_assert_no_locks(const char *where);

/*
 * The scheduler's hand-over: prev took the lock before switching out and
 * the task switched to releases it.  Moves the lock from prev's record to
 * the current task's; for a dead prev, every lock it still holds is
 * reported.
 */
void lockdep_sched_handoff(struct task_struct *prev, struct lockdep_map *map, bool prev_dead);

/*
 * For the validator's own test: the reports so far, and re-arming after a
 * planted fault (the planted classes lose their edges, the report count
 * goes back to reports, and records begun before are treated as partial).
 * Called holding no lock.
 */
unsigned int lockdep_reports(void);
void lockdep_ktest_rearm(struct lock_class_key *const *keys, unsigned int n, unsigned int reports);
#else
static __always_inline int lock_is_held(const struct lockdep_map *) { return -1; }
static __always_inline void lockdep_assert_no_locks(const char *) {}
static __always_inline unsigned int lockdep_reports(void) { return 0; }
#endif

#ifdef __cplusplus
}
#endif

#ifdef CONFIG_LOCKDEP
#define lockdep_acquire(lock, flags) lock_acquire(&(lock)->dep_map, (flags), _RET_IP_)
#define lockdep_acquire_ip(lock, flags, ip) lock_acquire(&(lock)->dep_map, (flags), (ip))
#define lockdep_release(lock) lock_release(&(lock)->dep_map, 0)
#define lockdep_release_ip(lock, ip) lock_release(&(lock)->dep_map, (ip))
#define lockdep_set_key(lock, k) ((lock)->dep_map.key = (k))
/* The lock is given a class of this site, named name (a string literal). */
#define lockdep_set_class_named(lock, name) lockdep_set_key((lock), LOCKDEP_KEY(name))
#define lockdep_assert_held(l)                                                      \
	do {                                                                        \
		if (lock_is_held(&(l)->dep_map) == 0)                               \
			lockdep_assert_failed(&(l)->dep_map, #l);                   \
	} while (0)
#define lockdep_handoff(prev, lock, dead) lockdep_sched_handoff((prev), &(lock)->dep_map, (dead))
#else
#define lockdep_acquire(lock, flags) do { (void)(lock); } while (0)
#define lockdep_acquire_ip(lock, flags, ip) do { (void)(lock); } while (0)
#define lockdep_release(lock) do { (void)(lock); } while (0)
#define lockdep_release_ip(lock, ip) do { (void)(lock); } while (0)
#define lockdep_set_key(lock, k) do { (void)(lock); (void)(k); } while (0)
#define lockdep_set_class_named(lock, name) do { (void)(lock); } while (0)
#define lockdep_assert_held(l) do { (void)(l); } while (0)
#define lockdep_handoff(prev, lock, dead) do { (void)(prev); (void)(lock); } while (0)
#endif
