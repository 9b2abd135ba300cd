/*
 * The global load average.  Each CPU folds the change of its active count
 * (runnable plus uninterruptible) into calc_load_tasks once per window;
 * the CPU with the jiffies duty samples it 10 ticks into the window and
 * decays the three averages.  CPUs in tickless idle fold their change into
 * one of two idle slots, so a sleeping CPU needs no lock and no tick.
 */
#include <vexor/loadavg.h>

#include <asm/barrier.h>
#include <vexor/jiffies.h>

#include "sched.h"

namespace {

atomic_t calc_load_idle[2];
int calc_load_idx;

long calc_load_fold_active(struct rq *this_rq)
{
	const long nr_active = (long)this_rq->nr_running + this_rq->nr_uninterruptible;
	long delta = 0;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	return (load * exp + active * (FIXED_1 - exp) + FIXED_1 / 2) >> FSHIFT;
}

/* x^n in fixed point, by squaring, rounding every product. */
unsigned long fixed_power_int(unsigned long x, unsigned int n)
{
	unsigned long result = FIXED_1;
	while (n) {
		if (n & 1) {
			result = (result * x + FIXED_1 / 2) >> FSHIFT;
		}
		n >>= 1;
		if (n)
			x = (x * x + FIXED_1 / 2) >> FSHIFT;
	}
	return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, n), active);
}

long calc_load_fold_idle()
{
	const int idx = calc_load_idx & 1;
	if (atomic_read(&calc_load_idle[idx]))
		return atomic_xchg(&calc_load_idle[idx], 0);
	return 0;
}

void calc_global_nohz()
{
	if (!time_before(jiffies, calc_load_update + 10)) {
		const unsigned int n = 1 + (unsigned int)((jiffies - calc_load_update - 10) / LOAD_FREQ);
		long active = atomic_read(&calc_load_tasks);
		const unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, a, n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, a, n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, a, n);
		calc_load_update += n * LOAD_FREQ;
	}
}

} // namespace

extern "C" {

unsigned long avenrun[3];
atomic_t calc_load_tasks;
unsigned long calc_load_update = (unsigned long)INITIAL_JIFFIES + LOAD_FREQ;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

void calc_global_load_tick(struct rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	const long delta = calc_load_fold_active(this_rq);
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(unsigned long)
{
	if (time_before(jiffies, calc_load_update + 10))
		return;

	const long delta = calc_load_fold_idle();
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);

	const long active = atomic_read(&calc_load_tasks);
	const unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
	avenrun[0] = calc_load(avenrun[0], EXP_1, a);
	avenrun[1] = calc_load(avenrun[1], EXP_5, a);
	avenrun[2] = calc_load(avenrun[2], EXP_15, a);
	calc_load_update += LOAD_FREQ;

	calc_global_nohz();

	smp_wmb();
	calc_load_idx++;
}

void calc_load_enter_idle(void)
{
	struct rq *this_rq = this_rq();
	const long delta = calc_load_fold_active(this_rq);
	if (delta) {
		int idx = calc_load_idx;
		if (!time_before(jiffies, calc_load_update))
			idx++;
		atomic_add((int)delta, &calc_load_idle[idx & 1]);
	}
}

void calc_load_exit_idle(void)
{
	struct rq *this_rq = this_rq();
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	this_rq->calc_load_update = calc_load_update;
	if (time_before(jiffies, calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

} // extern "C"
