/*
 * The kernfs tree on the target: the order of siblings, namespace tags,
 * removal waiting for calls in progress on the other CPU (also in a
 * subtree, and for a node's own removal), renames across parents, paths
 * and symlink targets.  Each test works in a hierarchy of its own.
 */
#include "kernfs-internal.h"

#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/processor.h>

namespace {

constexpr unsigned long WAIT = 10 * HZ;
constexpr struct kernfs_ops test_file_ops = {};

struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name, const void *ns = nullptr)
{
	return kernfs_create_dir_ns(parent, name, 0755, nullptr, ns);
}

struct kernfs_node *mkfile(struct kernfs_node *parent, const char *name)
{
	return __kernfs_create_file(parent, name, 0644, 4096, &test_file_ops, nullptr, nullptr, nullptr);
}

struct kernfs_node *first_child(struct kernfs_node *dir)
{
	struct rb_node *rb = rb_first(&dir->dir.children);
	return rb ? rb_entry(rb, struct kernfs_node, rb) : nullptr;
}

struct kernfs_node *next_sibling(struct kernfs_node *kn)
{
	struct rb_node *rb = rb_next(&kn->rb);
	return rb ? rb_entry(rb, struct kernfs_node, rb) : nullptr;
}

/* A removal run by a kernel thread on CPU 1, so that the test can hold active references meanwhile. */
struct remover {
	struct kernfs_node *victim;
	struct completion done;
	struct task_struct *task;
};

int remover_fn(void *data)
{
	auto *r = static_cast<struct remover *>(data);
	kernfs_remove(r->victim);
	complete(&r->done);
	ktest_wait_for_stop();
	return 0;
}

bool start_remover(struct remover *r, struct kernfs_node *victim)
{
	r->victim = victim;
	init_completion(&r->done);
	r->task = ktest_kthread_on(remover_fn, r, 1, "kernfs-remover");
	return !IS_ERR(r->task);
}

} // namespace

/*
 * Children are ordered by hash, then tag, then name.  The names are chosen
 * for their hashes: three that hash to the reserved positions 0, 1 and
 * 0x7fffffff and must be moved off them, one with a byte above 0x7f
 * (which enters sign-extended), and "al" and "ba", which share a hash and
 * so are ordered by name.
 */
KTEST(kernfs, sibling_order_by_hash_then_name, KTEST_STAGE_LATE)
{
	static const struct {
		const char *name;
		unsigned int hash;
	} cases[] = {
		{ "bvttkgtf", 2 },          /* raw hash 0 */
		{ "ewyquiul", 3 },          /* raw hash 1 */
		{ "fswyxwqt", 0x7ffffffe }, /* raw hash 0x7fffffff */
		{ "\x80", 0x2fffa7a8 },
		{ "a", 0x42f2 },
		{ "ba", 207592 },
		{ "al", 207592 },
	};
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));

	for (const auto &c : cases) {
		struct kernfs_node *kn = mkfile(root->kn, c.name);
		KT_ASSERT(t, !IS_ERR(kn));
		KT_EXPECT_EQ(t, kn->hash, c.hash);
	}
	KT_EXPECT(t, PTR_ERR(mkfile(root->kn, "al")) == -EEXIST);

	unsigned int n = 0;
	struct kernfs_node *prev = nullptr;
	for (struct kernfs_node *kn = first_child(root->kn); kn; prev = kn, kn = next_sibling(kn), n++) {
		if (prev) {
			KT_EXPECT(t, prev->hash <= kn->hash);
			if (prev->hash == kn->hash)
				KT_EXPECT(t, strcmp(prev->name, kn->name) < 0);
		}
	}
	KT_EXPECT_EQ(t, n, sizeof(cases) / sizeof(cases[0]));

	mutex_lock(&kernfs_mutex);
	for (const auto &c : cases)
		KT_EXPECT(t, kernfs_find_ns(root->kn, c.name, nullptr) != nullptr);
	KT_EXPECT(t, kernfs_find_ns(root->kn, "b", nullptr) == nullptr);
	mutex_unlock(&kernfs_mutex);

	KT_EXPECT_EQ(t, root->kn->dir.subdirs, 0ul);
	struct kernfs_node *d = mkdir(root->kn, "d");
	KT_ASSERT(t, !IS_ERR(d));
	KT_EXPECT_EQ(t, root->kn->dir.subdirs, 1ul);
	kernfs_remove(d);
	KT_EXPECT_EQ(t, root->kn->dir.subdirs, 0ul);
	kernfs_destroy_root(root);
}

/* One name in two tags of a namespaced directory is two children; a missing or stray tag is refused. */
KTEST(kernfs, namespace_tags_separate_children, KTEST_STAGE_LATE)
{
	static const int tag_x = 1, tag_y = 2;
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *nsdir = mkdir(root->kn, "net");
	KT_ASSERT(t, !IS_ERR(nsdir));
	kernfs_enable_ns(nsdir);

	struct kernfs_node *ax = mkdir(nsdir, "a", &tag_x);
	struct kernfs_node *ay = mkdir(nsdir, "a", &tag_y);
	KT_ASSERT(t, !IS_ERR(ax) && !IS_ERR(ay));
	KT_EXPECT(t, ax != ay);
	KT_EXPECT(t, PTR_ERR(mkdir(nsdir, "a", &tag_x)) == -EEXIST);
	KT_EXPECT(t, PTR_ERR(mkdir(nsdir, "b")) == -EINVAL);
	KT_EXPECT(t, ktest_log_contains("kernfs: ns required in 'net' for 'b'"));
	KT_EXPECT(t, PTR_ERR(mkdir(root->kn, "c", &tag_x)) == -EINVAL);
	KT_EXPECT(t, ktest_log_contains("kernfs: ns invalid in '' for 'c'"));

	struct kernfs_node *found = kernfs_find_and_get_ns(nsdir, "a", &tag_y);
	KT_EXPECT(t, found == ay);
	kernfs_put(found);
	found = kernfs_find_and_get_ns(nsdir, "a", &tag_x);
	KT_EXPECT(t, found == ax);
	kernfs_put(found);
	KT_EXPECT(t, kernfs_find_and_get_ns(nsdir, "a", nullptr) == nullptr);

	/* A link in a namespaced directory carries its target's tag. */
	struct kernfs_node *link = kernfs_create_link(nsdir, "l", ay);
	KT_ASSERT(t, !IS_ERR(link));
	KT_EXPECT(t, link->ns == &tag_y);

	KT_EXPECT_EQ(t, kernfs_remove_by_name_ns(nsdir, "a", &tag_x), 0);
	KT_EXPECT_EQ(t, kernfs_remove_by_name_ns(nsdir, "a", &tag_x), -ENOENT);
	found = kernfs_find_and_get_ns(nsdir, "a", &tag_y);
	KT_EXPECT(t, found == ay);
	kernfs_put(found);

	kernfs_destroy_root(root);
}

/*
 * A removal on CPU 1 deactivates at once and then waits, asleep, for the
 * call in progress here; it ends when that call drops its reference.
 */
KTEST(kernfs, remove_drains_active_reference_of_other_cpu, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *dir = mkdir(root->kn, "dev");
	KT_ASSERT(t, !IS_ERR(dir));
	struct kernfs_node *f = mkfile(dir, "attr");
	KT_ASSERT(t, !IS_ERR(f));

	/* Kept past the removal, to look at. */
	kernfs_get(f);
	kernfs_get(dir);
	KT_ASSERT(t, kernfs_get_active(f) == f);
	static struct remover r;
	KT_ASSERT(t, start_remover(&r, dir));
	KT_EXPECT(t, ktest_wait_asleep(r.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, !completion_done(&r.done));
	KT_EXPECT(t, kernfs_get_active(f) == nullptr);
	KT_EXPECT(t, kernfs_get_active(dir) == nullptr);
	/* Still in the tree while the call runs. */
	KT_EXPECT(t, !RB_EMPTY_NODE(&f->rb));

	kernfs_put_active(f);
	KT_EXPECT(t, wait_for_completion_timeout(&r.done, WAIT) > 0);
	KT_EXPECT(t, RB_EMPTY_NODE(&f->rb));
	KT_EXPECT(t, RB_EMPTY_NODE(&dir->rb));
	KT_EXPECT_EQ(t, atomic_read(&f->active), KN_DEACTIVATED_BIAS);
	(void)kthread_stop(r.task);

	kernfs_put(f);
	kernfs_put(dir);
	kernfs_destroy_root(root);
	KT_EXPECT(t, !ktest_log_contains("released with incorrect active_ref"));
}

/* Removing a subtree waits for every active reference in it, the outer and the nested one. */
KTEST(kernfs, remove_subtree_waits_for_nested_references, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *a = mkdir(root->kn, "a");
	KT_ASSERT(t, !IS_ERR(a));
	struct kernfs_node *b = mkdir(a, "b");
	KT_ASSERT(t, !IS_ERR(b));
	struct kernfs_node *f = mkfile(b, "f");
	struct kernfs_node *g = mkfile(a, "g");
	KT_ASSERT(t, !IS_ERR(f) && !IS_ERR(g));

	struct kernfs_node *nodes0[] = { a, b, f, g };
	for (struct kernfs_node *kn : nodes0)
		kernfs_get(kn);
	KT_ASSERT(t, kernfs_get_active(b) == b);
	KT_ASSERT(t, kernfs_get_active(f) == f);
	static struct remover r;
	KT_ASSERT(t, start_remover(&r, a));
	KT_EXPECT(t, ktest_wait_asleep(r.task, TASK_UNINTERRUPTIBLE));
	struct kernfs_node *nodes1[] = { a, b, f, g };
	for (struct kernfs_node *kn : nodes1)
		KT_EXPECT(t, !kernfs_active(kn));

	kernfs_put_active(b);
	KT_EXPECT(t, ktest_wait_asleep(r.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, !completion_done(&r.done));
	KT_EXPECT(t, !RB_EMPTY_NODE(&a->rb));

	kernfs_put_active(f);
	KT_EXPECT(t, wait_for_completion_timeout(&r.done, WAIT) > 0);
	struct kernfs_node *nodes2[] = { a, b, f, g };
	for (struct kernfs_node *kn : nodes2)
		KT_EXPECT(t, RB_EMPTY_NODE(&kn->rb));
	KT_EXPECT_EQ(t, a->dir.subdirs, 0ul);
	(void)kthread_stop(r.task);

	/* Removing again is harmless. */
	kernfs_remove(b);
	struct kernfs_node *nodes3[] = { f, g, b, a };
	for (struct kernfs_node *kn : nodes3)
		kernfs_put(kn);
	kernfs_destroy_root(root);
	KT_EXPECT(t, !ktest_log_contains("released with incorrect active_ref"));
}

namespace {

struct self_remover {
	struct kernfs_node *kn;
	atomic_t *holding;
	bool result;
	bool removed_at_return;
	struct completion done;
};

void remove_self_racing(struct self_remover *s)
{
	kernfs_get_active(s->kn);
	atomic_inc(s->holding);
	while (atomic_read(s->holding) < 2)
		cpu_relax();
	s->result = kernfs_remove_self(s->kn);
	s->removed_at_return = RB_EMPTY_NODE(&s->kn->rb) && (s->kn->flags & KERNFS_SUICIDED);
	kernfs_put_active(s->kn);
}

} // namespace

/* Two callbacks of one node remove it at once: one does it, the other returns only when it is done. */
KTEST(kernfs, concurrent_remove_self_one_wins, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *f = mkfile(root->kn, "remove");
	KT_ASSERT(t, !IS_ERR(f));

	kernfs_get(f);
	static atomic_t holding;
	atomic_set(&holding, 0);
	static struct self_remover here, there;
	here = { .kn = f, .holding = &holding };
	there = { .kn = f, .holding = &holding };
	init_completion(&there.done);
	struct task_struct *task = ktest_kthread_on(
		[](void *data) -> int {
			auto *s = static_cast<struct self_remover *>(data);
			remove_self_racing(s);
			complete(&s->done);
			ktest_wait_for_stop();
			return 0;
		},
		&there, 1, "kernfs-self");
	KT_ASSERT(t, !IS_ERR(task));
	remove_self_racing(&here);
	KT_EXPECT(t, wait_for_completion_timeout(&there.done, WAIT) > 0);
	(void)kthread_stop(task);

	KT_EXPECT(t, here.result != there.result);
	KT_EXPECT(t, here.removed_at_return && there.removed_at_return);
	KT_EXPECT_EQ(t, atomic_read(&f->active), KN_DEACTIVATED_BIAS);
	kernfs_remove(f); /* already removed: nothing happens */
	kernfs_put(f);
	kernfs_destroy_root(root);
	KT_EXPECT(t, !ktest_log_contains("released with incorrect active_ref"));
}

/* A rename moves a node between parents: both trees, the directory counts and the path follow. */
KTEST(kernfs, rename_across_parents, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *p1 = mkdir(root->kn, "p1");
	struct kernfs_node *p2 = mkdir(root->kn, "p2");
	KT_ASSERT(t, !IS_ERR(p1) && !IS_ERR(p2));
	struct kernfs_node *c = mkdir(p1, "c");
	KT_ASSERT(t, !IS_ERR(c));
	struct kernfs_node *busy = mkfile(p2, "taken");
	KT_ASSERT(t, !IS_ERR(busy));
	struct kernfs_node *empty = kernfs_create_empty_dir(root->kn, "mnt");
	KT_ASSERT(t, !IS_ERR(empty));

	KT_EXPECT_EQ(t, kernfs_rename_ns(c, p1, "c", nullptr), 0);
	KT_EXPECT_EQ(t, kernfs_rename_ns(c, p2, "taken", nullptr), -EEXIST);
	KT_EXPECT_EQ(t, kernfs_rename_ns(c, empty, "c", nullptr), -ENOENT);
	KT_EXPECT(t, PTR_ERR(mkdir(empty, "x")) == -ENOENT);
	KT_EXPECT_EQ(t, kernfs_rename_ns(p1, c, "loop", nullptr), -EINVAL);
	KT_EXPECT_EQ(t, kernfs_rename_ns(root->kn, p1, "r", nullptr), -EINVAL);
	KT_EXPECT_EQ(t, p1->dir.subdirs, 1ul);

	KT_EXPECT_EQ(t, kernfs_rename_ns(c, p2, "moved", nullptr), 0);
	KT_EXPECT_EQ(t, p1->dir.subdirs, 0ul);
	KT_EXPECT_EQ(t, p2->dir.subdirs, 1ul);
	KT_EXPECT(t, kernfs_find_and_get(p1, "c") == nullptr);
	struct kernfs_node *found = kernfs_find_and_get(p2, "moved");
	KT_EXPECT(t, found == c);
	kernfs_put(found);

	char buf[32];
	KT_EXPECT_STREQ(t, kernfs_path(c, buf, sizeof(buf)), "/p2/moved");
	KT_EXPECT_EQ(t, kernfs_name(c, buf, 3), strlen("moved"));
	KT_EXPECT_STREQ(t, buf, "mo");
	KT_EXPECT(t, kernfs_path(c, buf, 6) == nullptr);
	KT_EXPECT_STREQ(t, buf, "");
	KT_EXPECT_STREQ(t, kernfs_path(root->kn, buf, sizeof(buf)), "/");

	/* The old parent lives on only as long as references hold it. */
	kernfs_remove(p1);
	KT_EXPECT(t, c->parent == p2);
	kernfs_destroy_root(root);
}

/* Link targets are relative to the link's directory; one too long for a page is refused. */
KTEST(kernfs, symlink_target_paths, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *devices = mkdir(root->kn, "devices");
	struct kernfs_node *y = mkdir(devices, "y");
	struct kernfs_node *b = mkdir(y, "b");
	struct kernfs_node *cls = mkdir(root->kn, "class");
	struct kernfs_node *x = mkdir(cls, "x");
	KT_ASSERT(t, !IS_ERR(b) && !IS_ERR(x));

	auto *page = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KT_ASSERT(t, page);
	KT_EXPECT_EQ(t, kernfs_get_target_path(x, b, page), 0);
	KT_EXPECT_STREQ(t, page, "../../devices/y/b");
	memset(page, 0, 4096);
	KT_EXPECT_EQ(t, kernfs_get_target_path(y, b, page), 0);
	KT_EXPECT_STREQ(t, page, "b");

	/* A target whose text with its terminating zero needs more than the page. */
	static char longname[256];
	memset(longname, 'n', 255);
	struct kernfs_node *deep[16];
	struct kernfs_node *at = b;
	unsigned int depth = 0;
	for (; depth < 16; depth++) {
		longname[0] = static_cast<char>('a' + depth);
		deep[depth] = mkdir(at, longname);
		KT_ASSERT(t, !IS_ERR(deep[depth]));
		at = deep[depth];
	}
	/* "../../" and "devices/y/b" (17 bytes) and 16 levels of 256: 4113. */
	memset(page, 0, 4096);
	KT_EXPECT_EQ(t, kernfs_get_target_path(x, at, page), -ENAMETOOLONG);
	/* Seen from y it is "b/" and 16 levels less one byte: 4097, still too long with its zero. */
	KT_EXPECT_EQ(t, kernfs_get_target_path(y, at, page), -ENAMETOOLONG);
	/* From b it is 16 * 256 - 1 = 4095 bytes and its zero: exactly a page. */
	KT_EXPECT_EQ(t, kernfs_get_target_path(b, at, page), 0);
	KT_EXPECT_EQ(t, strnlen(page, 4096), 4095u);

	struct kernfs_node *link = kernfs_create_link(x, "a", b);
	KT_ASSERT(t, !IS_ERR(link));
	KT_EXPECT_EQ(t, kernfs_type(link), KERNFS_LINK);
	KT_EXPECT_EQ(t, atomic_read(&b->count), 3); /* the tree's, its child's and the link's */
	kernfs_remove(cls); /* takes the link with it */
	KT_EXPECT_EQ(t, atomic_read(&b->count), 2);

	kfree(page);
	kernfs_destroy_root(root);
}

/* In a hierarchy that defers activation, nodes stay invisible until activated, and go without draining. */
KTEST(kernfs, deferred_activation, KTEST_STAGE_LATE)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	KT_EXPECT(t, kernfs_get_active(root->kn) == nullptr);
	struct kernfs_node *d = mkdir(root->kn, "d");
	KT_ASSERT(t, !IS_ERR(d));
	struct kernfs_node *f = mkfile(d, "f");
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT(t, kernfs_get_active(f) == nullptr);

	kernfs_activate(root->kn);
	KT_EXPECT(t, (root->kn->flags & KERNFS_ACTIVATED) && (d->flags & KERNFS_ACTIVATED));
	KT_EXPECT(t, kernfs_get_active(f) == f);
	kernfs_put_active(f);

	struct kernfs_node *late = mkfile(d, "late");
	KT_ASSERT(t, !IS_ERR(late));
	KT_EXPECT(t, !kernfs_active(late));
	kernfs_get(late);
	kernfs_remove(late); /* never activated: no wait */
	KT_EXPECT(t, RB_EMPTY_NODE(&late->rb));
	kernfs_put(late);
	kernfs_destroy_root(root);
	KT_EXPECT(t, !ktest_log_contains("released with incorrect active_ref"));
}
