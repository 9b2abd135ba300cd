/*
 * Tests of group lists and per-user records: a list set on credentials
 * comes out sorted (checked against the library sort, across the inline
 * block, one page block and two) and every member, and no other gid, is
 * found; and two CPUs making the record of one new uid at once end with
 * one record that holds both references.
 */
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/smp.h>
#include <vexor/sort.h>

namespace {

u32 next_random(u32 &state)
{
	state = state * 1664525u + 1013904223u;
	return state;
}

int compare_gids(const void *a, const void *b)
{
	kgid_t x = *static_cast<const kgid_t *>(a), y = *static_cast<const kgid_t *>(b);
	return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

KTEST(groups, sorted_on_set_and_searched_like_a_reference, KTEST_STAGE_LATE)
{
	/* 32 fit the inline block, 33 need a page, 1500 two pages. */
	static const struct {
		int n;
		bool inline_block;
		int nblocks;
	} cases[] = {
		{ 0, true, 1 }, { 1, true, 1 }, { 2, true, 1 }, { 32, true, 1 },
		{ 33, false, 1 }, { 1024, false, 1 }, { 1025, false, 2 }, { 1500, false, 2 },
	};
	u32 seed = 12345;
	for (const auto &c : cases) {
		struct group_info *gi = groups_alloc(c.n);
		KT_ASSERT(t, gi != nullptr);
		KT_EXPECT_EQ(t, gi->blocks[0] == gi->small_block, c.inline_block);
		KT_EXPECT_EQ(t, gi->nblocks, c.nblocks);
		auto *ref = static_cast<kgid_t *>(kmalloc((size_t)(c.n ? c.n : 1) * sizeof(kgid_t), GFP_KERNEL));
		KT_ASSERT(t, ref != nullptr);
		/* Even gids only, some above 2^31, with repeats: odd ones are known absent. */
		for (int i = 0; i < c.n; i++) {
			kgid_t g = (next_random(seed) % 4000u) * 2u;
			if (i % 3 == 0)
				g |= 0x80000000u;
			GROUP_AT(gi, i) = ref[i] = g;
		}
		sort(ref, (size_t)c.n, sizeof(kgid_t), compare_gids, nullptr);

		struct cred *new_cred = prepare_creds();
		KT_ASSERT(t, new_cred != nullptr);
		set_groups(new_cred, gi);
		KT_EXPECT(t, new_cred->group_info == gi);
		int mismatches = 0, missing = 0, found_absent = 0;
		for (int i = 0; i < c.n; i++) {
			mismatches += GROUP_AT(gi, i) != ref[i];
			missing += !groups_search(gi, ref[i]);
			found_absent += groups_search(gi, ref[i] + 1);
		}
		KT_EXPECT_EQ(t, mismatches, 0);
		KT_EXPECT_EQ(t, missing, 0);
		KT_EXPECT_EQ(t, found_absent, 0);
		KT_EXPECT_EQ(t, groups_search(gi, 0x7fffffffu), 0);
		abort_creds(new_cred);
		put_group_info(gi);
		kfree(ref);
	}
	KT_EXPECT_EQ(t, groups_search(nullptr, 0), 0);
}

namespace {

struct uid_race {
	kuid_t uid;
	volatile int ready;   /* the other CPU's thread is at the start line */
	volatile int go;
	struct user_struct *theirs;
	struct completion done;
};

uid_race race;

/* On CPU 1: spins to the start that this CPU gives, so that the two look-ups overlap. */
int race_for_uid(void *)
{
	__atomic_store_n(&race.ready, 1, __ATOMIC_RELEASE);
	const unsigned long give_up = jiffies + 20 * HZ;
	while (!__atomic_load_n(&race.go, __ATOMIC_ACQUIRE) && time_before(jiffies, give_up))
		cpu_relax();
	race.theirs = alloc_uid(race.uid);
	complete(&race.done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(user, two_cpus_making_one_new_uid_share_one_record, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	/* Many rounds, each with a fresh uid, so that some make both allocations overlap. */
	for (unsigned int round = 0; round < 40 && !t->failures; round++) {
		race.uid = 0x7e570000u + round;
		race.ready = 0;
		race.go = 0;
		race.theirs = nullptr;
		init_completion(&race.done);
		KT_ASSERT(t, find_user(race.uid) == nullptr);
		struct task_struct *k = ktest_kthread_on(race_for_uid, nullptr, 1, "uid-race");
		KT_ASSERT(t, !IS_ERR(k));
		const unsigned long give_up = jiffies + 20 * HZ;
		while (!__atomic_load_n(&race.ready, __ATOMIC_ACQUIRE) && time_before(jiffies, give_up))
			msleep(1);
		__atomic_store_n(&race.go, 1, __ATOMIC_RELEASE);
		struct user_struct *ours = alloc_uid(race.uid);
		KT_EXPECT(t, wait_for_completion_timeout(&race.done, 20 * HZ) != 0);
		(void)kthread_stop(k);

		KT_ASSERT(t, ours != nullptr && race.theirs != nullptr);
		KT_EXPECT(t, ours == race.theirs);
		struct user_struct *found = find_user(race.uid);
		KT_EXPECT(t, found == ours);
		if (found) {
			KT_EXPECT_EQ(t, atomic_read(&found->__count), 3);
			free_uid(found);
		}
		free_uid(ours);
		free_uid(race.theirs);
		KT_EXPECT(t, find_user(race.uid) == nullptr);
	}
}
