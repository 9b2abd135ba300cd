/*
 * The per-CPU pseudo-random generators: one LFSR113 state per possible CPU,
 * seeded weakly from the tick counter and the cycle counter at the core
 * initcall level, reseeded from the entropy pool at the late level and once
 * more when the pool becomes ready, and stirred with fresh entropy every 40
 * to 79 seconds by a timer.
 *
 * A generator step on a CPU's own state takes no lock: there is no kernel
 * preemption, so a thread is not moved between reading and writing it.
 * Seeding writes other CPUs' states unlocked; a step racing with it only
 * gets a value of poorer quality.
 *
 */
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/percpu.h>
#include <vexor/random.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/timer.h>

#include <asm/timex.h>

namespace {

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

struct rnd_state *cpu_rnd_state(unsigned int cpu)
{
	return &per_cpu(net_rand_state, cpu);
}

struct rnd_state *this_cpu_rnd_state()
{
	return this_cpu_ptr(&net_rand_state);
}

constexpr u32 bounded(u32 v, u32 m)
{
	return v < m ? v + m : v;
}

void prandom_warmup(struct rnd_state *state)
{
	for (int i = 0; i < 10; i++)
		(void)prandom_u32_state(state);
}

void __prandom_timer(unsigned long data);

constinit struct timer_list seed_timer = {};

/* Serialises reseeding; a reseed requested while one runs is dropped. */
constinit raw_spinlock_t reseed_lock = __RAW_SPIN_LOCK_UNLOCKED(reseed_lock);
bool reseed_latch;

void __prandom_reseed(bool late)
{
	unsigned long flags = arch_local_irq_save();
	if (!raw_spin_trylock(&reseed_lock)) {
		arch_local_irq_restore(flags);
		return;
	}
	/* The early reseed runs once; late ones always. */
	if (!reseed_latch || late) {
		reseed_latch = true;
		int cpu;
		for_each_possible_cpu(cpu) {
			struct rnd_state *state = cpu_rnd_state(static_cast<unsigned int>(cpu));
			u32 seeds[4];

			get_random_bytes(seeds, sizeof(seeds));
			state->s1 = bounded(seeds[0], 2);
			state->s2 = bounded(seeds[1], 8);
			state->s3 = bounded(seeds[2], 16);
			state->s4 = bounded(seeds[3], 128);
			prandom_warmup(state);
		}
	}
	raw_spin_unlock_irqrestore(&reseed_lock, flags);
}

void __prandom_timer(unsigned long data)
{
	u32 entropy;

	get_random_bytes(&entropy, sizeof(entropy));
	prandom_seed(entropy);

	/* 40 to 79 seconds from now. */
	unsigned int expires = 40 + static_cast<unsigned int>((static_cast<u64>(prandom_u32()) * 40) >> 32);
	seed_timer.expires = jiffies + __msecs_to_jiffies(expires * 1000);
	add_timer(&seed_timer);
}

int __init prandom_init()
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = cpu_rnd_state(static_cast<unsigned int>(cpu));
		u32 seed = (static_cast<u32>(cpu) + static_cast<u32>(jiffies)) ^ random_get_entropy();

		state->s1 = bounded(seed * 69069u, 2);
		state->s2 = bounded(state->s1 * 69069u, 8);
		state->s3 = bounded(state->s2 * 69069u, 16);
		state->s4 = bounded(state->s3 * 69069u, 128);
		prandom_warmup(state);
	}
	return 0;
}
core_initcall(prandom_init);

int __init prandom_reseed()
{
	__prandom_reseed(false);
	setup_timer(&seed_timer, __prandom_timer, 0);
	set_timer_slack(&seed_timer, 1000);
	seed_timer.expires = jiffies + 40000;
	add_timer(&seed_timer);
	return 0;
}
late_initcall(prandom_reseed);

} // namespace

u32 prandom_u32(void)
{
	return prandom_u32_state(this_cpu_rnd_state());
}

void prandom_bytes(void *buf, size_t nbytes)
{
	prandom_bytes_state(this_cpu_rnd_state(), buf, nbytes);
}

/* Mixes entropy into s1 of every CPU's state; s2 to s4 are left alone. */
void prandom_seed(u32 entropy)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct rnd_state *state = cpu_rnd_state(static_cast<unsigned int>(cpu));

		state->s1 = bounded(state->s1 ^ entropy, 2);
		prandom_warmup(state);
	}
}

void prandom_reseed_late(void)
{
	__prandom_reseed(true);
}
