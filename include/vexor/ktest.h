/*
 * In-kernel tests.  A test is a function registered in a link-time table
 * with its suite, its name and the start-up stage it needs; the test image
 * runs each stage's tests when start-up reaches it, prints one result line
 * per test and, after the last stage, the line "ktest: N passed, N failed",
 * then powers the machine off with the failure count as its status.
 *
 *	KTEST(string, strlen_counts_bytes, KTEST_STAGE_EARLY) {
 *		KT_EXPECT_EQ(t, strlen("abc"), 3u);
 *	}
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

enum ktest_stage {
	KTEST_STAGE_EARLY = 0,   /* in start_kernel, right after the architecture set-up */
	KTEST_STAGE_LATE,        /* in process 1, after the initcalls: threads and sleeping allowed */
	KTEST_STAGE_NR,
};

struct ktest;

struct ktest_case {
	const char *suite;
	const char *name;
	void (*fn)(struct ktest *t);
	int stage;
	int manual;              /* runs only when selected by name */
};

/* State of the running test: failures are counted, the first is reported. */
struct ktest {
	const struct ktest_case *tc;
	int failures;
};

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

extern const struct ktest_case __ktest_start[], __ktest_end[];

void ktest_run_stage(int stage);
void ktest_finish(void);
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...);
void ktest_printf(const char *fmt, ...);

/*
 * Before (begin true) and after a stage: the late tests run in process 1
 * held on CPU 0, so that "the other CPU" means CPU 1 whatever the load
 * balancer did before.
 */
void ktest_stage_setup(int stage, bool begin);
/*
 * Around each test: a late test is watched for running past its budget,
 * and one that leaves process 1 changed (interrupts or preemption off,
 * another CPU allowed, another priority) fails and the state is put back,
 * so that it does not leak into the tests after it.
 */
void ktest_test_begin(const struct ktest_case *tc);
void ktest_test_end(struct ktest *t);

/* Helpers for tests, not used by the runner itself. */
/* Whether the kernel log buffer holds the text. */
bool ktest_log_contains(const char *text);
/* The end of a test's kernel thread: sleeps until kthread_stop asks for it. */
void ktest_wait_for_stop(void);
/* A test's kernel thread, bound to cpu and woken; an error pointer if it could not be made. */
struct task_struct *ktest_kthread_on(int (*fn)(void *), void *data, unsigned int cpu, const char *name);

/*
 * A test's kernel thread, bound to cpu and of the policy and priority
 * given, but not woken: the test decides when it starts.  An error
 * pointer if it could not be made or given the policy.
 */
struct task_struct *ktest_kthread_create_on(int (*fn)(void *), void *data, unsigned int cpu, int policy, int prio,
					    const char *name);

/*
 * The order in which a test's tasks did their steps, one letter each
 * (at most 31), taken by tasks that take turns on one CPU.  One trace
 * at a time: a test starts it empty.
 */
void ktest_trace_reset(void);
void ktest_trace_step(char c);
const char *ktest_trace(void);
unsigned int ktest_trace_len(void);

/*
 * Lock-free readers against a writer: write runs in a thread on CPU 1
 * (CPU 0 when it is alone), and a thread on CPU 0 calls read_pass under
 * rcu_read_lock again and again until write has returned.  Returns once
 * both threads are done; false if they could not be made (then neither
 * ran).  ktest_rcu_race_passes counts the reader's finished passes, so
 * that a writer can go on until the reader had its share.
 */
bool ktest_rcu_race(void (*write)(void *), void (*read_pass)(void *), void *data);
unsigned int ktest_rcu_race_passes(void);

/*
 * A clock event device lent to a test by the tick: its handler replaced
 * until ktest_clockevent_return, which puts the tick's handler back and
 * programs the tick's next event again (what the test programmed meanwhile
 * would otherwise leave the comparator to match only after a counter wrap).
 */
struct clock_event_device;
struct ktest_clockevent_loan {
	struct clock_event_device *dev;
	void (*handler)(struct clock_event_device *);
	s64 next_event;
};
void ktest_clockevent_borrow(struct ktest_clockevent_loan *loan, struct clock_event_device *dev,
			     void (*handler)(struct clock_event_device *));
void ktest_clockevent_return(struct ktest_clockevent_loan *loan);

/*
 * Sleeps until p sleeps in state and is switched out, so that a wake-up
 * finds it off its CPU; false if that took more than 20 s.
 */
bool ktest_wait_asleep(struct task_struct *p, long state);

/* Binds the running task to the CPU it is on and returns that CPU; ktest_unpin gives it back the CPUs it had. */
unsigned int ktest_pin(void);
void ktest_unpin(void);

/*
 * Holds cpu (not this one) in a cross-CPU call that spins with interrupts
 * off until ktest_release_cpu, or for at most ten seconds: what is sent to
 * it meanwhile waits for one interrupt.  False if it never got there.
 * Keep the window short and do not sleep in it.
 */
bool ktest_hold_cpu(unsigned int cpu);
/* Lets the held CPU go; false if it had given up waiting before. */
bool ktest_release_cpu(void);

/*
 * For a loop that polls, maybe with interrupts off, until a flag is set or
 * the clock (ktime_get) passes deadline: true once it has passed, reading the clock on
 * every 4096th call only (polls counts them; start it at 0).  On the
 * emulator each clock read with an interrupt waiting behind the masked one
 * takes QEMU's global lock, and a loop of them starves the other CPU.
 */
bool ktest_deadline_passed(unsigned int *polls, s64 deadline);

/*
 * Counts the IPIs sent through the board's SMP operations, by target CPU
 * and action bit (SMP_RESCHEDULE_YOURSELF, SMP_CALL_FUNCTION), from
 * ktest_ipi_count_start until ktest_ipi_count_stop.
 */
void ktest_ipi_count_start(void);
void ktest_ipi_count_stop(void);
unsigned int ktest_ipis_sent(unsigned int cpu, unsigned int action);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The running task stays on its CPU for the guard's scope. */
struct ktest_pinned {
	unsigned int cpu;
	ktest_pinned() : cpu(ktest_pin()) {}
	~ktest_pinned() { ktest_unpin(); }
	ktest_pinned(const ktest_pinned &) = delete;
	ktest_pinned &operator=(const ktest_pinned &) = delete;
};
#endif

#define __KTEST(suite_, name_, stage_, manual_)                                \
	static void ktest_fn_##suite_##_##name_(struct ktest *t);                 \
	static const struct ktest_case ktest_rec_##suite_##_##name_ __used         \
		__section(".ktest." #suite_ "." #name_) __aligned(4) = {               \
			.suite = #suite_, .name = #name_,                                  \
			.fn = ktest_fn_##suite_##_##name_, .stage = (stage_),              \
			.manual = (manual_) };                                             \
	static void ktest_fn_##suite_##_##name_(struct ktest *t)

#ifdef CONFIG_KTEST
#define KTEST(suite, name, stage) __KTEST(suite, name, stage, 0)
/* A test that only runs when the ktest= option names it (e.g. one that stops the machine). */
#define KTEST_MANUAL(suite, name, stage) __KTEST(suite, name, stage, 1)
#else
#define KTEST(suite, name, stage) \
	[[maybe_unused]] static void ktest_fn_##suite##_##name(struct ktest *t)
#define KTEST_MANUAL(suite, name, stage) KTEST(suite, name, stage)
#endif

#define KT_EXPECT(t, cond)                                                     \
	do {                                                                       \
		if (!(cond))                                                           \
			ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond);           \
	} while (0)

#define KT_ASSERT(t, cond)                                                     \
	do {                                                                       \
		if (!(cond)) {                                                         \
			ktest_fail(t, __FILE__, __LINE__, "assertion %s", #cond);          \
			return;                                                            \
		}                                                                      \
	} while (0)

/* Integer comparison that reports both values. */
#define KT_EXPECT_EQ(t, a, b)                                                  \
	do {                                                                       \
		auto __a = (a);                                                        \
		auto __b = (b);                                                        \
		if (!(__a == __b))                                                     \
			ktest_fail(t, __FILE__, __LINE__, "%s == %s: %lld != %lld", #a, #b,\
				   (long long)__a, (long long)__b);                            \
	} while (0)

#define KT_EXPECT_STREQ(t, a, b)                                               \
	do {                                                                       \
		const char *__a = (a), *__b = (b);                                     \
		if (!ktest_streq(__a, __b))                                            \
			ktest_fail(t, __FILE__, __LINE__, "%s == %s: \"%s\" != \"%s\"",   \
				   #a, #b, __a, __b);                                          \
	} while (0)

static inline bool ktest_streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}
