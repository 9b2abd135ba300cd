/*
 * kobjects: naming, the life cycle (init, add, delete, the final put and
 * its release), sets and their member lists, paths, renaming and moving,
 * the namespace-type registry and the show/store dispatch of plain
 * kobject attributes.
 *
 * An object in sysfs holds a reference on its parent and one extra on its
 * directory node (an ancestor's removal could otherwise free the node
 * under it); a member of a set holds one on the set's object.  The final
 * put runs the clean-up in the caller's context: the "remove" uevent if
 * "add" went out and "remove" did not, deletion from sysfs, the type's
 * release, and the freeing of the name.
 *
 * Relies on sysfs (directories and files), the uevents, the general
 * allocator and the formatter.
 */
#include <vexor/kobject.h>

#include <vexor/bug.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

/* Guards kobj_ns_ops_tbl; the registered operations are called with it held. */
constinit DEFINE_SPINLOCK(kobj_ns_type_lock);
constinit const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES] __guarded_by(kobj_ns_type_lock);

bool kobj_ns_type_valid(enum kobj_ns_type type)
{
	return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->refcount);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->in_sysfs = 0;
	kobj->add_uevent_sent = 0;
	kobj->remove_uevent_sent = 0;
	kobj->initialized = 1;
}

int populate_dir(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	if (!t || !t->default_attrs)
		return 0;
	for (int i = 0; t->default_attrs[i]; i++) {
		int error = sysfs_create_file(kobj, t->default_attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

int create_dir(struct kobject *kobj)
{
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	error = populate_dir(kobj);
	if (error) {
		sysfs_remove_dir(kobj);
		return error;
	}

	/* The directory may go with an ancestor's before this object is deleted. */
	kernfs_get(kobj->dir_node);

	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(!kobj_ns_type_valid(ops->type));
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->dir_node);
	}
	return 0;
}

void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_lock(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
	spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	spin_lock(&kobj->kset->list_lock);
	list_del_init(&kobj->entry);
	spin_unlock(&kobj->kset->list_lock);
	kset_put(kobj->kset);
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	int error = create_dir(kobj);
	if (error) {
		/* Named before the parent reference goes: it may be the last. */
		if (error == -EEXIST)
			WARN(1,
			     "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			     __func__, kobject_name(kobj));
		else
			WARN(1, "%s failed for %s (error: %d parent: %s)\n", __func__, kobject_name(kobj), error,
			     parent ? kobject_name(parent) : "'none'");
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
	} else {
		kobj->in_sysfs = 1;
	}
	return error;
}

int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
	__printf(3, 0);

int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

void kobject_cleanup(struct kobject *kobj)
{
	/* Read first: the release frees the record. */
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;

	if (kobj->add_uevent_sent && !kobj->remove_uevent_sent)
		(void)kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->in_sysfs)
		kobject_del(kobj);

	if (t && t->release)
		t->release(kobj);
	else
		pr_err("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
		       name, kobj);
	kfree(name);
}

void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, refcount));
}

void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj);
}

void kset_release(struct kobject *kobj)
{
	kfree(to_kset(kobj));
}

struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	return kref_get_unless_zero(&kobj->refcount) ? kobj : nullptr;
}

/* Bytes of the path with its terminating zero; 0 when an object on the way has no name. */
size_t get_kobj_path_length(struct kobject *kobj)
{
	size_t length = 1;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		if (!kobject_name(parent))
			return 0;
		length += strlen(kobject_name(parent)) + 1;
	}
	return length;
}

void fill_kobj_path(struct kobject *kobj, char *path, size_t length)
{
	--length;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		size_t cur = strlen(kobject_name(parent));
		length -= cur;
		memcpy(path + length, kobject_name(parent), cur);
		path[--length] = '/';
	}
}

/* "DEVPATH_OLD=" and the object's present path, for the "move" uevent; null on failure. */
char *devpath_old_string(struct kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return nullptr;
	size_t len = strlen(devpath) + 15;
	auto *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (s)
		snprintf(s, len, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return s;
}

} // namespace

extern "C" {

const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};

const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;

	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->initialized) {
		pr_err("kobject (%p): tried to init an initialized object, something is seriously wrong.\n", kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;

error:
	pr_err("kobject (%p): %s\n", kobj, err_str);
	dump_stack();
}

int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (!fmt)
		return kobj->name ? 0 : -EINVAL;
	char *s = kvasprintf(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	/* A name is one directory level, never a path. */
	strreplace(s, '/', '!');
	kfree(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->initialized) {
		pr_err("kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

/*
 * An object that is not in sysfs has no directory, set membership or
 * parent reference to give up: a delete of one that was never added, or
 * whose add failed, leaves it alone instead of dropping references it
 * does not hold.
 */
void kobject_del(struct kobject *kobj)
{
	if (!kobj || !kobj->in_sysfs)
		return;
	struct kernfs_node *kn = kobj->dir_node;
	sysfs_remove_dir(kobj);
	kernfs_put(kn);
	kobj->in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->refcount);
	}
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->initialized)
			WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->refcount, kobject_release);
	}
}

struct kobject *kobject_create(void)
{
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("%s: kobject_add error: %d\n", __func__, retval);
		kobject_put(kobj);
		kobj = nullptr;
	}
	return kobj;
}

char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	size_t len = get_kobj_path_length(kobj);
	if (!len)
		return nullptr;
	auto *path = static_cast<char *>(kzalloc(len, gfp_mask));
	if (!path)
		return nullptr;
	fill_kobj_path(kobj, path, len);
	return path;
}

int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	int error;
	char *dup_name = nullptr;
	char *devpath_string = devpath_old_string(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	dup_name = kstrdup(new_name, GFP_KERNEL);
	if (!dup_name) {
		error = -ENOMEM;
		goto out;
	}
	/* As naming does: a '/' would make a directory entry no path can reach. */
	strreplace(dup_name, '/', '!');
	error = sysfs_rename_dir_ns(kobj, dup_name, kobject_namespace(kobj));
	if (error)
		goto out;

	{
		const char *old_name = kobj->name;
		kobj->name = dup_name;
		dup_name = nullptr;
		char *envp[] = { devpath_string, nullptr };
		(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		kfree(old_name);
	}

out:
	kfree(dup_name);
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}

int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	int error;
	char *devpath_string = devpath_old_string(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;

	{
		struct kobject *old_parent = kobj->parent;
		kobj->parent = new_parent;
		new_parent = nullptr;
		kobject_put(old_parent);
		char *envp[] = { devpath_string, nullptr };
		(void)kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}

out:
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	(void)kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	struct kobject *ret = nullptr;
	struct kobject *k;

	spin_lock(&kset->list_lock);
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
			/* A member already on its way out is not handed out again. */
			ret = kobject_get_unless_zero(k);
			break;
		}
	}
	spin_unlock(&kset->list_lock);
	return ret;
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;

	if (kset_register(kset)) {
		kfree(kset->kobj.name);
		kfree(kset);
		return nullptr;
	}
	return kset;
}

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_(kobj);
}

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;
	int error;

	spin_lock(&kobj_ns_type_lock);
	if (!kobj_ns_type_valid(type))
		error = -EINVAL;
	else if (kobj_ns_ops_tbl[type])
		error = -EBUSY;
	else {
		kobj_ns_ops_tbl[type] = ops;
		error = 0;
	}
	spin_unlock(&kobj_ns_type_lock);
	return error;
}

bool kobj_ns_type_registered(enum kobj_ns_type type)
{
	bool registered = false;
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type))
		registered = kobj_ns_ops_tbl[type] != nullptr;
	spin_unlock(&kobj_ns_type_lock);
	return registered;
}

bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	bool may_mount = true;
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type) && kobj_ns_ops_tbl[type])
		may_mount = kobj_ns_ops_tbl[type]->current_may_mount();
	spin_unlock(&kobj_ns_type_lock);
	return may_mount;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type) && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->grab_current_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type) && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->netlink_ns(sk);
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	const void *ns = nullptr;
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type) && kobj_ns_ops_tbl[type])
		ns = kobj_ns_ops_tbl[type]->initial_ns();
	spin_unlock(&kobj_ns_type_lock);
	return ns;
}

void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	spin_lock(&kobj_ns_type_lock);
	if (kobj_ns_type_valid(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
		kobj_ns_ops_tbl[type]->drop_ns(ns);
	spin_unlock(&kobj_ns_type_lock);
}

} // extern "C"
