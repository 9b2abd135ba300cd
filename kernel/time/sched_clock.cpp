/*
 * The scheduler clock: converts a registered counter into nanoseconds
 * from an epoch that a high-resolution timer renews before the counter
 * wraps.  Two copies of the conversion, switched by a latch sequence,
 * let readers in any context (including one that interrupted the writer)
 * always find a complete copy.  Without a faster counter the jiffies count
 * is registered at the end of early boot.
 */
#include <vexor/sched_clock.h>

#include <vexor/bug.h>
#include <vexor/clocksource.h>
#include <vexor/hrtimer.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/printk.h>
#include <vexor/seqlock.h>
#include <vexor/timekeeping.h>

namespace {

/* One copy of the conversion of counter values into nanoseconds. */
struct sched_clock_read_data {
	u64 epoch_ns;
	u64 epoch_cyc;
	u64 sched_clock_mask;
	u64 (*read_sched_clock)(void);
	u32 mult;
	u32 shift;
	/*
	 * The jiffies shortcut of the read, decided whenever the fields above
	 * change (jiffy_shortcut): non-zero when the source is the jiffies
	 * counter with a 32-bit mask and mult is jiffy_ns << shift, so that a
	 * count converts by one 32x32 multiply.  jiffy_epoch is the low word
	 * of jiffies_64 at the epoch.
	 */
	u32 jiffy_ns;
	u32 jiffy_epoch;
};

/* Two copies switched by a latch sequence: a reader that interrupted the writer still finds a whole one. */
struct sched_clock_latch {
	seqcount_t seq;
	struct sched_clock_read_data read_data[2];
};

/* The shortcut's conversion of jiffies_64's low word j (exact where jiffy_ns is set: see jiffy_shortcut). */
u64 sched_clock_jiffy_ns(const struct sched_clock_read_data *rd, u32 j)
{
	return rd->epoch_ns + (u64)(j - rd->jiffy_epoch) * rd->jiffy_ns;
}

/*
 * The read of the copies in l at the jiffies count *count (always
 * jiffies_64 but in tests) by the shortcut.  False for a copy without the
 * shortcut and for a read that raced an update of the copies; those take
 * the general loop (sched_clock_any).
 */
bool sched_clock_jiffies(const struct sched_clock_latch *l, const u64 *count, u64 *res)
{
	const unsigned int seq = raw_read_seqcount(&l->seq);
	const struct sched_clock_read_data *rd = &l->read_data[seq & 1];
	if (unlikely(!rd->jiffy_ns))
		return false;
	*res = sched_clock_jiffy_ns(rd, (u32)*count);
	return likely(!read_seqcount_retry(&l->seq, seq));
}

/* jiffies_64 starts 300000 short of the 32-bit wrap: count from about 0. */
constexpr u32 jiffy_sched_clock_offset = 300000;

u64 jiffy_sched_clock_read()
{
	return jiffies_64 + jiffy_sched_clock_offset;
}

/*
 * The shortcut relies on two exact identities, held against the general
 * conversion by sched_clock.shortcut_matches_general_conversion.
 * With a mask of exactly 32 bits the masked count is the low word of
 * (counter - epoch_cyc), and for the jiffies counter that is
 * (u32)jiffies_64 - (u32)(epoch_cyc - offset).  When mult's low shift bits
 * are zero, count x mult (below 2^64: both factors are below 2^32) shifted
 * right by shift is exactly count x (mult >> shift).  Other records keep
 * jiffy_ns 0 and are read by the general conversion.
 */
void jiffy_shortcut(sched_clock_read_data *rd)
{
	const bool exact = rd->read_sched_clock == jiffy_sched_clock_read && rd->sched_clock_mask == 0xffffffffu &&
			   rd->shift < 32 && (rd->mult & ((1u << rd->shift) - 1)) == 0;
	rd->jiffy_epoch = (u32)rd->epoch_cyc - jiffy_sched_clock_offset;
	rd->jiffy_ns = exact ? rd->mult >> rd->shift : 0;
}

/* The rest of the clock's state, beside the copies (sched_clock_copies). */
struct clock_data {
	ktime_t wrap_kt;
	unsigned long rate;
	u64 (*actual_read_sched_clock)(void);
};

clock_data cd = {
	.wrap_kt = 0,
	.rate = 0,
	.actual_read_sched_clock = jiffy_sched_clock_read,
};

struct hrtimer sched_clock_timer;

/* Written here only. */
struct sched_clock_latch sched_clock_copies = {
	.seq = SEQCNT_ZERO,
	.read_data = { { .epoch_ns = 0, .epoch_cyc = 0, .sched_clock_mask = 0,
			 .read_sched_clock = jiffy_sched_clock_read, .mult = 1000000, .shift = 0,
			 .jiffy_ns = 0, .jiffy_epoch = 0 },
		       {} },
};

u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift)
{
	return (cyc * mult) >> shift;
}

u64 suspended_sched_clock_read()
{
	return sched_clock_copies.read_data[sched_clock_copies.seq.sequence & 1].epoch_cyc;
}

void update_clock_read_data(sched_clock_read_data *rd)
{
	jiffy_shortcut(rd);
	sched_clock_copies.read_data[1] = *rd;
	raw_write_seqcount_latch(&sched_clock_copies.seq);
	sched_clock_copies.read_data[0] = *rd;
	raw_write_seqcount_latch(&sched_clock_copies.seq);
}

void update_sched_clock()
{
	sched_clock_read_data rd = sched_clock_copies.read_data[0];
	const u64 cyc = cd.actual_read_sched_clock();
	rd.epoch_ns += cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	rd.epoch_cyc = cyc;
	update_clock_read_data(&rd);
}

/* Reads through whichever source is registered. */
u64 sched_clock_any()
{
	u64 res;
	unsigned int seq;
	do {
		seq = raw_read_seqcount(&sched_clock_copies.seq);
		const sched_clock_read_data *rd = &sched_clock_copies.read_data[seq & 1];
		const u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
		res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
	} while (read_seqcount_retry(&sched_clock_copies.seq, seq));
	return res;
}

enum hrtimer_restart sched_clock_poll(struct hrtimer *timer)
{
	update_sched_clock();
	/* The count of missed periods does not matter: the epoch was just renewed. */
	(void)hrtimer_forward(timer, ktime_get(), cd.wrap_kt);
	return HRTIMER_RESTART;
}

} // namespace

extern "C" {

int sched_clock_running;

u64 sched_clock(void)
{
	u64 res;
	if (likely(sched_clock_jiffies(&sched_clock_copies, &jiffies_64, &res)))
		return res;
	return sched_clock_any();
}

u64 sched_clock_cpu(int)
{
	return sched_clock_running ? sched_clock() : 0;
}

void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate)
{
	if (cd.rate > rate)
		return;
	WARN_ON(!irqs_disabled());

	u32 new_mult, new_shift;
	clocks_calc_mult_shift(&new_mult, &new_shift, (u32)rate, (u32)NSEC_PER_SEC, 3600);
	const u64 new_mask = CLOCKSOURCE_MASK(bits);
	cd.rate = rate;
	const u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
	cd.wrap_kt = (ktime_t)wrap;

	sched_clock_read_data rd = sched_clock_copies.read_data[0];
	const u64 new_epoch = read();
	const u64 cyc = cd.actual_read_sched_clock();
	const u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
	cd.actual_read_sched_clock = read;

	rd.read_sched_clock = read;
	rd.sched_clock_mask = new_mask;
	rd.mult = new_mult;
	rd.shift = new_shift;
	rd.epoch_cyc = new_epoch;
	rd.epoch_ns = ns;
	update_clock_read_data(&rd);

	unsigned long r = rate;
	char r_unit = ' ';
	if (r >= 4000000) {
		r /= 1000000;
		r_unit = 'M';
	} else if (r >= 1000) {
		r /= 1000;
		r_unit = 'k';
	}
	const u64 res = cyc_to_ns(1ULL, new_mult, new_shift);
	pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", (unsigned)bits, r,
		r_unit, (unsigned long long)res, (unsigned long long)wrap);
}

void sched_clock_postinit(void)
{
	if (cd.actual_read_sched_clock == jiffy_sched_clock_read)
		sched_clock_register(jiffy_sched_clock_read, 32, HZ);
	update_sched_clock();
	hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sched_clock_timer.function = sched_clock_poll;
	hrtimer_start_range_ns(&sched_clock_timer, cd.wrap_kt, 0, HRTIMER_MODE_REL);
}

int sched_clock_suspend(void)
{
	update_sched_clock();
	/* Whether it was queued does not matter: it is not, from here on. */
	(void)hrtimer_cancel(&sched_clock_timer);
	sched_clock_copies.read_data[0].read_sched_clock = suspended_sched_clock_read;
	jiffy_shortcut(&sched_clock_copies.read_data[0]);
	return 0;
}

void sched_clock_resume(void)
{
	sched_clock_copies.read_data[0].epoch_cyc = cd.actual_read_sched_clock();
	hrtimer_start_range_ns(&sched_clock_timer, cd.wrap_kt, 0, HRTIMER_MODE_REL);
	sched_clock_copies.read_data[0].read_sched_clock = cd.actual_read_sched_clock;
	jiffy_shortcut(&sched_clock_copies.read_data[0]);
}

void sched_clock_init(void)
{
	sched_clock_running = 1;
}

u64 cpu_clock(int)
{
	return sched_clock();
}

u64 local_clock(void)
{
	return sched_clock();
}

u64 running_clock(void)
{
	return sched_clock();
}

} // extern "C"

#ifdef CONFIG_KTEST
namespace {
u64 other_sched_clock_read()
{
	return 0;
}
} // namespace

/*
 * Test equipment: the conversion of a record made of the given values (the
 * jiffies counter as its source, or another) at jiffies_64 = now, by the
 * shortcut (sched_clock_jiffies, as sched_clock reads it) over a
 * latch at sequence seq with the record in the copy seq selects and a
 * decoy in the other, and by the general conversion.  Returns whether the
 * inline read took the shortcut (*shortcut is then set); publishing the
 * record gives it the shortcut exactly then.
 */
extern "C" bool sched_clock_convert_both(u64 epoch_ns, u64 epoch_cyc, u64 mask, bool jiffies_source, u32 mult,
					 u32 shift, u64 now, unsigned int seq, u64 *shortcut, u64 *general)
{
	sched_clock_read_data rd = {};
	rd.epoch_ns = epoch_ns;
	rd.epoch_cyc = epoch_cyc;
	rd.sched_clock_mask = mask;
	rd.read_sched_clock = jiffies_source ? jiffy_sched_clock_read : other_sched_clock_read;
	rd.mult = mult;
	rd.shift = shift;
	jiffy_shortcut(&rd);
	const u64 cyc = now + jiffy_sched_clock_offset;
	*general = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);

	/* The decoy converts with the shortcut, to other values. */
	sched_clock_read_data decoy = rd;
	decoy.epoch_ns = ~rd.epoch_ns;
	decoy.jiffy_ns = rd.jiffy_ns ? rd.jiffy_ns + 1 : 1;
	sched_clock_latch latch = {};
	latch.seq.sequence = seq;
	latch.read_data[seq & 1] = rd;
	latch.read_data[~seq & 1] = decoy;
	return sched_clock_jiffies(&latch, &now, shortcut);
}
#endif
