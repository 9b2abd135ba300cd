/*
 * The scheduler clock: a cheap monotonic nanosecond count from the fastest
 * registered counter (the jiffies counter on this system), renewed before
 * the counter can wrap.  Lock-free for readers in any context.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/jiffies.h>
#include <vexor/seqlock.h>
#include <vexor/types.h>

/*
 * One copy of the conversion of counter values into nanoseconds.  The
 * copies and their latch are declared here only so that sched_clock_cpu's
 * jiffies shortcut can be expanded where the scheduler reads the clock
 * (twice in every context switch); sched_clock.cpp alone writes them, and
 * the inline read uses the latch, epoch_ns, jiffy_ns and jiffy_epoch.
 */
struct sched_clock_read_data {
	u64 epoch_ns;
	u64 epoch_cyc;
	u64 sched_clock_mask;
	u64 (*read_sched_clock)(void);
	u32 mult;
	u32 shift;
	/*
	 * The shortcut of the usual read, decided whenever the fields above
	 * change: non-zero when the source is the jiffies counter with a
	 * 32-bit mask and mult is jiffy_ns << shift, so that a count converts
	 * by one 32x32 multiply.  jiffy_epoch is the low word of jiffies_64
	 * at the epoch.
	 */
	u32 jiffy_ns;
	u32 jiffy_epoch;
	/* To 64 bytes: the reader finds its copy by shifting the latch bit. */
	u32 pad[5];
};

/* Two copies switched by a latch sequence: a reader that interrupted the writer still finds a whole one. */
struct sched_clock_latch {
	seqcount_t seq;
	struct sched_clock_read_data read_data[2];
};

/* The shortcut's conversion of jiffies_64's low word j (exact where jiffy_ns is set: see sched_clock.cpp). */
static __always_inline u64 sched_clock_jiffy_ns(const struct sched_clock_read_data *rd, u32 j)
{
	return rd->epoch_ns + (u64)(j - rd->jiffy_epoch) * rd->jiffy_ns;
}

/*
 * The usual read of the copies in l at the jiffies count *count (always
 * jiffies_64 but in tests), inline and without saving registers.  False
 * for a copy without the shortcut and for a read that raced an update of
 * the copies; those take the general loop.
 */
static __always_inline bool sched_clock_jiffies(const struct sched_clock_latch *l, const u64 *count, u64 *res)
{
	const unsigned int seq = raw_read_seqcount(&l->seq);
	const struct sched_clock_read_data *rd = &l->read_data[seq & 1];
	if (unlikely(!rd->jiffy_ns))
		return false;
	*res = sched_clock_jiffy_ns(rd, (u32)*count);
	return likely(!read_seqcount_retry(&l->seq, seq));
}

#ifdef __cplusplus
extern "C" {
#endif

u64 sched_clock(void);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void sched_clock_postinit(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);

/* Entry points the scheduler and the log read the clock through. */
extern int sched_clock_running;
void sched_clock_init(void);
u64 cpu_clock(int cpu);
u64 local_clock(void);
u64 running_clock(void);

/* Written by sched_clock.cpp only; see struct sched_clock_read_data. */
extern struct sched_clock_latch sched_clock_copies;

/*
 * sched_clock_cpu's general read, out of line: before sched_clock_init,
 * for other sources and for a read that raced an update of the copies.
 */
u64 sched_clock_cpu_slow(void);

/*
 * The scheduler's clock of CPU cpu (one clock serves both): 0 until
 * sched_clock_init.  Any context.  Expanded at its callers, with the
 * general read a call away.
 */
__always_inline u64 sched_clock_cpu(int cpu)
{
	u64 res;
	if (likely(sched_clock_running && sched_clock_jiffies(&sched_clock_copies, &jiffies_64, &res)))
		return res;
	return sched_clock_cpu_slow();
}

#ifdef __cplusplus
}
#endif
