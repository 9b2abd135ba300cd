/*
 * Uevents on the target: the variables of add, remove, change and move
 * events in their order, the set's filter, name and uevent hooks, the
 * suppression bit, the numbering, the limits of one event's environment,
 * the action parser and the per-receiver namespace filter.  Events are
 * seen through the test tap, where a listening socket would get them.
 */
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

/* The last event the tap saw, as one text: "action@devpath|VAR|VAR|...". */
struct seen_event {
	unsigned int count;
	char text[512];
};
constinit struct seen_event seen = {};

void tap(struct kobject *, const char *action, const char *devpath, const struct kobj_uevent_env *env)
{
	seen.count++;
	int n = snprintf(seen.text, sizeof(seen.text), "%s@%s", action, devpath);
	for (int i = 0; i < env->envp_count && n < static_cast<int>(sizeof(seen.text)); i++)
		n += snprintf(seen.text + n, sizeof(seen.text) - n, "|%s", env->envp[i]);
}

/* The text expected for an event, with the number the next event gets. */
const char *expect(char *buf, size_t size, const char *head_and_vars, u64 seqnum)
{
	snprintf(buf, size, "%s|SEQNUM=%llu", head_and_vars, static_cast<unsigned long long>(seqnum));
	return buf;
}

int uevent_hook_result;

int test_filter(struct kset *, struct kobject *kobj)
{
	return strcmp(kobject_name(kobj), "hidden") != 0;
}

const char *test_name(struct kset *, struct kobject *kobj)
{
	return strcmp(kobject_name(kobj), "nameless") ? "testbus" : nullptr;
}

int test_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	if (uevent_hook_result)
		return uevent_hook_result;
	return add_uevent_var(env, "HOOK=%s", kobject_name(kobj));
}

constexpr struct kset_uevent_ops test_uevent_ops = {
	.filter = test_filter,
	.name = test_name,
	.uevent = test_uevent,
};

struct kobject *member(struct kset *set, const char *name, struct kobject *parent = nullptr)
{
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	kobj->kset = parent ? nullptr : set;
	if (kobject_add(kobj, parent, "%s", name)) {
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

} // namespace

/*
 * add, change and remove carry ACTION, DEVPATH and SUBSYSTEM, the
 * caller's variables, the hook's, and a new SEQNUM, in that order.  The
 * final put sends "remove" only for an object announced with "add" and not
 * yet removed.
 */
KTEST(uevent, environment_of_add_change_remove, KTEST_STAGE_LATE)
{
	struct kset *set = kset_create_and_add("kt_uset", &test_uevent_ops, nullptr);
	KT_ASSERT(t, set);
	struct kobject *o = member(set, "o");
	struct kobject *quiet = member(set, "quiet");
	KT_ASSERT(t, o && quiet);
	seen = {};
	uevent_hook_result = 0;
	uevent_ktest_tap = tap;
	char want[256];

	u64 seq = uevent_seqnum;
	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_ADD), 0);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want), "add@/kt_uset/o|ACTION=add|DEVPATH=/kt_uset/o|SUBSYSTEM=testbus|HOOK=o",
			       seq + 1));
	KT_EXPECT(t, o->add_uevent_sent && !o->remove_uevent_sent);

	char a[] = "A=1", b[] = "B=2";
	char *ext[] = { a, b, nullptr };
	KT_EXPECT_EQ(t, kobject_uevent_env(o, KOBJ_CHANGE, ext), 0);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want),
			       "change@/kt_uset/o|ACTION=change|DEVPATH=/kt_uset/o|SUBSYSTEM=testbus|A=1|B=2|HOOK=o",
			       seq + 2));

	/* A child without a set of its own takes its parent's. */
	struct kobject *child = member(set, "c", o);
	KT_ASSERT(t, child);
	KT_EXPECT_EQ(t, kobject_uevent(child, KOBJ_ONLINE), 0);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want),
			       "online@/kt_uset/o/c|ACTION=online|DEVPATH=/kt_uset/o/c|SUBSYSTEM=testbus|HOOK=c", seq + 3));
	kobject_put(child);
	KT_EXPECT_EQ(t, seen.count, 3u);

	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_REMOVE), 0);
	KT_EXPECT(t, o->remove_uevent_sent);
	KT_EXPECT_EQ(t, seen.count, 4u);
	kobject_put(o); /* "remove" went out already */
	KT_EXPECT_EQ(t, seen.count, 4u);

	KT_EXPECT_EQ(t, kobject_uevent(quiet, KOBJ_ADD), 0);
	KT_EXPECT_EQ(t, seen.count, 5u);
	kobject_put(quiet);
	KT_EXPECT_EQ(t, seen.count, 6u);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want),
			       "remove@/kt_uset/quiet|ACTION=remove|DEVPATH=/kt_uset/quiet|SUBSYSTEM=testbus|HOOK=quiet",
			       seq + 6));
	KT_EXPECT_EQ(t, uevent_seqnum, seq + 6);

	uevent_ktest_tap = nullptr;
	kset_unregister(set);
}

/*
 * Events the set drops (its filter, a null subsystem name), a suppressed
 * object and an object with no set send nothing and use no number; a hook
 * error cancels the event with that error, before it is numbered.
 */
KTEST(uevent, filter_suppression_and_cancel, KTEST_STAGE_LATE)
{
	struct kset *set = kset_create_and_add("kt_fset", &test_uevent_ops, nullptr);
	KT_ASSERT(t, set);
	struct kobject *hidden = member(set, "hidden");
	struct kobject *nameless = member(set, "nameless");
	struct kobject *o = member(set, "o");
	struct kobject *loose = kobject_create_and_add("kt_loose", nullptr);
	KT_ASSERT(t, hidden && nameless && o && loose);
	seen = {};
	uevent_ktest_tap = tap;
	uevent_hook_result = 0;
	u64 seq = uevent_seqnum;

	KT_EXPECT_EQ(t, kobject_uevent(hidden, KOBJ_ADD), 0);
	KT_EXPECT_EQ(t, kobject_uevent(nameless, KOBJ_ADD), 0);
	o->uevent_suppress = 1;
	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_ADD), 0);
	KT_EXPECT(t, !o->add_uevent_sent);
	o->uevent_suppress = 0;
	KT_EXPECT_EQ(t, kobject_uevent(loose, KOBJ_ADD), -EINVAL);
	KT_EXPECT_EQ(t, kobject_uevent(o, static_cast<enum kobject_action>(KOBJ_MAX)), -EINVAL);
	uevent_hook_result = -EIO;
	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_ADD), -EIO);
	KT_EXPECT(t, !o->add_uevent_sent);
	uevent_hook_result = 0;
	KT_EXPECT_EQ(t, seen.count, 0u);
	KT_EXPECT_EQ(t, uevent_seqnum, seq);

	/* The set's own name is the subsystem when it has no name hook. */
	static const struct kset_uevent_ops no_name_ops = {};
	struct kset *plain = kset_create_and_add("kt_plain", &no_name_ops, nullptr);
	KT_ASSERT(t, plain);
	struct kobject *p = member(plain, "p");
	KT_ASSERT(t, p);
	KT_EXPECT_EQ(t, kobject_uevent(p, KOBJ_OFFLINE), 0);
	char want[128];
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want), "offline@/kt_plain/p|ACTION=offline|DEVPATH=/kt_plain/p|SUBSYSTEM=kt_plain",
			       seq + 1));

	uevent_ktest_tap = nullptr;
	struct kobject *all[] = { hidden, nameless, o, loose, p };
	for (struct kobject *k : all)
		kobject_put(k);
	kset_unregister(plain);
	kset_unregister(set);
}

/* Renaming and moving send "move" with the new path and the old one as DEVPATH_OLD. */
KTEST(uevent, move_after_rename_and_move, KTEST_STAGE_LATE)
{
	struct kset *set = kset_create_and_add("kt_mset", &test_uevent_ops, nullptr);
	KT_ASSERT(t, set);
	struct kobject *o = member(set, "before");
	struct kobject *dest = member(set, "dest");
	KT_ASSERT(t, o && dest);
	seen = {};
	uevent_ktest_tap = tap;
	u64 seq = uevent_seqnum;
	char want[256];

	KT_EXPECT_EQ(t, kobject_rename(o, "after"), 0);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want),
			       "move@/kt_mset/after|ACTION=move|DEVPATH=/kt_mset/after|SUBSYSTEM=testbus|"
			       "DEVPATH_OLD=/kt_mset/before|HOOK=after",
			       seq + 1));
	KT_EXPECT_EQ(t, kobject_move(o, dest), 0);
	KT_EXPECT_STREQ(t, seen.text,
			expect(want, sizeof(want),
			       "move@/kt_mset/dest/after|ACTION=move|DEVPATH=/kt_mset/dest/after|SUBSYSTEM=testbus|"
			       "DEVPATH_OLD=/kt_mset/after|HOOK=after",
			       seq + 2));
	/* Moved back with no new parent: into its set's directory. */
	KT_EXPECT_EQ(t, kobject_move(o, nullptr), 0);
	KT_EXPECT(t, o->parent == &set->kobj);
	KT_EXPECT_EQ(t, seen.count, 3u);

	uevent_ktest_tap = nullptr;
	kobject_put(o);
	kobject_put(dest);
	kset_unregister(set);
}

/* 32 variables fit and a 33rd does not; a variable fits exactly when its text and zero fill the rest. */
KTEST(uevent, environment_limits, KTEST_STAGE_LATE)
{
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KT_ASSERT(t, env);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		KT_EXPECT_EQ(t, add_uevent_var(env, "K%d=%d", i, i), 0);
	KT_EXPECT_EQ(t, add_uevent_var(env, "ONE=MORE"), -ENOMEM);
	KT_EXPECT(t, ktest_log_contains("add_uevent_var: too many keys"));
	KT_EXPECT_EQ(t, env->envp_count, UEVENT_NUM_ENVP);
	KT_EXPECT(t, env->envp[UEVENT_NUM_ENVP] == nullptr);
	KT_EXPECT_STREQ(t, env->envp[31], "K31=31");

	static char big[UEVENT_BUFFER_SIZE];
	for (int fits = 1; fits >= 0; fits--) {
		memset(env, 0, sizeof(*env));
		KT_EXPECT_EQ(t, add_uevent_var(env, "ACTION=add"), 0);
		int left = UEVENT_BUFFER_SIZE - env->buflen;
		/* A text of left - 1 bytes and its zero use up the buffer; one byte more does not fit. */
		int len = fits ? left - 1 : left;
		memset(big, 'x', len);
		big[len] = '\0';
		KT_EXPECT_EQ(t, add_uevent_var(env, "%s", big), fits ? 0 : -ENOMEM);
		KT_EXPECT_EQ(t, env->envp_count, fits ? 2 : 1);
		KT_EXPECT_EQ(t, env->buflen, fits ? UEVENT_BUFFER_SIZE : UEVENT_BUFFER_SIZE - left);
	}
	KT_EXPECT(t, ktest_log_contains("add_uevent_var: buffer size too small"));
	kfree(env);
}

/* An action written by user space: one trailing newline or zero allowed, the whole word only. */
KTEST(uevent, action_type_parsing, KTEST_STAGE_LATE)
{
	static const struct {
		const char *text;
		size_t count;
		int result;
		enum kobject_action action;
	} cases[] = {
		{ "add", 3, 0, KOBJ_ADD },
		{ "add\n", 4, 0, KOBJ_ADD },
		{ "add\0", 4, 0, KOBJ_ADD },
		{ "offline", 7, 0, KOBJ_OFFLINE },
		{ "offline\n", 8, 0, KOBJ_OFFLINE },
		{ "move", 4, 0, KOBJ_MOVE },
		{ "ad", 2, -EINVAL, KOBJ_MAX },
		{ "adds", 4, -EINVAL, KOBJ_MAX },
		{ "off", 3, -EINVAL, KOBJ_MAX },
		{ "add\n\n", 5, -EINVAL, KOBJ_MAX },
		{ "\n", 1, -EINVAL, KOBJ_MAX },
		{ "", 0, -EINVAL, KOBJ_MAX },
	};
	for (const auto &c : cases) {
		enum kobject_action action = KOBJ_MAX;
		int r = kobject_action_type(c.text, c.count, &action);
		if (r != c.result || action != c.action)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" (%u bytes): %d, action %d", c.text,
				   static_cast<unsigned int>(c.count), r, action);
	}
}

namespace {

const int net_a = 1, net_b = 2;

const void *sock_net_tag(struct sock *sk)
{
	return sk;
}

const struct kobj_ns_type_operations netlink_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.netlink_ns = sock_net_tag,
};

const struct kobj_ns_type_operations *netlink_child_ns(struct kobject *)
{
	return &netlink_ns_ops;
}

const void *tag_of(struct kobject *kobj)
{
	return kobj->name[0] == 'a' ? &net_a : &net_b;
}

} // namespace

/* A datagram is withheld from a socket of another namespace than the object's, also through its set. */
KTEST(uevent, broadcast_filter_by_namespace, KTEST_STAGE_LATE)
{
	static const struct kobj_type dir_type = { .child_ns_type = netlink_child_ns };
	static const struct kobj_type tagged_type = { .namespace_ = tag_of };
	static const struct kobj_type plain_type = {};
	auto *sock_a = reinterpret_cast<struct sock *>(const_cast<int *>(&net_a));
	auto *sock_b = reinterpret_cast<struct sock *>(const_cast<int *>(&net_b));

	static struct kobject dir, a, b, plain;
	dir = { .name = "net", .ktype = &dir_type };
	a = { .name = "a0", .parent = &dir, .ktype = &tagged_type };
	b = { .name = "b0", .parent = &dir, .ktype = &tagged_type };
	plain = { .name = "a1", .parent = nullptr, .ktype = &tagged_type };
	KT_EXPECT_EQ(t, kobj_bcast_filter(sock_a, nullptr, &a), 0);
	KT_EXPECT(t, kobj_bcast_filter(sock_b, nullptr, &a) != 0);
	KT_EXPECT(t, kobj_bcast_filter(sock_a, nullptr, &b) != 0);
	KT_EXPECT_EQ(t, kobj_bcast_filter(sock_b, nullptr, &b), 0);
	/* No namespace operations anywhere: everyone gets it. */
	KT_EXPECT_EQ(t, kobj_bcast_filter(sock_b, nullptr, &plain), 0);

	/*
	 * A member without a namespaced parent, whose set's directory has one:
	 * the operations are those of the directory above the set's parent.
	 */
	static struct kobject above, set_parent;
	above = { .name = "above", .ktype = &dir_type };
	set_parent = { .name = "class", .parent = &above, .ktype = &plain_type };
	static struct kset set;
	set = {};
	set.kobj = { .name = "set", .parent = &set_parent, .ktype = &plain_type };
	plain.kset = &set;
	KT_EXPECT(t, kobj_bcast_filter(sock_b, nullptr, &plain) != 0);
	KT_EXPECT_EQ(t, kobj_bcast_filter(sock_a, nullptr, &plain), 0);
}

namespace {

/* Fills the event up to 32 variables with SEQNUM: none is left for the helper's HOME and PATH. */
int fill_uevent(struct kset *, struct kobject *, struct kobj_uevent_env *env)
{
	while (env->envp_count < UEVENT_NUM_ENVP - 1)
		if (add_uevent_var(env, "FILL%d=x", env->envp_count))
			return -ENOMEM;
	return 0;
}

constexpr struct kset_uevent_ops fill_uevent_ops = {
	.uevent = fill_uevent,
};

} // namespace

/*
 * The helper's variables come after the numbering: a full environment
 * still uses up its number and reaches the receivers, and then fails for
 * the helper; with no helper named the same event succeeds.
 */
KTEST(uevent, helper_variables_follow_the_numbered_event, KTEST_STAGE_LATE)
{
	struct kset *set = kset_create_and_add("kt_hset", &fill_uevent_ops, nullptr);
	KT_ASSERT(t, set);
	struct kobject *o = member(set, "full");
	KT_ASSERT(t, o);
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	seen = {};
	uevent_ktest_tap = tap;
	u64 seq = uevent_seqnum;

	strlcpy(uevent_helper, "/sbin/kt-no-such-helper", sizeof(uevent_helper));
	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_CHANGE), -ENOMEM);
	KT_EXPECT(t, ktest_log_contains("add_uevent_var: too many keys"));
	KT_EXPECT_EQ(t, seen.count, 1u);
	KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);

	uevent_helper[0] = '\0';
	KT_EXPECT_EQ(t, kobject_uevent(o, KOBJ_CHANGE), 0);
	KT_EXPECT_EQ(t, seen.count, 2u);
	KT_EXPECT_EQ(t, uevent_seqnum, seq + 2);

	memcpy(uevent_helper, saved, sizeof(saved));
	uevent_ktest_tap = nullptr;
	kobject_put(o);
	kset_unregister(set);
}
