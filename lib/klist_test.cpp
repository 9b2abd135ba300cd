/*
 * Reference-counted lists on the target: a node deleted under an iterator
 * stays linked until the iterator moves on, and put runs exactly then.
 */
#include <vexor/klist.h>
#include <vexor/ktest.h>

namespace {

int puts_seen;
void count_put(klist_node *) { puts_seen++; }

} // namespace

KTEST(klist, delete_under_iterator, KTEST_STAGE_EARLY)
{
	static klist k;
	static klist_node n[3];
	puts_seen = 0;
	klist_init(&k, nullptr, count_put);
	for (klist_node &node : n)
		klist_add_tail(&node, &k);

	klist_iter it;
	klist_iter_init(&k, &it);
	KT_EXPECT(t, klist_next(&it) == &n[0]);
	klist_del(&n[0]);
	KT_EXPECT_EQ(t, puts_seen, 0);
	KT_EXPECT(t, klist_node_attached(&n[0]));
	KT_EXPECT(t, klist_next(&it) == &n[1]);
	KT_EXPECT_EQ(t, puts_seen, 1);
	KT_EXPECT(t, !klist_node_attached(&n[0]));
	klist_del(&n[2]);
	KT_EXPECT_EQ(t, puts_seen, 2);
	KT_EXPECT(t, klist_next(&it) == nullptr);
	klist_iter_exit(&it);
	raw_spin_lock(&k.lock);
	bool only_middle_left = k.head.next == &n[1].link && k.head.prev == &n[1].link;
	raw_spin_unlock(&k.lock);
	KT_EXPECT(t, only_middle_left);
}
