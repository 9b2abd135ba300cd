/*
 * Per-CPU reference counts: initialisation, the switches between per-CPU
 * and atomic mode, kill and reinit (the get and put fast paths are inline
 * in the header).
 *
 * A switch to atomic mode sets the atomic bit and queues an RCU-sched
 * callback.  Gets and puts run with interrupts off, so once the grace
 * period has passed no CPU is still between reading the mode and touching
 * its word: the words are final, and their sum goes into the count (minus
 * the bias that kept the count from reaching 0 meanwhile).  Gets and puts
 * that met the atomic bit during the grace period went to the count
 * directly; both halves are added, so none is lost.  The switch holds a
 * reference of its own until the confirmation has run, so release cannot
 * run under the callback's feet.
 */
#include <vexor/percpu-refcount.h>

#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/percpu.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/wait.h>

namespace {

DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
	return reinterpret_cast<unsigned long *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

bool switch_idle(struct percpu_ref *ref)
{
	return !*static_cast<percpu_ref_func_t *volatile *>(&ref->confirm_switch);
}

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	ref->confirm_switch(ref);
	ref->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);
	/* The switch's own reference: this may be the release. */
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	/*
	 * The count had the bias on top of what it held; adding the words
	 * less the bias leaves the true count.  Wrapping arithmetic: the
	 * words of one CPU may be "negative" where puts outran gets.
	 */
	atomic_add_return(static_cast<int>(count - PERCPU_COUNT_BIAS), &ref->count);
	WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
		  reinterpret_cast<void *>(ref->release), static_cast<long>(atomic_read(&ref->count)));

	percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch) {
			/* Already atomic: confirm after a grace period of its own, once no switch runs. */
			wait_event(percpu_ref_switch_waitq, switch_idle(ref));
			ref->confirm_switch = confirm_switch;
			percpu_ref_get(ref);
			call_rcu_sched(&ref->rcu, percpu_ref_call_confirm_rcu);
		}
		return;
	}

	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;

	/* Only one switch may run: a second one here would lose the first's confirmation. */
	WARN_ON_ONCE(ref->confirm_switch);
	ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;

	percpu_ref_get(ref);	/* put after the confirmation */
	call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned int cpu;

	BUG_ON(!percpu_count);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;

	wait_event(percpu_ref_switch_waitq, switch_idle(ref));

	atomic_add_return(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);

	/*
	 * The words may still hold what the last per-CPU period left; they are
	 * zeroed before the atomic bit clears, and the full barrier puts the
	 * bias and the zeroes before it, so a CPU that sees per-CPU mode sees
	 * both.
	 */
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC, __ATOMIC_RELEASE);
}

} // namespace

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	void *words = __alloc_percpu_gfp(sizeof(unsigned long), alignof(unsigned long), gfp);
	ref->percpu_count_ptr = reinterpret_cast<unsigned long>(words);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;

	unsigned long start_count = 0;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	else
		start_count += PERCPU_COUNT_BIAS;

	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_set(&ref->count, static_cast<int>(start_count));
	ref->release = release;
	ref->confirm_switch = nullptr;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	if (percpu_count) {
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	ref->force_atomic = true;
	__percpu_ref_switch_to_atomic(ref, confirm_switch);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	ref->force_atomic = false;
	if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	WARN_ONCE(ref->percpu_count_ptr & __PERCPU_REF_DEAD, "%s called more than once on %pf!",
		  "percpu_ref_kill_and_confirm", reinterpret_cast<void *>(ref->release));
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_to_atomic(ref, confirm_kill);
	percpu_ref_put(ref);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	if (!ref->force_atomic)
		__percpu_ref_switch_to_percpu(ref);
}

} // extern "C"
