/*
 * kobjects on the target: the life cycle with its release, the references
 * an object in sysfs holds, sets and their member lists, paths, renaming
 * and moving, namespace tags and the misuse reports.  The objects' sysfs
 * directories are looked at in the kernfs tree.
 */
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

int releases;

struct tobj {
	struct kobject kobj;
	int value;
};

void tobj_release(struct kobject *kobj)
{
	releases++;
	kfree(container_of(kobj, struct tobj, kobj));
}

ssize_t value_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	return snprintf(buf, 4096, "%d\n", container_of(kobj, struct tobj, kobj)->value);
}

struct kobj_attribute value_attr = __ATTR_RO(value);
struct attribute *tobj_attrs[] = { &value_attr.attr, nullptr };

constexpr struct kobj_type tobj_ktype = {
	.release = tobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = tobj_attrs,
};

struct tobj *tobj_new(void)
{
	auto *o = static_cast<struct tobj *>(kzalloc(sizeof(struct tobj), GFP_KERNEL));
	if (o)
		kobject_init(&o->kobj, &tobj_ktype);
	return o;
}

/* The child directory of that name, without keeping a reference. */
struct kernfs_node *sysfs_child(struct kernfs_node *dir, const char *name, const void *ns = nullptr)
{
	struct kernfs_node *kn = kernfs_find_and_get_ns(dir, name, ns);
	kernfs_put(kn);
	return kn;
}

unsigned int refs(struct kobject *kobj)
{
	return kref_read(&kobj->refcount);
}

bool on_list(struct kset *kset, struct kobject *kobj)
{
	bool found = false;
	struct kobject *k;
	spin_lock(&kset->list_lock);
	list_for_each_entry(k, &kset->list, entry)
		if (k == kobj)
			found = true;
	spin_unlock(&kset->list_lock);
	return found;
}

} // namespace

/*
 * init, add, del and put: the directory with its default files comes and
 * goes, the parent is held while the child is in sysfs, and release runs
 * once, at the last put, whether or not del came first.
 */
KTEST(kobject, life_cycle_and_release, KTEST_STAGE_LATE)
{
	releases = 0;
	struct tobj *parent = tobj_new();
	struct tobj *child = tobj_new();
	struct tobj *other = tobj_new();
	KT_ASSERT(t, parent && child && other);

	KT_ASSERT(t, kobject_add(&parent->kobj, nullptr, "kt_%s", "life") == 0);
	KT_ASSERT(t, kobject_add(&child->kobj, &parent->kobj, "usb/%d", 1) == 0);
	KT_EXPECT_STREQ(t, kobject_name(&child->kobj), "usb!1");
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "kt_life") == parent->kobj.dir_node);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "usb!1") == child->kobj.dir_node);
	KT_EXPECT(t, child->kobj.in_sysfs && child->kobj.parent == &parent->kobj);
	KT_EXPECT_EQ(t, refs(&parent->kobj), 2u);

	struct kernfs_node *file = sysfs_child(child->kobj.dir_node, "value");
	KT_ASSERT(t, file);
	KT_EXPECT_EQ(t, kernfs_type(file), KERNFS_FILE);
	KT_EXPECT_EQ(t, file->mode, S_IFREG | 0444);
	/* Picked from the type's operations: kobj_sysfs_ops has both show and store. */
	KT_EXPECT(t, file->flags & KERNFS_HAS_SEQ_SHOW);
	KT_EXPECT(t, file->attr.ops->write != nullptr);

	kobject_del(&child->kobj);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "usb!1") == nullptr);
	KT_EXPECT(t, !child->kobj.in_sysfs && !child->kobj.parent && !child->kobj.dir_node);
	KT_EXPECT_EQ(t, refs(&parent->kobj), 1u);
	KT_EXPECT_EQ(t, releases, 0);
	kobject_del(&child->kobj); /* not in sysfs: nothing to give up */
	KT_EXPECT_EQ(t, refs(&parent->kobj), 1u);
	kobject_put(&child->kobj);
	KT_EXPECT_EQ(t, releases, 1);

	/* The final put of an object still in sysfs deletes it first. */
	KT_ASSERT(t, kobject_add(&other->kobj, &parent->kobj, "other") == 0);
	KT_EXPECT_EQ(t, refs(&parent->kobj), 2u);
	kobject_put(&other->kobj);
	KT_EXPECT_EQ(t, releases, 2);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "other") == nullptr);
	KT_EXPECT_EQ(t, refs(&parent->kobj), 1u);

	kobject_put(&parent->kobj);
	KT_EXPECT_EQ(t, releases, 3);
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "kt_life") == nullptr);
}

/* A type without release: the last put reports it, and still frees the name. */
KTEST(kobject, no_release_is_reported, KTEST_STAGE_LATE)
{
	static const struct kobj_type bare_ktype = { .sysfs_ops = &kobj_sysfs_ops };
	static struct kobject bare;
	kobject_init(&bare, &bare_ktype);
	KT_ASSERT(t, kobject_set_name(&bare, "kt_bare") == 0);
	kobject_put(&bare);
	KT_EXPECT(t, ktest_log_contains("kobject: 'kt_bare' ("));
	KT_EXPECT(t, ktest_log_contains("): does not have a release() function, it is broken and must be fixed."));
}

/* Misuse is reported and refused, and null objects are ignored where they may be. */
KTEST(kobject, misuse_reports, KTEST_STAGE_LATE)
{
	static const struct kobj_type bare_ktype = {};
	static struct kobject k;

	kobject_init(nullptr, &bare_ktype);
	KT_EXPECT(t, ktest_log_contains("): invalid kobject pointer!"));
	kobject_init(&k, nullptr);
	KT_EXPECT(t, ktest_log_contains("must have a ktype to be initialized properly!"));
	KT_EXPECT(t, !k.initialized);
	KT_EXPECT_EQ(t, kobject_add(&k, nullptr, "kt_uninit"), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("tried to add an uninitialized object, something is seriously wrong."));
	KT_EXPECT_EQ(t, kobject_add(nullptr, nullptr, "x"), -EINVAL);

	kobject_init(&k, &bare_ktype);
	kobject_init(&k, &bare_ktype);
	KT_EXPECT(t, ktest_log_contains("tried to init an initialized object, something is seriously wrong."));
	KT_EXPECT_EQ(t, kobject_add(&k, nullptr, "%s", ""), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("attempted to be registered with empty name!"));
	KT_EXPECT(t, !k.in_sysfs);

	KT_EXPECT_EQ(t, kset_register(nullptr), -EINVAL);
	kobject_put(nullptr);
	kobject_del(nullptr);
	kset_unregister(nullptr);
	KT_EXPECT(t, kobject_get(nullptr) == nullptr);

	struct kobj_attribute none = { .attr = { .name = "none", .mode = 0644 } };
	char buf[8];
	KT_EXPECT_EQ(t, kobj_attr_show(&k, &none.attr, buf), -EIO);
	KT_EXPECT_EQ(t, kobj_attr_store(&k, &none.attr, "1", 1), -EIO);
	kfree(k.name);
}

/*
 * Members of a set: without a parent they go into the set's directory,
 * with one they go there and still join the list; paths are built from
 * the parent chain.  A duplicate name fails and leaves the set.
 */
KTEST(kobject, kset_membership_and_paths, KTEST_STAGE_LATE)
{
	releases = 0;
	struct kset *set = kset_create_and_add("kt_set", nullptr, nullptr);
	KT_ASSERT(t, set);
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "kt_set") == set->kobj.dir_node);
	struct tobj *p = tobj_new(), *m1 = tobj_new(), *m2 = tobj_new(), *dup = tobj_new();
	KT_ASSERT(t, p && m1 && m2 && dup);
	KT_ASSERT(t, kobject_add(&p->kobj, nullptr, "kt_p") == 0);

	m1->kobj.kset = set;
	KT_ASSERT(t, kobject_add(&m1->kobj, nullptr, "m1") == 0);
	KT_EXPECT(t, m1->kobj.parent == &set->kobj);
	KT_EXPECT(t, sysfs_child(set->kobj.dir_node, "m1") == m1->kobj.dir_node);
	m2->kobj.kset = set;
	KT_ASSERT(t, kobject_add(&m2->kobj, &p->kobj, "m2") == 0);
	KT_EXPECT(t, sysfs_child(p->kobj.dir_node, "m2") == m2->kobj.dir_node);
	KT_EXPECT(t, on_list(set, &m1->kobj) && on_list(set, &m2->kobj));
	KT_EXPECT_EQ(t, refs(&set->kobj), 4u); /* its own, m1's membership and parent, m2's membership */

	static const struct {
		struct kobject *kobj;
		const char *path;
	} paths[] = {
		{ &m1->kobj, "/kt_set/m1" },
		{ &m2->kobj, "/kt_p/m2" },
		{ &set->kobj, "/kt_set" },
	};
	for (const auto &c : paths) {
		char *path = kobject_get_path(c.kobj, GFP_KERNEL);
		KT_EXPECT_STREQ(t, path ? path : "(none)", c.path);
		kfree(path);
	}

	/* Found with a reference, unless its count has already gone to zero. */
	struct kobject *found = kset_find_obj(set, "m2");
	KT_EXPECT(t, found == &m2->kobj);
	KT_EXPECT_EQ(t, refs(&m2->kobj), 2u);
	kobject_put(found);
	atomic_set(&m2->kobj.refcount.refcount, 0);
	KT_EXPECT(t, kset_find_obj(set, "m2") == nullptr);
	atomic_set(&m2->kobj.refcount.refcount, 1);
	KT_EXPECT(t, kset_find_obj(set, "m3") == nullptr);

	dup->kobj.kset = set;
	KT_EXPECT_EQ(t, kobject_add(&dup->kobj, nullptr, "m1"), -EEXIST);
	KT_EXPECT(t, ktest_log_contains("kobject_add_internal failed for m1 with -EEXIST, don't try to register "
					"things with the same name in the same directory."));
	KT_EXPECT(t, ktest_log_contains("sysfs: cannot create duplicate filename '/kt_set/m1'"));
	KT_EXPECT(t, !on_list(set, &dup->kobj) && !dup->kobj.parent && !dup->kobj.in_sysfs);
	KT_EXPECT_EQ(t, refs(&set->kobj), 4u);
	kobject_put(&dup->kobj);

	kobject_put(&m1->kobj);
	kobject_put(&m2->kobj);
	KT_EXPECT_EQ(t, refs(&set->kobj), 1u);
	kobject_put(&p->kobj);
	KT_EXPECT_EQ(t, releases, 4);
	kset_unregister(set);
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "kt_set") == nullptr);
}

/* An ancestor without a name leaves no path; a parentless object's path is its name. */
KTEST(kobject, get_path_of_unlinked_chain, KTEST_STAGE_LATE)
{
	static struct kobject a, b, c;
	a = {};
	b = { .name = "b", .parent = &a };
	c = { .name = "c", .parent = &b };
	KT_EXPECT(t, kobject_get_path(&c, GFP_KERNEL) == nullptr);
	a.name = "a";
	char *path = kobject_get_path(&c, GFP_KERNEL);
	KT_EXPECT_STREQ(t, path ? path : "(none)", "/a/b/c");
	kfree(path);
	static struct kobject devices = { .name = "devices" };
	path = kobject_get_path(&devices, GFP_KERNEL);
	KT_EXPECT_STREQ(t, path ? path : "(none)", "/devices");
	kfree(path);
}

/* Renaming keeps the directory and takes the name verbatim; moving hands the parent reference over. */
KTEST(kobject, rename_and_move, KTEST_STAGE_LATE)
{
	releases = 0;
	struct tobj *p1 = tobj_new(), *p2 = tobj_new(), *o = tobj_new(), *sib = tobj_new();
	KT_ASSERT(t, p1 && p2 && o && sib);
	KT_ASSERT(t, kobject_add(&p1->kobj, nullptr, "kt_p1") == 0);
	KT_ASSERT(t, kobject_add(&p2->kobj, nullptr, "kt_p2") == 0);
	KT_ASSERT(t, kobject_add(&o->kobj, &p1->kobj, "o") == 0);
	KT_ASSERT(t, kobject_add(&sib->kobj, &p1->kobj, "sib") == 0);
	struct kernfs_node *dir = o->kobj.dir_node;

	KT_EXPECT_EQ(t, kobject_rename(&o->kobj, "sib"), -EEXIST);
	KT_EXPECT_STREQ(t, kobject_name(&o->kobj), "o");
	KT_EXPECT_EQ(t, kobject_rename(&o->kobj, "a/b"), 0);
	/* A '/' is replaced as in a name made from a format. */
	KT_EXPECT_STREQ(t, kobject_name(&o->kobj), "a!b");
	KT_EXPECT(t, sysfs_child(p1->kobj.dir_node, "a!b") == dir);
	KT_EXPECT(t, sysfs_child(p1->kobj.dir_node, "o") == nullptr);
	KT_EXPECT_EQ(t, kobject_rename(&p1->kobj, "x"), -EINVAL); /* no parent */

	KT_EXPECT_EQ(t, refs(&p1->kobj), 3u);
	KT_EXPECT_EQ(t, kobject_move(&o->kobj, &p2->kobj), 0);
	KT_EXPECT(t, o->kobj.parent == &p2->kobj && o->kobj.dir_node == dir);
	KT_EXPECT(t, sysfs_child(p2->kobj.dir_node, "a!b") == dir);
	KT_EXPECT(t, sysfs_child(p1->kobj.dir_node, "a!b") == nullptr);
	KT_EXPECT_EQ(t, refs(&p1->kobj), 2u);
	KT_EXPECT_EQ(t, refs(&p2->kobj), 2u);
	char *path = kobject_get_path(&o->kobj, GFP_KERNEL);
	KT_EXPECT_STREQ(t, path ? path : "(none)", "/kt_p2/a!b");
	kfree(path);

	/* With no new parent and no set, the object goes to the top of sysfs. */
	KT_EXPECT_EQ(t, kobject_move(&o->kobj, nullptr), 0);
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "a!b") == dir);
	KT_EXPECT(t, o->kobj.parent == nullptr);
	KT_EXPECT_EQ(t, refs(&p2->kobj), 1u);

	kobject_put(&o->kobj);
	kobject_put(&sib->kobj);
	kobject_put(&p1->kobj);
	kobject_put(&p2->kobj);
	KT_EXPECT_EQ(t, releases, 4);
	KT_EXPECT(t, sysfs_child(sysfs_root_kn, "a!b") == nullptr);
}

namespace {

const int tag_one = 1, tag_two = 2;

const void *test_initial_ns(void)
{
	return &tag_one;
}

const struct kobj_ns_type_operations test_net_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.initial_ns = test_initial_ns,
};

const struct kobj_ns_type_operations *test_child_ns(struct kobject *)
{
	return &test_net_ns_ops;
}

struct tagged {
	struct kobject kobj;
	const void *tag;
};

const void *tagged_namespace(struct kobject *kobj)
{
	return container_of(kobj, struct tagged, kobj)->tag;
}

void tagged_release(struct kobject *kobj)
{
	releases++;
	kfree(container_of(kobj, struct tagged, kobj));
}

constexpr struct kobj_type ns_parent_ktype = {
	.release = tobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = test_child_ns,
};

constexpr struct kobj_type tagged_ktype = {
	.release = tagged_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.namespace_ = tagged_namespace,
};

} // namespace

/* A parent whose children are tagged shows one name once per tag; the registry takes type 1 once. */
KTEST(kobject, namespace_tagged_children, KTEST_STAGE_LATE)
{
	static const struct kobj_ns_type_operations bad0 = { .type = KOBJ_NS_TYPE_NONE };
	static const struct kobj_ns_type_operations bad2 = { .type = KOBJ_NS_TYPES };
	KT_EXPECT_EQ(t, kobj_ns_type_register(&bad0), -EINVAL);
	KT_EXPECT_EQ(t, kobj_ns_type_register(&bad2), -EINVAL);
	if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET))
		KT_EXPECT_EQ(t, kobj_ns_type_register(&test_net_ns_ops), 0);
	KT_EXPECT_EQ(t, kobj_ns_type_register(&test_net_ns_ops), -EBUSY);
	KT_EXPECT(t, kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	KT_EXPECT(t, !kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
	KT_EXPECT(t, kobj_ns_current_may_mount(KOBJ_NS_TYPE_NONE));

	releases = 0;
	auto *parent = static_cast<struct tobj *>(kzalloc(sizeof(struct tobj), GFP_KERNEL));
	auto *one = static_cast<struct tagged *>(kzalloc(sizeof(struct tagged), GFP_KERNEL));
	auto *two = static_cast<struct tagged *>(kzalloc(sizeof(struct tagged), GFP_KERNEL));
	KT_ASSERT(t, parent && one && two);
	KT_ASSERT(t, kobject_init_and_add(&parent->kobj, &ns_parent_ktype, nullptr, "kt_net") == 0);
	KT_EXPECT(t, kernfs_ns_enabled(parent->kobj.dir_node));

	one->tag = &tag_one;
	two->tag = &tag_two;
	KT_ASSERT(t, kobject_init_and_add(&one->kobj, &tagged_ktype, &parent->kobj, "eth0") == 0);
	KT_ASSERT(t, kobject_init_and_add(&two->kobj, &tagged_ktype, &parent->kobj, "eth0") == 0);
	KT_EXPECT(t, kobject_namespace(&two->kobj) == &tag_two);
	KT_EXPECT(t, kobj_ns_ops(&two->kobj) == &test_net_ns_ops);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "eth0", &tag_one) == one->kobj.dir_node);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "eth0", &tag_two) == two->kobj.dir_node);
	/* A parent without tagged children gives its children no tag. */
	KT_EXPECT(t, kobject_namespace(&parent->kobj) == nullptr);

	/* A rename keeps the object's tag. */
	KT_EXPECT_EQ(t, kobject_rename(&two->kobj, "eth1"), 0);
	KT_EXPECT(t, sysfs_child(parent->kobj.dir_node, "eth1", &tag_two) == two->kobj.dir_node);

	kobject_put(&one->kobj);
	kobject_put(&two->kobj);
	kobject_put(&parent->kobj);
	KT_EXPECT_EQ(t, releases, 3);
}
