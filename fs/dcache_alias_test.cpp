/*
 * Tests of instantiation, aliases and renames on a small tree of the
 * test's own: the type flags and alias searches, the disconnected aliases
 * of file handles, the splices of a lookup (a directory known elsewhere
 * moves, a loop is refused, a busy rename mutex gives ESTALE), d_move's
 * hash, name and children updates against a lock-free lookup on the other
 * CPU, and d_exchange's swapped names.
 */
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include "vfs_test_fixture.h"

namespace {

struct dentry *test_lookup(struct inode *, struct dentry *, unsigned int) { return nullptr; }

constexpr struct inode_operations test_dir_iops = {
	.lookup = test_lookup,
};

struct hashed_name qname(const char *s)
{
	struct hashed_name q;
	q.name = reinterpret_cast<const unsigned char *>(s);
	q.len = (u32)strlen(s);
	q.hash = full_name_hash(q.name, q.len);
	return q;
}

unsigned int flags_of(struct dentry *d)
{
	raw_spin_lock(&d->d_lockref.lock);
	unsigned int f = d->d_flags;
	raw_spin_unlock(&d->d_lockref.lock);
	return f;
}

/* A test tree: a root directory and helpers for entries below it. */
struct tree {
	struct vfs_test_sb ts;
	struct dentry *root;

	bool init()
	{
		if (!ts.init())
			return false;
		struct hashed_name rq = qname("/");
		root = d_alloc_pseudo(&ts.sb, &rq);
		struct inode *dir = dir_inode();
		if (!root || !dir)
			return false;
		d_instantiate(root, dir);
		return true;
	}

	struct inode *dir_inode()
	{
		struct inode *inode = ts.inode(S_IFDIR | 0755);
		if (inode)
			inode->i_op = &test_dir_iops;
		return inode;
	}

	/* A hashed positive child of parent (a new inode of the mode, or inode), referenced once. */
	struct dentry *child(struct dentry *parent, const char *name, umode_t mode, struct inode *inode = nullptr)
	{
		struct dentry *d = d_alloc_name(parent, name);
		if (!d)
			return nullptr;
		if (!inode)
			inode = S_ISDIR(mode) ? dir_inode() : ts.inode(mode);
		if (!inode) {
			dput(d);
			return nullptr;
		}
		d_add(d, inode);
		return d;
	}

	bool done()
	{
		shrink_dcache_sb(&ts.sb);
		dput(root);
		return ts.done();
	}
};

bool in_children(struct dentry *parent, struct dentry *d)
{
	raw_spin_lock(&parent->d_lockref.lock);
	bool found = false;
	struct dentry *c;
	list_for_each_entry(c, &parent->d_subdirs, d_child)
		found |= c == d;
	raw_spin_unlock(&parent->d_lockref.lock);
	return found;
}

} // namespace

/*
 * Instantiation sets the type from the inode, the alias searches find
 * connected aliases first, a file handle's alias is disconnected on the
 * anonymous list unless the inode has one already, a directory refuses a
 * second name through d_instantiate_no_diralias, and d_tmpfile names the
 * entry after the inode number.
 */
KTEST(dcache_alias, instantiate_and_find_aliases, KTEST_STAGE_LATE)
{
	static struct tree tr;
	KT_ASSERT(t, tr.init());
	static const struct {
		umode_t mode;
		bool lookup;
		unsigned int type;
	} types[] = { { S_IFREG | 0644, false, DENTRY_TYPE_REGULAR }, { S_IFDIR | 0755, true, DENTRY_TYPE_DIR },
		      { S_IFDIR | 0755, false, DENTRY_TYPE_AUTODIR }, { S_IFCHR | 0600, false, DENTRY_TYPE_SPECIAL } };
	for (const auto &c : types) {
		struct inode *inode = tr.ts.inode(c.mode);
		KT_ASSERT(t, inode != nullptr);
		if (c.lookup)
			inode->i_op = &test_dir_iops;
		struct dentry *d = tr.child(tr.root, "typed", c.mode, inode);
		KT_ASSERT(t, d != nullptr);
		KT_EXPECT_EQ(t, flags_of(d) & DENTRY_TYPE_MASK, c.type);
		KT_EXPECT(t, d->d_inode == inode);
		struct dentry *a = d_find_alias(inode);
		KT_EXPECT(t, a == d);
		dput(a);
		d_drop(d);
		dput(d);
	}

	/* A file's alias must be hashed to be found; any alias will do for d_find_any_alias. */
	struct inode *file = tr.ts.inode(S_IFREG | 0644);
	KT_ASSERT(t, file != nullptr);
	struct dentry *f = tr.child(tr.root, "file", S_IFREG, file);
	KT_ASSERT(t, f != nullptr);
	d_drop(f);
	KT_EXPECT(t, d_find_alias(file) == nullptr);
	struct dentry *any = d_find_any_alias(file);
	KT_EXPECT(t, any == f);
	dput(any);
	/* d_obtain_alias returns the existing alias and consumes the reference. */
	ihold(file);
	struct dentry *o = d_obtain_alias(file);
	KT_EXPECT(t, o == f);
	KT_EXPECT_EQ(t, atomic_read(&file->i_count), 1);
	dput(o);
	dput(f);

	/* An inode without alias gets a disconnected root on the anonymous list. */
	struct inode *dir = tr.dir_inode();
	KT_ASSERT(t, dir != nullptr);
	struct dentry *anon = d_obtain_alias(dir);
	KT_ASSERT(t, !IS_ERR(anon));
	KT_EXPECT(t, IS_ROOT(anon));
	KT_EXPECT(t, flags_of(anon) & DENTRY_DISCONNECTED);
	KT_EXPECT(t, !d_unhashed(anon));
	KT_EXPECT(t, hlist_bl_first(&tr.ts.sb.s_anon) == &anon->d_hash);
	KT_EXPECT_EQ(t, anon->d_name.len, 1u);
	/* A connected alias is preferred to it. */
	ihold(dir);
	struct dentry *conn = tr.child(tr.root, "conn", S_IFDIR, dir);
	KT_ASSERT(t, conn != nullptr);
	struct dentry *found = d_find_alias(dir);
	KT_EXPECT(t, found == conn);
	dput(found);
	/* A directory with aliases refuses another name. */
	struct dentry *third = d_alloc_name(tr.root, "third");
	KT_ASSERT(t, third != nullptr);
	ihold(dir);
	KT_EXPECT_EQ(t, d_instantiate_no_diralias(third, dir), -EBUSY);
	KT_EXPECT(t, third->d_inode == nullptr);
	dput(third);
	dput(conn);
	dput(anon);
	KT_EXPECT_EQ(t, PTR_ERR(d_obtain_alias(nullptr)), (long)-ESTALE);

	/* An unnamed temporary file: its link gone, named after its number. */
	struct inode *tmp = tr.ts.inode(S_IFREG | 0600);
	KT_ASSERT(t, tmp != nullptr);
	tmp->i_ino = 12;
	struct dentry *td = d_alloc_name(tr.root, "/");
	KT_ASSERT(t, td != nullptr);
	d_tmpfile(td, tmp);
	KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(td->d_name.name), "#12");
	KT_EXPECT_EQ(t, td->d_name.len, 3u);
	KT_EXPECT_EQ(t, tmp->i_nlink, 0u);
	KT_EXPECT(t, td->d_inode == tmp);
	dput(td);

	KT_EXPECT(t, tr.done());
}

/*
 * A lookup that finds a directory known under another name moves that
 * alias to the looked-up place; a disconnected one is spliced in; a loop
 * is refused; a busy rename mutex leaves everything where it was.
 */
KTEST(dcache_alias, splice_moves_existing_directory_alias, KTEST_STAGE_LATE)
{
	static struct tree tr;
	KT_ASSERT(t, tr.init());
	struct dentry *p1 = tr.child(tr.root, "p1", S_IFDIR);
	struct dentry *p2 = tr.child(tr.root, "p2", S_IFDIR);
	KT_ASSERT(t, p1 && p2);
	struct dentry *old_name = tr.child(p1, "old", S_IFDIR);
	KT_ASSERT(t, old_name != nullptr);
	struct inode *dir = old_name->d_inode;

	/* Busy rename mutex: ESTALE, nothing moves. */
	struct dentry *fresh = d_alloc_name(p2, "new");
	KT_ASSERT(t, fresh != nullptr);
	mutex_lock(&tr.ts.sb.s_vfs_rename_mutex);
	ihold(dir);
	struct dentry *res = d_splice_alias(dir, fresh);
	mutex_unlock(&tr.ts.sb.s_vfs_rename_mutex);
	KT_EXPECT_EQ(t, PTR_ERR(res), (long)-ESTALE);
	KT_EXPECT(t, old_name->d_parent == p1);
	KT_EXPECT_EQ(t, atomic_read(&dir->i_count), 1);

	/* Free: the alias itself takes the new place and name, the given dentry stays unused. */
	ihold(dir);
	res = d_splice_alias(dir, fresh);
	KT_EXPECT(t, res == old_name);
	KT_EXPECT(t, old_name->d_parent == p2);
	KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(old_name->d_name.name), "new");
	KT_EXPECT(t, in_children(p2, old_name));
	KT_EXPECT(t, !in_children(p1, old_name));
	struct hashed_name newq = qname("new"), oldq = qname("old");
	struct dentry *look = d_lookup(p2, &newq);
	KT_EXPECT(t, look == old_name);
	dput(look);
	KT_EXPECT(t, d_lookup(p1, &oldq) == nullptr);
	KT_EXPECT(t, fresh->d_inode == nullptr && d_unhashed(fresh));
	KT_EXPECT_EQ(t, atomic_read(&dir->i_count), 1);
	dput(res);
	dput(fresh);

	/* Below itself: a loop, refused with a message. */
	struct dentry *inner = d_alloc_name(old_name, "loop");
	KT_ASSERT(t, inner != nullptr);
	ihold(dir);
	res = d_splice_alias(dir, inner);
	KT_EXPECT_EQ(t, PTR_ERR(res), (long)-ELOOP);
	KT_EXPECT(t, ktest_log_contains("VFS: Lookup of 'loop' in  vfstest would have caused loop"));
	KT_EXPECT(t, old_name->d_parent == p2);
	dput(inner);

	/* A disconnected alias, as a file handle left it, is spliced into the place looked up. */
	struct inode *lost = tr.dir_inode();
	KT_ASSERT(t, lost != nullptr);
	struct dentry *anon = d_obtain_alias(lost);
	KT_ASSERT(t, !IS_ERR(anon));
	struct dentry *place = d_alloc_name(p1, "found");
	KT_ASSERT(t, place != nullptr);
	ihold(lost);
	res = d_splice_alias(lost, place);
	KT_EXPECT(t, res == anon);
	KT_EXPECT(t, anon->d_parent == p1);
	KT_EXPECT(t, IS_ROOT(place));
	KT_EXPECT(t, hlist_bl_empty(&tr.ts.sb.s_anon));
	struct hashed_name fq = qname("found");
	look = d_lookup(p1, &fq);
	KT_EXPECT(t, look == anon);
	dput(look);
	dput(place);
	dput(res);
	dput(anon);

	/* A file is simply instantiated and hashed. */
	struct inode *file = tr.ts.inode(S_IFREG | 0644);
	KT_ASSERT(t, file != nullptr);
	struct dentry *fd = d_alloc_name(p1, "f");
	KT_ASSERT(t, fd != nullptr);
	KT_EXPECT(t, d_splice_alias(file, fd) == nullptr);
	KT_EXPECT(t, fd->d_inode == file && !d_unhashed(fd));
	dput(fd);

	dput(old_name);
	dput(p1);
	dput(p2);
	KT_EXPECT(t, tr.done());
}

namespace {

constexpr const char LONG_A[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";	/* 40 bytes: external */
constexpr const char SHORT_B[] = "bbbbbbbbbb";

/* A dentry moving between two names of one directory, and a reader that must find it under exactly one. */
struct move_race {
	struct dentry *dir;
	struct dentry *moving;
	struct dentry *to_a, *to_b;	/* unhashed targets carrying the two names */
	unsigned int seen_a, seen_b, bad, stale;
};

struct move_race mr;

void move_writer(void *)
{
	for (int i = 0; i < 20000 || ktest_rcu_race_passes() < 2000; i++) {
		d_move(mr.moving, mr.to_b);
		d_move(mr.moving, mr.to_a);
		if (i > 400000)
			break;
	}
}

void move_reader(void *)
{
	struct hashed_name qa = qname(LONG_A), qb = qname(SHORT_B);
	unsigned int rs = read_seqbegin(&rename_lock);
	unsigned int sa = 0, sb = 0;
	struct dentry *a = __d_lookup_rcu(mr.dir, &qa, &sa);
	struct dentry *b = __d_lookup_rcu(mr.dir, &qb, &sb);
	if (read_seqretry(&rename_lock, rs)) {
		mr.stale++;
		return;
	}
	/* No rename ran meanwhile: the dentry has exactly one of the two names. */
	if ((a == mr.moving) == (b == mr.moving))
		mr.bad++;
	else if (a == mr.moving)
		mr.seen_a++;
	else
		mr.seen_b++;
}

} // namespace

/*
 * d_move onto a target under another parent: the dentry is hashed under
 * the new parent and name (an inline copy replacing its external one),
 * moves to the head of the new parent's children, and the target, now
 * unhashed, takes the old parent.  A lock-free lookup on the other CPU
 * finds a dentry moving back and forth under exactly one of its names.
 */
KTEST(dcache_alias, d_move_rehashes_and_relinks, KTEST_STAGE_LATE)
{
	static struct tree tr;
	KT_ASSERT(t, tr.init());
	struct dentry *p1 = tr.child(tr.root, "p1", S_IFDIR);
	struct dentry *p2 = tr.child(tr.root, "p2", S_IFDIR);
	KT_ASSERT(t, p1 && p2);
	struct dentry *d = tr.child(p1, LONG_A, S_IFREG);
	struct dentry *target = tr.child(p2, SHORT_B, S_IFREG);
	KT_ASSERT(t, d && target);
	KT_EXPECT(t, d->d_name.name != d->d_iname);
	unsigned int c1 = d_count(p1), c2 = d_count(p2);

	d_move(d, target);
	struct hashed_name qa = qname(LONG_A), qb = qname(SHORT_B);
	struct dentry *look = d_lookup(p2, &qb);
	KT_EXPECT(t, look == d);
	dput(look);
	KT_EXPECT(t, d_lookup(p1, &qa) == nullptr);
	KT_EXPECT(t, d_unhashed(target));
	KT_EXPECT(t, d->d_parent == p2 && target->d_parent == p1);
	KT_EXPECT(t, d->d_name.name == d->d_iname);
	KT_EXPECT_EQ(t, d->d_name.len, 10u);
	KT_EXPECT_EQ(t, d->d_name.hash, qb.hash);
	KT_EXPECT(t, p2->d_subdirs.next == &d->d_child);
	KT_EXPECT(t, p1->d_subdirs.next == &target->d_child);
	KT_EXPECT(t, !in_children(p1, d) && !in_children(p2, target));
	/* Each parent still has one child holding it. */
	KT_EXPECT_EQ(t, d_count(p1), c1);
	KT_EXPECT_EQ(t, d_count(p2), c2);
	dput(target);
	dput(d);

	/* The race: two unhashed targets carry the names, the dentry alternates between them. */
	memset(&mr, 0, sizeof(mr));
	mr.dir = p1;
	mr.moving = tr.child(p1, LONG_A, S_IFREG);
	mr.to_a = d_alloc_name(p1, LONG_A);
	mr.to_b = d_alloc_name(p1, SHORT_B);
	KT_ASSERT(t, mr.moving && mr.to_b && mr.to_a);

	KT_ASSERT(t, ktest_rcu_race(move_writer, move_reader, nullptr));
	ktest_printf("dcache_alias: %u/%u lookups as a/b, %u retried\n", mr.seen_a, mr.seen_b, mr.stale);
	KT_EXPECT_EQ(t, mr.bad, 0u);
	KT_EXPECT(t, mr.seen_a > 0 && mr.seen_b > 0);
	KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(mr.moving->d_name.name), LONG_A);

	dput(mr.moving);
	dput(mr.to_a);
	dput(mr.to_b);
	dput(p1);
	dput(p2);
	KT_EXPECT(t, tr.done());
}

/*
 * d_exchange swaps names and parents and keeps both hashed, for every mix
 * of inline and external names; two external names swap their buffers.
 */
KTEST(dcache_alias, d_exchange_swaps_names_and_parents, KTEST_STAGE_LATE)
{
	static const struct {
		const char *n1, *n2;
	} cases[] = { { LONG_A, "cccccccccccccccccccccccccccccccccccccccc" }, { LONG_A, SHORT_B },
		      { SHORT_B, LONG_A }, { SHORT_B, "dd" } };
	static struct tree tr;
	KT_ASSERT(t, tr.init());
	struct dentry *p1 = tr.child(tr.root, "p1", S_IFDIR);
	struct dentry *p2 = tr.child(tr.root, "p2", S_IFDIR);
	KT_ASSERT(t, p1 && p2);
	for (const auto &c : cases) {
		struct dentry *d1 = tr.child(p1, c.n1, S_IFREG);
		struct dentry *d2 = tr.child(p2, c.n2, S_IFREG);
		KT_ASSERT(t, d1 && d2);
		const unsigned char *name1 = d1->d_name.name, *name2 = d2->d_name.name;
		bool ext1 = name1 != d1->d_iname, ext2 = name2 != d2->d_iname;

		d_exchange(d1, d2);
		KT_EXPECT(t, d1->d_parent == p2 && d2->d_parent == p1);
		KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(d1->d_name.name), c.n2);
		KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(d2->d_name.name), c.n1);
		if (ext1 && ext2)
			KT_EXPECT(t, d1->d_name.name == name2 && d2->d_name.name == name1);
		struct hashed_name q1 = qname(c.n1), q2 = qname(c.n2);
		struct dentry *l1 = d_lookup(p1, &q1), *l2 = d_lookup(p2, &q2);
		KT_EXPECT(t, l1 == d2 && l2 == d1);
		dput(l1);
		dput(l2);
		KT_EXPECT(t, in_children(p2, d1) && in_children(p1, d2));
		d_drop(d1);
		d_drop(d2);
		dput(d1);
		dput(d2);
	}
	dput(p1);
	dput(p2);
	KT_EXPECT(t, tr.done());
}
