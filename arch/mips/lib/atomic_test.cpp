/*
 * Tests of the 32-bit atomic operations, exchange and bit operations, each
 * run twice: once through the LL/SC loops and once through the
 * interrupts-off fallback, by switching cpu_data's LL/SC option around the
 * test.
 */
#include <vexor/ktest.h>
#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/irqflags.h>
#include <vexor/spinlock.h>

namespace {

/* Runs body with LL/SC recorded and then without, restoring the option. */
template <typename Fn>
void both_paths(Fn body)
{
	u64 saved = cpu_data[0].options;
	cpu_data[0].options = saved | MIPS_CPU_LLSC;
	body(1);
	cpu_data[0].options = saved & ~MIPS_CPU_LLSC;
	body(0);
	cpu_data[0].options = saved;
}

/* Drops a lock that a successful atomic_dec_and_lock returned with. */
void release(raw_spinlock_t *lock) __no_thread_safety
{
	raw_spin_unlock(lock);
}

} // namespace

KTEST(atomic, counter_operations, KTEST_STAGE_EARLY)
{
	both_paths([&](int llsc) {
		atomic_t v = ATOMIC_INIT(5);
		atomic_add(3, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), 8);
		atomic_sub(10, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), -2);
		KT_EXPECT_EQ(t, atomic_add_return(2, &v), 0);
		KT_EXPECT_EQ(t, atomic_sub_return(1, &v), -1);
		KT_EXPECT(t, atomic_inc_and_test(&v));
		KT_EXPECT(t, !atomic_dec_and_test(&v));
		KT_EXPECT(t, atomic_add_negative(0, &v));
		atomic_set(&v, 0x7fffffff);
		KT_EXPECT_EQ(t, atomic_inc_return(&v), (int)0x80000000);	/* wraps */
		atomic_set(&v, 0xf0);
		atomic_and(0x3c, &v);
		atomic_or(0x100, &v);
		atomic_xor(0x101, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), 0x31);
		KT_EXPECT_EQ(t, llsc == 0 || llsc == 1, true);
	});
}

KTEST(atomic, exchange_and_conditional, KTEST_STAGE_EARLY)
{
	both_paths([&](int) {
		atomic_t v = ATOMIC_INIT(7);
		KT_EXPECT_EQ(t, atomic_xchg(&v, 9), 7);
		KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 8, 1), 9);	/* mismatch: unchanged */
		KT_EXPECT_EQ(t, atomic_read(&v), 9);
		KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 9, 1), 9);
		KT_EXPECT_EQ(t, atomic_read(&v), 1);
		KT_EXPECT(t, atomic_add_unless(&v, 5, 0));
		KT_EXPECT_EQ(t, atomic_read(&v), 6);
		KT_EXPECT(t, !atomic_add_unless(&v, 5, 6));
		KT_EXPECT_EQ(t, atomic_dec_if_positive(&v), 5);
		atomic_set(&v, 0);
		KT_EXPECT_EQ(t, atomic_dec_if_positive(&v), -1);
		KT_EXPECT_EQ(t, atomic_read(&v), 0);
		KT_EXPECT(t, !atomic_inc_not_zero(&v));

		void *p = nullptr;
		int x;
		KT_EXPECT(t, cmpxchg(&p, nullptr, &x) == nullptr);
		KT_EXPECT(t, xchg(&p, nullptr) == &x);
		KT_EXPECT(t, p == nullptr);
	});
}

/* Interrupts stay as they were around the fallback. */
KTEST(atomic, fallback_restores_interrupt_state, KTEST_STAGE_EARLY)
{
	both_paths([&](int) {
		atomic_t v = ATOMIC_INIT(0);
		bool before = irqs_disabled();
		atomic_inc(&v);
		(void)atomic_cmpxchg(&v, 1, 2);
		KT_EXPECT_EQ(t, irqs_disabled(), before);
		KT_EXPECT_EQ(t, atomic_read(&v), 2);
	});
}

KTEST(bitops, set_clear_change_across_words, KTEST_STAGE_EARLY)
{
	both_paths([&](int) {
		unsigned long map[3] = { 0, 0, 0 };
		set_bit(0, map);
		set_bit(31, map);
		set_bit(32, map);
		set_bit(95, map);
		KT_EXPECT_EQ(t, map[0], 0x80000001ul);
		KT_EXPECT_EQ(t, map[1], 1ul);
		KT_EXPECT_EQ(t, map[2], 0x80000000ul);
		clear_bit(31, map);
		change_bit(33, map);
		change_bit(32, map);
		KT_EXPECT_EQ(t, map[0], 1ul);
		KT_EXPECT_EQ(t, map[1], 2ul);
		KT_EXPECT_EQ(t, test_and_set_bit(40, map), 0);
		KT_EXPECT_EQ(t, test_and_set_bit(40, map), 1);
		KT_EXPECT_EQ(t, test_and_clear_bit(40, map), 1);
		KT_EXPECT_EQ(t, test_and_clear_bit(40, map), 0);
		KT_EXPECT_EQ(t, test_and_change_bit(95, map), 1);
		KT_EXPECT_EQ(t, test_and_change_bit(95, map), 0);
		KT_EXPECT_EQ(t, test_and_set_bit_lock(64, map), 0);
		clear_bit_unlock(64, map);
		KT_EXPECT_EQ(t, map[2], 0x80000000ul);
		KT_EXPECT(t, test_bit(33, map) && !test_bit(34, map));
	});
}

KTEST(bitops, searches, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, __ffs(0x80000000ul), 31ul);
	KT_EXPECT_EQ(t, __ffs(0x18ul), 3ul);
	KT_EXPECT_EQ(t, __fls(0x18ul), 4ul);
	KT_EXPECT_EQ(t, ffs(0), 0);
	KT_EXPECT_EQ(t, ffs(1), 1);
	KT_EXPECT_EQ(t, fls(0), 0);
	KT_EXPECT_EQ(t, fls(0x80000000u), 32);
	KT_EXPECT_EQ(t, ffz(0x0000ffffu), 16ul);
}

/* The lock is taken only for the decrement that reaches zero. */
KTEST(atomic, dec_and_lock, KTEST_STAGE_EARLY)
{
	both_paths([&](int) {
		static raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock);
		atomic_t v = ATOMIC_INIT(2);
		KT_EXPECT_EQ(t, atomic_dec_and_lock(&v, &lock), 0);
		KT_EXPECT(t, !raw_spin_is_locked(&lock));
		KT_EXPECT_EQ(t, atomic_read(&v), 1);
		KT_EXPECT_EQ(t, atomic_dec_and_lock(&v, &lock), 1);
		KT_EXPECT(t, raw_spin_is_locked(&lock));
		KT_EXPECT_EQ(t, atomic_read(&v), 0);
		release(&lock);
	});
}

