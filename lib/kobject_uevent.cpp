/*
 * Uevents: one event tells user space that a kobject was added, removed,
 * changed, moved, brought online or taken offline.  The set an object
 * belongs to (its own or an ancestor's) decides through its hooks whether
 * the event goes out, what its SUBSYSTEM is and which further KEY=value
 * variables it carries; every event that gets that far is numbered under
 * uevent_sock_mutex, so numbers only grow and events leave in order.
 *
 * An event of an object in the initial namespace also starts the helper
 * program (uevent_helper, unless it is empty) through the user-mode helper
 * service, with the subsystem as its argument and the variables as its
 * environment; nobody waits for it.
 *
 * FIXME: the datagram goes to one uevent socket per network namespace,
 * which the network core makes; with no socket there is no datagram to
 * build and no receiver to filter.
 */
#include <vexor/kobject.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kmod.h>
#include <vexor/kobject_ns.h>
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

/* The helper is only for objects of the initial namespace (or of none). */
bool kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (!ops)
		return true;
	const void *init_ns = ops->initial_ns();
	const void *ns = kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
	return ns == init_ns;
}

/* argv of the helper: its path and a copy of the subsystem name, kept in env's text after the variables. */
int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	size_t room = sizeof(env->buf) - static_cast<size_t>(env->buflen);
	size_t len = strlcpy(&env->buf[env->buflen], subsystem, room);
	if (len >= room) {
		WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += static_cast<int>(len) + 1;
	return 0;
}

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
	if (retval)
		goto exit;

	if (uevent_helper[0] && kobj_usermode_filter(kobj)) {
		retval = add_uevent_var(env, "HOME=/");
		if (!retval)
			retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;
		struct usermodehelper_info *info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp,
									      GFP_KERNEL, nullptr, cleanup_uevent_env, env);
		if (!info) {
			retval = -ENOMEM;
			goto exit;
		}
		/* The request owns env from here on, whatever the outcome. */
		env = nullptr;
		retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

void cleanup_uevent_env(struct usermodehelper_info *info)
{
	kfree(info->data);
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
