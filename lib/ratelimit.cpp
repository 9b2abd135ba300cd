/*
 * The message rate limiter.  A contended state refuses at once rather than
 * waiting, so a burst of callers on both CPUs never spins on it; such a
 * refusal is not counted.  Relies on jiffies and the spin lock.
 */
#include <vexor/ratelimit.h>

#include <vexor/irqflags.h>
#include <vexor/printk.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;

	unsigned long flags;
	local_irq_save(flags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	if (!rs->begin)
		rs->begin = jiffies;
	if (time_is_before_jiffies(rs->begin + (unsigned long)rs->interval)) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}

	int ret;
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock(&rs->lock);
	local_irq_restore(flags);
	return ret;
}
