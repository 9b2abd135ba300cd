/*
 * Tests of the 32-bit atomic operations, exchange and bit operations, each
 * run twice: once in the LL/SC form the kernel is built with and once in
 * the interrupts-off form, both instantiated here.
 */
#include <vexor/ktest.h>
#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/irqflags.h>
#include <vexor/spinlock.h>

namespace {

template <bool B>
struct form {
	static constexpr bool llsc = B;
};

/* Runs body with the LL/SC form and then with the interrupts-off form. */
template <typename Fn>
void both_forms(Fn body)
{
	body(form<true>{});
	body(form<false>{});
}

/* Drops a lock that a successful atomic_dec_and_lock returned with. */
void release(raw_spinlock_t *lock)
	__no_thread_safety_because("the test checks the try-lock result by value, so the lock is not known held")
{
	raw_spin_unlock(lock);
}

} // namespace

KTEST(atomic, counter_operations, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		atomic_t v = ATOMIC_INIT(5);
		atomic_add<L>(3, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), 8);
		atomic_sub<L>(10, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), -2);
		KT_EXPECT_EQ(t, atomic_add_return<L>(2, &v), 0);
		KT_EXPECT_EQ(t, atomic_sub_return<L>(1, &v), -1);
		KT_EXPECT(t, atomic_inc_and_test<L>(&v));
		KT_EXPECT(t, !atomic_dec_and_test<L>(&v));
		KT_EXPECT(t, atomic_add_negative<L>(0, &v));
		atomic_set(&v, 0x7fffffff);
		KT_EXPECT_EQ(t, atomic_inc_return<L>(&v), (int)0x80000000);	/* wraps */
		atomic_set(&v, 0xf0);
		atomic_and<L>(0x3c, &v);
		atomic_or<L>(0x100, &v);
		atomic_xor<L>(0x101, &v);
		KT_EXPECT_EQ(t, atomic_read(&v), 0x31);
	});
}

/*
 * Each operation with and without a result, over a table: the value
 * returned and the value stored agree with plain arithmetic in both forms.
 */
KTEST(atomic, operations_match_arithmetic, KTEST_STAGE_EARLY)
{
	static const struct {
		int start, operand;
	} cases[] = {
		{ 0, 0 }, { 5, 3 }, { -2, 7 }, { 0x7fffffff, 1 }, { (int)0x80000000, -1 },
		{ 0x0f0f0f0f, (int)0xff00ff00 }, { -1, -1 }, { 0x12345678, 0x7fff },
	};
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		for (const auto &c : cases) {
			const unsigned a = (unsigned)c.start, b = (unsigned)c.operand;
			atomic_t v = ATOMIC_INIT(c.start);
			KT_EXPECT_EQ(t, atomic_add_return<L>(c.operand, &v), (int)(a + b));
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a + b));
			atomic_set(&v, c.start);
			KT_EXPECT_EQ(t, atomic_sub_return<L>(c.operand, &v), (int)(a - b));
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a - b));
			atomic_set(&v, c.start);
			atomic_add<L>(c.operand, &v);
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a + b));
			atomic_set(&v, c.start);
			atomic_sub<L>(c.operand, &v);
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a - b));
			atomic_set(&v, c.start);
			atomic_and<L>(c.operand, &v);
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a & b));
			atomic_set(&v, c.start);
			atomic_or<L>(c.operand, &v);
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a | b));
			atomic_set(&v, c.start);
			atomic_xor<L>(c.operand, &v);
			KT_EXPECT_EQ(t, atomic_read(&v), (int)(a ^ b));
			atomic_set(&v, c.start);
			KT_EXPECT_EQ(t, atomic_xchg<L>(&v, c.operand), c.start);
			KT_EXPECT_EQ(t, atomic_read(&v), c.operand);
		}
	});
}

KTEST(atomic, exchange_and_conditional, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		atomic_t v = ATOMIC_INIT(7);
		KT_EXPECT_EQ(t, atomic_xchg<L>(&v, 9), 7);
		KT_EXPECT_EQ(t, atomic_cmpxchg<L>(&v, 8, 1), 9);	/* mismatch: unchanged */
		KT_EXPECT_EQ(t, atomic_read(&v), 9);
		KT_EXPECT_EQ(t, atomic_cmpxchg<L>(&v, 9, 1), 9);
		KT_EXPECT_EQ(t, atomic_read(&v), 1);
		KT_EXPECT(t, atomic_add_unless<L>(&v, 5, 0));
		KT_EXPECT_EQ(t, atomic_read(&v), 6);
		KT_EXPECT(t, !atomic_add_unless<L>(&v, 5, 6));
		KT_EXPECT_EQ(t, atomic_dec_if_positive<L>(&v), 5);
		atomic_set(&v, 0);
		KT_EXPECT_EQ(t, atomic_dec_if_positive<L>(&v), -1);
		KT_EXPECT_EQ(t, atomic_read(&v), 0);
		KT_EXPECT(t, !atomic_inc_not_zero<L>(&v));

		void *p = nullptr;
		int x;
		KT_EXPECT(t, cmpxchg<L>(&p, (void *)nullptr, (void *)&x) == nullptr);
		KT_EXPECT(t, xchg<L>(&p, (void *)nullptr) == &x);
		KT_EXPECT(t, p == nullptr);
	});
}

/* Interrupts stay as they were around the fallback. */
KTEST(atomic, fallback_restores_interrupt_state, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		atomic_t v = ATOMIC_INIT(0);
		bool before = irqs_disabled();
		atomic_inc<L>(&v);
		(void)atomic_cmpxchg<L>(&v, 1, 2);
		KT_EXPECT_EQ(t, irqs_disabled(), before);
		KT_EXPECT_EQ(t, atomic_read(&v), 2);
	});
}

KTEST(bitops, set_clear_change_across_words, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		unsigned long map[3] = { 0, 0, 0 };
		set_bit<L>(0, map);
		set_bit<L>(31, map);
		set_bit<L>(32, map);
		set_bit<L>(95, map);
		KT_EXPECT_EQ(t, map[0], 0x80000001ul);
		KT_EXPECT_EQ(t, map[1], 1ul);
		KT_EXPECT_EQ(t, map[2], 0x80000000ul);
		clear_bit<L>(31, map);
		change_bit<L>(33, map);
		change_bit<L>(32, map);
		KT_EXPECT_EQ(t, map[0], 1ul);
		KT_EXPECT_EQ(t, map[1], 2ul);
		KT_EXPECT_EQ(t, test_and_set_bit<L>(40, map), 0);
		KT_EXPECT_EQ(t, test_and_set_bit<L>(40, map), 1);
		KT_EXPECT_EQ(t, test_and_clear_bit<L>(40, map), 1);
		KT_EXPECT_EQ(t, test_and_clear_bit<L>(40, map), 0);
		KT_EXPECT_EQ(t, test_and_change_bit<L>(95, map), 1);
		KT_EXPECT_EQ(t, test_and_change_bit<L>(95, map), 0);
		KT_EXPECT_EQ(t, test_and_set_bit_lock<L>(64, map), 0);
		clear_bit_unlock<L>(64, map);
		KT_EXPECT_EQ(t, map[2], 0x80000000ul);
		KT_EXPECT(t, test_bit(33, map) && !test_bit(34, map));
	});
}

namespace {

/* Bit N set, cleared and changed with N known at build time and with N read at run time. */
template <bool L, unsigned long N>
bool constant_and_variable_nr_agree()
{
	volatile unsigned long runtime_nr = N;
	const unsigned long nr = runtime_nr;
	static const unsigned long starts[] = { 0ul, ~0ul, 0x5a5a5a5aul, 0x80000001ul };
	for (unsigned long start : starts) {
		unsigned long a[2] = { start, ~start }, b[2] = { start, ~start };
		set_bit<L>(N, a);
		set_bit<L>(nr, b);
		if (a[0] != b[0] || a[1] != b[1] || !test_bit(nr, a))
			return false;
		change_bit<L>(N, a);
		change_bit<L>(nr, b);
		if (a[0] != b[0] || a[1] != b[1] || test_bit(nr, a))
			return false;
		change_bit<L>(N, a);
		change_bit<L>(nr, b);
		clear_bit<L>(N, a);
		clear_bit<L>(nr, b);
		if (a[0] != b[0] || a[1] != b[1] || test_bit(nr, a))
			return false;
		/* Only bit N moved. */
		const unsigned long untouched = ~__BITOPS_MASK(nr);
		if ((a[nr >> 5] & untouched) != ((nr >> 5 ? ~start : start) & untouched))
			return false;
	}
	return true;
}

template <bool L, unsigned long... N>
bool all_agree()
{
	return (constant_and_variable_nr_agree<L, N>() && ...);
}

} // namespace

/* Bit numbers known at build time take immediate forms: they must act as the general ones. */
KTEST(bitops, constant_bit_numbers_match_variable_ones, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		constexpr bool L = decltype(f)::llsc;
		KT_EXPECT(t, (all_agree<L, 0, 1, 2, 15, 16, 17, 30, 31, 32, 33, 47, 48, 63>()));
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

/* The lock is taken only for the decrement that reaches zero (out of line: the kernel's form only). */
KTEST(atomic, dec_and_lock, KTEST_STAGE_EARLY)
{
	static raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock);
	atomic_t v = ATOMIC_INIT(2);
	KT_EXPECT_EQ(t, atomic_dec_and_lock(&v, &lock), 0);
	KT_EXPECT(t, !raw_spin_is_locked(&lock));
	KT_EXPECT_EQ(t, atomic_read(&v), 1);
	KT_EXPECT_EQ(t, atomic_dec_and_lock(&v, &lock), 1);
	KT_EXPECT(t, raw_spin_is_locked(&lock));
	KT_EXPECT_EQ(t, atomic_read(&v), 0);
	release(&lock);
}

