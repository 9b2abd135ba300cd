/*
 * Uevents: one event tells user space that a kobject was added, removed,
 * changed, moved, brought online or taken offline.  The set an object
 * belongs to (its own or an ancestor's) decides through its hooks whether
 * the event goes out, what its SUBSYSTEM is and which further KEY=value
 * variables it carries; every event that gets that far is numbered under
 * uevent_sock_mutex, so numbers only grow and events leave in order.
 *
 * FIXME: the event is numbered and complete, but nobody receives it yet.
 * The datagram goes to one uevent socket per network namespace, which the
 * network core makes; with no socket there is no datagram to build and no
 * receiver to filter.  The helper program (uevent_helper) is started by
 * the user-mode helper service once programs can be executed; until then
 * none is started.
 */
#include <vexor/kobject.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constexpr const char *kobject_actions[] = {
	[KOBJ_ADD] = "add",
	[KOBJ_REMOVE] = "remove",
	[KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",
	[KOBJ_ONLINE] = "online",
	[KOBJ_OFFLINE] = "offline",
};
static_assert(sizeof(kobject_actions) / sizeof(kobject_actions[0]) == KOBJ_MAX);

} // namespace

extern "C" {

char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
u64 uevent_seqnum;
constinit DEFINE_MUTEX(uevent_sock_mutex);

#ifdef CONFIG_KTEST
constinit void (*uevent_ktest_tap)(struct kobject *kobj, const char *action, const char *devpath,
				   const struct kobj_uevent_env *env) = nullptr;
#endif

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;
	for (int action = 0; action < KOBJ_MAX; action++) {
		const char *text = kobject_actions[action];
		if (strncmp(text, buf, count) || text[count] != '\0')
			continue;
		*type = static_cast<enum kobject_action>(action);
		return 0;
	}
	return -EINVAL;
}

int kobj_bcast_filter(struct sock *sk, struct sk_buff *, void *data)
{
	auto *kobj = static_cast<struct kobject *>(data);
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);

	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;
		if (ksobj->parent)
			ops = kobj_ns_ops(ksobj->parent);
	}
	if (ops && ops->netlink_ns && kobj->ktype->namespace_)
		return ops->netlink_ns(sk) != kobj->ktype->namespace_(kobj);
	return 0;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	if (action < 0 || action >= KOBJ_MAX)
		return -EINVAL;
	const char *action_string = kobject_actions[action];

	/* The set of the object or of its nearest ancestor that has one. */
	struct kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;
	struct kset *kset = top_kobj->kset;
	const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;
	const char *subsystem =
		uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj) : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	int retval = 0;
	char *devpath = nullptr;
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	if (add_uevent_var(env, "ACTION=%s", action_string) || add_uevent_var(env, "DEVPATH=%s", devpath) ||
	    add_uevent_var(env, "SUBSYSTEM=%s", subsystem)) {
		retval = -ENOMEM;
		goto exit;
	}
	if (envp_ext) {
		for (int i = 0; envp_ext[i]; i++) {
			if (add_uevent_var(env, "%s", envp_ext[i])) {
				retval = -ENOMEM;
				goto exit;
			}
		}
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval)
			goto exit;
	}

	/* Complete: the final put relies on these to send "remove" once. */
	if (action == KOBJ_ADD)
		kobj->add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->remove_uevent_sent = 1;

	mutex_lock(&uevent_sock_mutex);
	/* The number is used up even when the event is then cancelled. */
	retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
#ifdef CONFIG_KTEST
	if (!retval && uevent_ktest_tap)
		uevent_ktest_tap(kobj, action_string, devpath, env);
#endif
	mutex_unlock(&uevent_sock_mutex);

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_count >= UEVENT_NUM_ENVP) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	size_t room = sizeof(env->buf) - static_cast<size_t>(env->buflen);
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], room, format, args);
	va_end(args);
	if (static_cast<size_t>(len) >= room) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_count++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

} // extern "C"
