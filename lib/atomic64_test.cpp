/* Tests of the lock-guarded 64-bit atomic counters. */
#include <vexor/ktest.h>
#include <vexor/atomic.h>
#include <vexor/irqflags.h>

KTEST(atomic64, carry_and_results, KTEST_STAGE_EARLY)
{
	atomic64_t v = ATOMIC64_INIT(0x00000000ffffffffLL);
	KT_EXPECT_EQ(t, atomic64_add_return(1, &v), 0x0000000100000000LL);
	KT_EXPECT_EQ(t, atomic64_sub_return(1, &v), 0x00000000ffffffffLL);	/* borrow back */
	atomic64_set(&v, -1);
	atomic64_add(1, &v);
	KT_EXPECT_EQ(t, atomic64_read(&v), 0LL);
	atomic64_sub(0x100000000LL, &v);
	KT_EXPECT_EQ(t, atomic64_read(&v), -0x100000000LL);
	atomic64_set(&v, 0x7fffffffffffffffLL);
	KT_EXPECT_EQ(t, atomic64_add_return(1, &v), (s64)0x8000000000000000ULL);	/* wraps */
}

KTEST(atomic64, conditional_operations, KTEST_STAGE_EARLY)
{
	atomic64_t v = ATOMIC64_INIT(0);
	KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), -1LL);
	KT_EXPECT_EQ(t, atomic64_read(&v), 0LL);
	atomic64_set(&v, 1);
	KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v), 0LL);
	KT_EXPECT_EQ(t, atomic64_read(&v), 0LL);

	atomic64_set(&v, 0x123456789LL);
	KT_EXPECT_EQ(t, atomic64_cmpxchg(&v, 0x123456788LL, 5), 0x123456789LL);
	KT_EXPECT_EQ(t, atomic64_read(&v), 0x123456789LL);
	KT_EXPECT_EQ(t, atomic64_cmpxchg(&v, 0x123456789LL, 5), 0x123456789LL);
	KT_EXPECT_EQ(t, atomic64_xchg(&v, 0x500000000LL), 5LL);
	KT_EXPECT_EQ(t, atomic64_add_unless(&v, 1, 0x500000000LL), 0);
	KT_EXPECT_EQ(t, atomic64_add_unless(&v, 1, 0), 1);
	KT_EXPECT_EQ(t, atomic64_read(&v), 0x500000001LL);
}

/* Neighbouring counters (the same lock) stay independent; interrupts come back as they were. */
KTEST(atomic64, shared_lock_and_interrupt_state, KTEST_STAGE_EARLY)
{
	static atomic64_t pair[2] __aligned(64);
	bool before = irqs_disabled();
	atomic64_set(&pair[0], 10);
	atomic64_set(&pair[1], 20);
	atomic64_add(5, &pair[0]);
	KT_EXPECT_EQ(t, atomic64_read(&pair[0]), 15LL);
	KT_EXPECT_EQ(t, atomic64_read(&pair[1]), 20LL);
	KT_EXPECT_EQ(t, irqs_disabled(), before);
}
