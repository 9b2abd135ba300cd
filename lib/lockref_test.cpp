/* Tests of lockref: counts, the dead mark and the forms that keep the lock. */
#include <vexor/ktest.h>
#include <vexor/lockref.h>

namespace {

/* Reads the count under the lock, as every other user must. */
int count_of(lockref *l)
{
	raw_spin_lock(&l->lock);
	int c = l->count;
	raw_spin_unlock(&l->lock);
	return c;
}

void set_count(lockref *l, int c)
{
	raw_spin_lock(&l->lock);
	l->count = c;
	raw_spin_unlock(&l->lock);
}

/* Drops the lock that an _or_lock form returned with (invisible to the analysis). */
void unlock_returned(lockref *l)
	__no_thread_safety_because("the test checks the _or_lock result by value, so the lock is not known held")
{
	raw_spin_unlock(&l->lock);
}

} // namespace

KTEST(lockref, counts, KTEST_STAGE_EARLY)
{
	lockref l = {};
	KT_EXPECT_EQ(t, lockref_get_not_zero(&l), 0);
	KT_EXPECT_EQ(t, count_of(&l), 0);
	KT_EXPECT_EQ(t, lockref_get_not_dead(&l), 1);
	lockref_get(&l);
	KT_EXPECT_EQ(t, count_of(&l), 2);
	KT_EXPECT_EQ(t, lockref_get_not_zero(&l), 1);
	KT_EXPECT_EQ(t, lockref_put_or_lock(&l), 1);
	KT_EXPECT_EQ(t, count_of(&l), 2);
	KT_EXPECT_EQ(t, lockref_put_return(&l), -1);
	KT_EXPECT(t, !raw_spin_is_locked(&l.lock));
}

KTEST(lockref, or_lock_forms_keep_the_lock, KTEST_STAGE_EARLY)
{
	lockref l = {};
	set_count(&l, 1);
	KT_EXPECT_EQ(t, lockref_put_or_lock(&l), 0);
	KT_EXPECT(t, raw_spin_is_locked(&l.lock));
	unlock_returned(&l);
	KT_EXPECT_EQ(t, count_of(&l), 1);

	set_count(&l, 0);
	KT_EXPECT_EQ(t, lockref_get_or_lock(&l), 0);
	KT_EXPECT(t, raw_spin_is_locked(&l.lock));
	unlock_returned(&l);
	set_count(&l, 3);
	KT_EXPECT_EQ(t, lockref_get_or_lock(&l), 1);
	KT_EXPECT(t, !raw_spin_is_locked(&l.lock));
	KT_EXPECT_EQ(t, count_of(&l), 4);
}

KTEST(lockref, dead_refuses_gets, KTEST_STAGE_EARLY)
{
	lockref l = {};
	set_count(&l, 2);
	raw_spin_lock(&l.lock);
	lockref_mark_dead(&l);
	raw_spin_unlock(&l.lock);
	KT_EXPECT_EQ(t, lockref_get_not_dead(&l), 0);
	KT_EXPECT_EQ(t, count_of(&l), LOCKREF_DEAD);
	KT_EXPECT_EQ(t, lockref_get_not_zero(&l), 0);
	KT_EXPECT(t, !raw_spin_is_locked(&l.lock));
}
