/*
 * Tests of the ticket spin lock and the read-write spin lock.  Only one CPU
 * runs kernel code, so a second owner or waiter is simulated by taking a
 * ticket or a read count directly on the lock word.  The lock operations
 * run twice, through the LL/SC loops and through the interrupts-off
 * fallback, by switching cpu_data's LL/SC option around the test.  Tests
 * that need interrupts enabled enable them with every interrupt line
 * masked in Status, so nothing can actually arrive.
 */
#include <vexor/ktest.h>
#include <vexor/spinlock.h>
#include <vexor/lglock.h>
#include <vexor/percpu.h>
#include <vexor/smp.h>
#include <vexor/bottom_half.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <asm/cpu-info.h>

namespace {

template <typename Fn>
void both_paths(Fn body)
{
	u64 saved = cpu_data[0].options;
	cpu_data[0].options = saved | MIPS_CPU_LLSC;
	body();
	cpu_data[0].options = saved & ~MIPS_CPU_LLSC;
	body();
	cpu_data[0].options = saved;
}

/* Runs body with interrupts enabled in Status but every line masked. */
template <typename Fn>
void with_irqs_enabled_masked(Fn body)
{
	unsigned long status = __irq_read_status();
	__irq_write_status((status & ~0xff1fUL) | 1);
	body();
	__irq_write_status(status);
}

u32 word(const raw_spinlock_t &l) { return l.raw_lock.slock; }

/* The simulated other CPU: takes a ticket and releases it behind our back. */
u16 other_takes_ticket(raw_spinlock_t *l) { return __ticket_next(__arch_spin_take_ticket(&l->raw_lock)); }
void other_releases(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); }

} // namespace

KTEST(spinlock, tickets_are_served_in_order, KTEST_STAGE_EARLY) __no_thread_safety
{
	both_paths([&]() __no_thread_safety {
		DEFINE_RAW_SPINLOCK(l);
		raw_spin_lock(&l);
		KT_EXPECT_EQ(t, word(l), 0x00010000u);
		KT_EXPECT(t, !raw_spin_is_contended(&l));
		KT_EXPECT_EQ(t, other_takes_ticket(&l), 1u);
		KT_EXPECT(t, raw_spin_is_contended(&l));
		KT_EXPECT(t, !raw_spin_trylock(&l));
		KT_EXPECT_EQ(t, word(l), 0x00020000u);	/* the failed try took no ticket */
		raw_spin_unlock(&l);
		/* Served moved on to the other owner's ticket: still held, not ours. */
		KT_EXPECT_EQ(t, word(l), 0x00020001u);
		KT_EXPECT(t, raw_spin_is_locked(&l));
		KT_EXPECT(t, !raw_spin_is_contended(&l));
		KT_EXPECT(t, !raw_spin_trylock(&l));
		other_releases(&l);
		KT_EXPECT(t, !raw_spin_is_locked(&l));
		KT_EXPECT(t, raw_spin_trylock(&l));
		KT_EXPECT_EQ(t, word(l), 0x00030002u);
		raw_spin_unlock(&l);
		KT_EXPECT_EQ(t, word(l), 0x00030003u);
	});
}

KTEST(spinlock, trylock_cases, KTEST_STAGE_EARLY) __no_thread_safety
{
	static const struct {
		u32 before;
		bool taken;
		u32 after;
	} cases[] = {
		{ 0x00000000u, true, 0x00010000u },
		{ 0x00070007u, true, 0x00080007u },	/* waiters came and went: free */
		{ 0xffffffffu, true, 0x0000ffffu },	/* the next half wraps */
		{ 0x00010000u, false, 0x00010000u },
		{ 0x00050003u, false, 0x00050003u },	/* held with a waiter */
		{ 0x0000ffffu, false, 0x0000ffffu },	/* held across the wrap */
	};
	both_paths([&]() __no_thread_safety {
		for (const auto &c : cases) {
			raw_spinlock_t l;
			l.raw_lock.slock = c.before;
			KT_EXPECT_EQ(t, raw_spin_trylock(&l), c.taken);
			KT_EXPECT_EQ(t, word(l), c.after);
		}
	});
}

KTEST(spinlock, word_wraps_in_both_halves, KTEST_STAGE_EARLY) __no_thread_safety
{
	both_paths([&]() __no_thread_safety {
		DEFINE_RAW_SPINLOCK(l);
		for (u32 i = 0; i < 65536; i++) {
			raw_spin_lock(&l);
			raw_spin_unlock(&l);
		}
		KT_EXPECT_EQ(t, word(l), 0u);
		l.raw_lock.slock = 0xffffffffu;
		raw_spin_lock(&l);
		KT_EXPECT_EQ(t, word(l), 0x0000ffffu);
		KT_EXPECT(t, raw_spin_is_locked(&l));
		raw_spin_unlock(&l);
		KT_EXPECT_EQ(t, word(l), 0u);
		KT_EXPECT(t, !raw_spin_is_locked(&l));
	});
}

KTEST(spinlock, unlock_wait_returns_on_a_free_lock, KTEST_STAGE_EARLY) __no_thread_safety
{
	DEFINE_RAW_SPINLOCK(l);
	raw_spin_unlock_wait(&l);
	KT_EXPECT_EQ(t, word(l), 0u);
}

KTEST(spinlock, irqsave_restores_the_state, KTEST_STAGE_EARLY) __no_thread_safety
{
	DEFINE_RAW_SPINLOCK(a);
	DEFINE_RAW_SPINLOCK(b);
	DEFINE_RWLOCK(rw);
	unsigned long fa, fb;

	/* Entered with interrupts off: they stay off. */
	unsigned long outer;
	local_irq_save(outer);
	raw_spin_lock_irqsave(&a, fa);
	raw_spin_unlock_irqrestore(&a, fa);
	KT_EXPECT(t, irqs_disabled());

	with_irqs_enabled_masked([&]() __no_thread_safety {
		raw_spin_lock_irqsave(&a, fa);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_lock_irqsave(&b, fb);	/* nested */
		raw_spin_unlock_irqrestore(&b, fb);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_unlock_irqrestore(&a, fa);
		KT_EXPECT(t, !irqs_disabled());

		raw_spin_lock_irq(&a);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_unlock_irq(&a);
		KT_EXPECT(t, !irqs_disabled());

		read_lock_irqsave(&rw, fa);
		KT_EXPECT(t, irqs_disabled());
		read_unlock_irqrestore(&rw, fa);
		KT_EXPECT(t, !irqs_disabled());
		write_lock_irqsave(&rw, fa);
		KT_EXPECT(t, irqs_disabled());
		write_unlock_irqrestore(&rw, fa);
		KT_EXPECT(t, !irqs_disabled());
		read_lock_irq(&rw);
		KT_EXPECT(t, irqs_disabled());
		read_unlock_irq(&rw);
		write_lock_irq(&rw);
		KT_EXPECT(t, irqs_disabled());
		write_unlock_irq(&rw);
		KT_EXPECT(t, !irqs_disabled());
	});
	KT_EXPECT(t, !raw_spin_is_locked(&a) && !raw_spin_is_locked(&b));
	KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	local_irq_restore(outer);
}

KTEST(spinlock, bh_forms_count_bottom_halves, KTEST_STAGE_EARLY) __no_thread_safety
{
	with_irqs_enabled_masked([&]() __no_thread_safety {
		DEFINE_SPINLOCK(l);
		DEFINE_RWLOCK(rw);
		unsigned int base = preempt_count();

		/* Plain spin locks leave the count alone. */
		spin_lock(&l);
		KT_EXPECT_EQ(t, preempt_count(), base);
		spin_unlock(&l);

		spin_lock_bh(&l);
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		KT_EXPECT(t, in_softirq());
		/* A failed try leaves the count as it was before the call. */
		KT_EXPECT(t, !spin_trylock_bh(&l));
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		spin_unlock_bh(&l);
		KT_EXPECT_EQ(t, preempt_count(), base);

		KT_EXPECT(t, spin_trylock_bh(&l));
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		spin_unlock_bh(&l);

		read_lock_bh(&rw);
		read_lock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base + 2 * SOFTIRQ_DISABLE_OFFSET);
		read_unlock_bh(&rw);
		read_unlock_bh(&rw);
		write_lock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		write_unlock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base);
		KT_EXPECT(t, !spin_is_locked(&l));
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	});
}

KTEST(spinlock, rwlock_readers_exclude_writer, KTEST_STAGE_EARLY) __no_thread_safety
{
	both_paths([&]() __no_thread_safety {
		DEFINE_RWLOCK(rw);
		read_lock(&rw);
		read_lock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 2u);
		KT_EXPECT(t, !write_trylock(&rw));
		KT_EXPECT(t, !write_can_lock(&rw) && read_can_lock(&rw));
		/* A writer is not queued: a reader arriving meanwhile still gets in. */
		KT_EXPECT(t, read_trylock(&rw));
		read_unlock(&rw);
		read_unlock(&rw);
		KT_EXPECT(t, !write_trylock(&rw));
		read_unlock(&rw);
		KT_EXPECT(t, write_trylock(&rw));
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0x80000000u);
		KT_EXPECT(t, !read_trylock(&rw));
		KT_EXPECT(t, !write_trylock(&rw));
		KT_EXPECT(t, !read_can_lock(&rw));
		write_unlock(&rw);
		write_lock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0x80000000u);
		write_unlock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	});
}

KTEST(spinlock, in_lock_functions_covers_the_lock_text, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, +__lock_text_start < +__lock_text_end);
	KT_EXPECT(t, in_lock_functions((unsigned long)__lock_text_start));
	KT_EXPECT(t, !in_lock_functions((unsigned long)__lock_text_end));
	KT_EXPECT(t, !in_lock_functions((unsigned long)__lock_text_start - 1));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_spin_lock));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_write_unlock_bh));
	KT_EXPECT(t, !in_lock_functions((unsigned long)&in_lock_functions));
}

namespace {

constexpr u32 SYNC = 0x0000000fu;
constexpr u32 JR_RA = 0x03e00008u;
bool is_sync(u32 insn) { return (insn & 0xfc00f83fu) == SYNC; }
bool is_sc(u32 insn) { return (insn >> 26) == 0x38; }
bool is_sw(u32 insn) { return (insn >> 26) == 0x2b; }
bool is_sh(u32 insn) { return (insn >> 26) == 0x29; }

/* A SYNC follows the entry point's first SC before it returns. */
bool sync_after_sc(void *fn)
{
	const u32 *p = static_cast<const u32 *>(fn);
	bool seen_sc = false;
	for (int i = 0; i < 256 && p[i] != JR_RA; i++) {
		if (is_sc(p[i]))
			seen_sc = true;
		else if (seen_sc && is_sync(p[i]))
			return true;
	}
	return false;
}

/* A SYNC comes before the entry point's first store or SC. */
bool sync_before_store(void *fn)
{
	const u32 *p = static_cast<const u32 *>(fn);
	for (int i = 0; i < 256 && p[i] != JR_RA; i++) {
		if (is_sync(p[i]))
			return true;
		if (is_sc(p[i]) || (is_sw(p[i]) && ((p[i] >> 21) & 31) != 29) || is_sh(p[i]))
			return false;
	}
	return false;
}

} // namespace

KTEST(spinlock, acquires_and_rwlock_releases_have_barriers, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, sync_after_sc((void *)&_raw_spin_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_spin_trylock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_read_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_read_trylock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_write_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_write_trylock));
	KT_EXPECT(t, sync_before_store((void *)&_raw_read_unlock_irqrestore));
	KT_EXPECT(t, sync_before_store((void *)&_raw_write_unlock_irqrestore));
	KT_EXPECT(t, sync_before_store((void *)&_raw_spin_unlock_irqrestore));
}

namespace {
DEFINE_STATIC_LGLOCK(test_lglock);
}

/*
 * A local lock takes this CPU's bare ticket lock only (no preemption or
 * interrupt change); the global lock takes every CPU's.
 */
KTEST(spinlock, lglock_local_and_global, KTEST_STAGE_EARLY)
{
	arch_spinlock_t *mine = per_cpu_ptr(test_lglock.lock, smp_processor_id());
	auto count = preempt_count();
	lg_local_lock(&test_lglock);
	KT_EXPECT(t, arch_spin_is_locked(mine));
	KT_EXPECT_EQ(t, preempt_count(), count);
	lg_local_unlock(&test_lglock);
	KT_EXPECT(t, !arch_spin_is_locked(mine));

	lg_global_lock(&test_lglock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT(t, arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));
	lg_global_unlock(&test_lglock);
	for_each_possible_cpu(cpu)
		KT_EXPECT(t, !arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));
}
