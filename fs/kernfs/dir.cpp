/*
 * The kernfs tree: hierarchies, node creation and lookup, the order of
 * siblings, activation and the active references, removal (also from a
 * node's own callback), renaming and moving, namespace tags, symlink
 * targets and path printing.
 *
 * A directory keeps its children in a red-black tree ordered by a hash of
 * (name, tag), then the tag, then the name, so lookups stay logarithmic in
 * directories with thousands of entries and the hash doubles as a stable
 * readdir position.  A node is invisible until activated; removal first
 * deactivates the whole subtree (active counts go negative, so no new call
 * into an owner can start), then drains and unlinks it from the leaves up,
 * releasing kernfs_mutex while it waits for calls already running.
 *
 * Relies on the object caches, the ida, the red-black tree, wait queues
 * and the scheduler.
 */
#include "kernfs-internal.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/xattr.h>
#include <vexor/file.h>
#include <vexor/libfs.h>
#include <vexor/namei.h>

extern "C" {

constinit DEFINE_MUTEX(kernfs_mutex);
constinit DEFINE_RAW_SPINLOCK(kernfs_rename_lock);
constinit struct kmem_cache *kernfs_node_cache = nullptr;

} // extern "C"

namespace {

constexpr size_t kernfs_path_max = 4096;

/* Guarded by kernfs_rename_lock: the text of the pr_cont printers. */
constinit char kernfs_pr_cont_buf[kernfs_path_max];

struct kernfs_node *rb_to_kn(struct rb_node *rb)
{
	return rb_entry(rb, struct kernfs_node, rb);
}

/*
 * The hash of a name and tag.  Bytes enter sign-extended, as the hash was
 * always computed; 0, 1 and 0x7fffffff are kept free for the readdir
 * positions of ".", ".." and the end.
 */
unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	u32 hash = 0;
	for (const char *p = name; *p; p++) {
		u32 c = static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p)));
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	u32 tag = static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
	hash ^= (tag * 0x9e370001u) >> 1;
	hash &= 0x7fffffffu;
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffffu)
		hash = 0x7ffffffeu;
	return hash;
}

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash != kn->hash)
		return hash < kn->hash ? -1 : 1;
	if (ns != kn->ns)
		return reinterpret_cast<uintptr_t>(ns) < reinterpret_cast<uintptr_t>(kn->ns) ? -1 : 1;
	return strcmp(name, kn->name);
}

/* Called with kernfs_mutex held.  0 or -EEXIST. */
int kernfs_link_sibling(struct kernfs_node *kn) __requires(kernfs_mutex)
{
	struct rb_node **node = &kn->parent->dir.children.node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		parent = *node;
		if (result < 0)
			node = &pos->rb.left;
		else if (result > 0)
			node = &pos->rb.right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

/*
 * Called with kernfs_mutex held.  Whether the node was linked: of two
 * removers of one node, the one that unlinks it drops the tree's reference.
 */
bool kernfs_unlink_sibling(struct kernfs_node *kn) __requires(kernfs_mutex)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

void kernfs_touch_dir(struct kernfs_node *parent)
{
	if (parent && parent->iattr) {
		struct timespec now = current_kernel_time();
		parent->iattr->ia_iattr.ia_mtime = now;
		parent->iattr->ia_iattr.ia_ctime = now;
	}
}

/* The deepest first descendant: where a post-order walk of pos starts. */
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = rb_to_kn(rbn);
	}
}

/*
 * The post-order successor of pos within root's subtree (children before
 * their parent, root last); null pos starts the walk.  Called with
 * kernfs_mutex held.
 */
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
	__requires(kernfs_mutex)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

/*
 * Called with kernfs_mutex held, which is released while waiting: returns
 * once no active reference on kn is left.
 */
void kernfs_drain(struct kernfs_node *kn) __requires(kernfs_mutex)
{
	struct kernfs_root *root = kernfs_root_of(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	mutex_unlock(&kernfs_mutex);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	if (kernfs_type(kn) == KERNFS_FILE && (kn->flags & KERNFS_HAS_MMAP))
		kernfs_unmap_bin_file(kn);
	mutex_lock(&kernfs_mutex);
}

/* Called with kernfs_mutex held, which draining releases for a while. */
void __kernfs_remove(struct kernfs_node *kn) __requires(kernfs_mutex)
{
	lockdep_assert_held(&kernfs_mutex);

	/* Removed already (kernfs_remove_self, or a remover of an ancestor). */
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;

	/* No new active reference anywhere below from here on. */
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

	/* Drain and unlink from the leaves up: the tree stays consistent while the mutex is dropped. */
	do {
		pos = kernfs_leftmost_descendant(kn);
		kernfs_get(pos);
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_drain(pos);
		else
			WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);

		if (!pos->parent || kernfs_unlink_sibling(pos)) {
			kernfs_touch_dir(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

bool kernfs_is_ancestor_or_self(const struct kernfs_node *kn, const struct kernfs_node *of)
{
	for (; kn; kn = kn->parent)
		if (kn == of)
			return true;
	return false;
}

size_t kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	if (!kn)
		return strlcpy(buf, "(null)", buflen);
	return strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

/* Called with kernfs_rename_lock held. */
char *kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	char *p = buf + buflen;
	*--p = '\0';
	do {
		size_t len = strlen(kn->name);
		if (static_cast<size_t>(p - buf) < len + 1) {
			buf[0] = '\0';
			return nullptr;
		}
		p -= len;
		memcpy(p, kn->name, len);
		*--p = '/';
		kn = kn->parent;
	} while (kn && kn->parent);
	return p;
}

} // namespace

extern "C" {

void kernfs_init(void)
{
	kernfs_node_cache =
		kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
}

struct kernfs_root *kernfs_root(struct kernfs_node *kn)
{
	return kernfs_root_of(kn);
}

size_t kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
	size_t ret = kernfs_name_locked(kn, buf, buflen);
	raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
	char *p = kernfs_path_locked(kn, buf, buflen);
	raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return p;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
	kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
	raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
	char *p = kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (p)
		pr_cont("%s", p);
	else
		pr_cont("<name too long>");
	raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (!kn)
		return nullptr;
	/* Increment unless negative (deactivated); most nodes are idle, so guess 0 first. */
	int old = 0;
	for (;;) {
		int cur = atomic_cmpxchg(&kn->active, old, old + 1);
		if (cur == old)
			return kn;
		if (cur < 0)
			return nullptr;
		old = cur;
	}
}

void kernfs_put_active(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root_of(kn);
	int v = atomic_dec_return(&kn->active);
	if (likely(v != KN_DEACTIVATED_BIAS))
		return;
	/* The last call into a deactivated node ended: a remover may be waiting. */
	wake_up_all(&root->deactivate_waitq);
}

void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	atomic_inc(&kn->active);
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root_of(kn);

	for (;;) {
		/* Nothing can reach the node any more but its parent pointer, which we hold. */
		struct kernfs_node *parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
			  kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		kfree_const(kn->name);
		if (kn->iattr) {
			simple_xattrs_free(&kn->iattr->xattrs);
			kfree(kn->iattr);
		}
		ida_simple_remove(&root->ino_ida, kn->ino);
		kmem_cache_free(kernfs_node_cache, kn);

		if (!parent) {
			/* The root node went: the hierarchy goes with it. */
			ida_destroy(&root->ino_ida);
			kfree(root);
			return;
		}
		kn = parent;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, u16 mode, unsigned int flags)
{
	const char *copy = kstrdup_const(name, GFP_KERNEL);
	if (!copy)
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn)
		goto err_name;
	{
		int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
		if (ino < 0)
			goto err_node;
		kn->ino = static_cast<unsigned int>(ino);
	}
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = copy;
	kn->mode = mode;
	kn->flags = static_cast<unsigned short>(flags);
	return kn;

err_node:
	kmem_cache_free(kernfs_node_cache, kn);
err_name:
	kfree_const(copy);
	return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, u16 mode, unsigned int flags)
{
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	int ret;

	mutex_lock(&kernfs_mutex);
	bool has_ns = kernfs_ns_enabled(parent);
	if (WARN(has_ns != !!kn->ns, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
		 has_ns ? "required" : "invalid", parent->name, kn->name)) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if (kernfs_type(parent) != KERNFS_DIR) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if ((parent->flags & KERNFS_EMPTY_DIR) || ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))) {
		ret = -ENOENT;
		goto out_unlock;
	}
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out_unlock;
	kernfs_touch_dir(parent);
	mutex_unlock(&kernfs_mutex);

	if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;

out_unlock:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	lockdep_assert_held(&kernfs_mutex);
	bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns != !!ns) {
		WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid",
		     parent->name, name);
		return nullptr;
	}
	unsigned int hash = kernfs_name_hash(name, ns);
	struct rb_node *node = parent->dir.children.node;
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->left;
		else if (result > 0)
			node = node->right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	mutex_unlock(&kernfs_mutex);
	return kn;
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return ERR_PTR<struct kernfs_root>(-ENOMEM);
	ida_init(&root->ino_ida);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);

	struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return ERR_PTR<struct kernfs_root>(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root)
{
	kernfs_remove(root->kn);
}

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, u16 mode, void *priv,
					 const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, static_cast<u16>(mode | S_IFDIR), KERNFS_DIR);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = parent->dir.root;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KERNFS_LINK);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}

void kernfs_activate(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
	mutex_unlock(&kernfs_mutex);
}

void kernfs_remove(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_mutex);
	__kernfs_remove(kn);
	mutex_unlock(&kernfs_mutex);
}

bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;

	mutex_lock(&kernfs_mutex);
	kernfs_break_active_protection(kn);

	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		/*
		 * Another caller removes it: wait until that removal is done and
		 * the node drained.  The remover's own kernfs_put_active, after
		 * its unbreak below, is the wake-up that ends this wait.
		 */
		struct waitqueue_head *waitq = &kernfs_root_of(kn)->deactivate_waitq;
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			mutex_unlock(&kernfs_mutex);
			schedule();
			mutex_lock(&kernfs_mutex);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}

	/* The caller's kernfs_put_active must balance again. */
	kernfs_unbreak_active_protection(kn);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (kn)
		__kernfs_remove(kn);
	mutex_unlock(&kernfs_mutex);
	return kn ? 0 : -ENOENT;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;

	int error;
	const char *copy = nullptr;
	mutex_lock(&kernfs_mutex);

	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR)) {
		error = -ENOENT;
		goto out;
	}
	if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name)) {
		error = 0;
		goto out;
	}
	/* A directory moved below itself would leave the tree as a cycle. */
	if (kernfs_is_ancestor_or_self(new_parent, kn)) {
		error = -EINVAL;
		goto out;
	}
	if (kernfs_find_ns(new_parent, new_name, new_ns)) {
		error = -EEXIST;
		goto out;
	}
	if (strcmp(kn->name, new_name)) {
		copy = kstrdup_const(new_name, GFP_KERNEL);
		if (!copy) {
			error = -ENOMEM;
			goto out;
		}
	}

	{
		kernfs_unlink_sibling(kn);
		kernfs_get(new_parent);

		unsigned long flags;
		const char *old_name = nullptr;
		raw_spin_lock_irqsave(&kernfs_rename_lock, flags);
		struct kernfs_node *old_parent = kn->parent;
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (copy) {
			old_name = kn->name;
			kn->name = copy;
		}
		raw_spin_unlock_irqrestore(&kernfs_rename_lock, flags);

		kn->hash = kernfs_name_hash(kn->name, kn->ns);
		error = kernfs_link_sibling(kn);
		WARN_ON_ONCE(error);
		kernfs_put(old_parent);
		kfree_const(old_name);
	}

out:
	mutex_unlock(&kernfs_mutex);
	return error;
}

int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	mutex_lock(&kernfs_mutex);
	struct kernfs_node *base = parent;
	char *s = path;
	int ret = 0;

	/* Up from the link's directory to the first ancestor the target shares. */
	while (base->parent) {
		struct kernfs_node *kn = target->parent;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}

	size_t len = 0;
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (len < 2) {
		ret = -EINVAL;
		goto out;
	}
	len--;
	/* The text and its terminating zero must fit in the page. */
	if (static_cast<size_t>(s - path) + len >= kernfs_path_max) {
		ret = -ENAMETOOLONG;
		goto out;
	}
	s[len] = '\0';
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
	}
out:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

} // extern "C"

/*
 * The VFS side of directories: dentries mirror nodes and are checked
 * against them on every walk, lookups make inodes on demand, and a
 * listing resumes by hash from a cursor node it holds a reference on.
 */
namespace {

/* The namespace tag a lookup or listing in a directory of sb uses. */
const void *kernfs_dir_ns(struct kernfs_node *parent, struct super_block *sb)
{
	return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LK_RCU)
		return -ECHILD;
	/* A negative entry may have been created since: look it up again. */
	if (!d_inode(dentry))
		return 0;

	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	mutex_lock(&kernfs_mutex);
	bool valid = kernfs_active(kn) && kernfs_dentry_node(dentry->d_parent) == kn->parent &&
		     dentry->d_name.len == strlen(kn->name) &&
		     !memcmp(dentry->d_name.name, kn->name, dentry->d_name.len) &&
		     !(kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns);
	mutex_unlock(&kernfs_mutex);
	return valid ? 1 : 0;
}

void kernfs_dop_release(struct dentry *dentry)
{
	kernfs_put(kernfs_dentry_node(dentry));
}

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);
	struct dentry *ret = nullptr;

	mutex_lock(&kernfs_mutex);
	const void *ns = kernfs_dir_ns(parent, dir->i_sb);
	struct kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
	if (!kn || !kernfs_active(kn)) {
		d_add(dentry, nullptr);
		goto out;
	}
	kernfs_get(kn);
	dentry->d_fsdata = kn;
	{
		struct inode *inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode) {
			ret = ERR_PTR<struct dentry>(-ENOMEM);
			goto out;
		}
		ret = d_splice_alias(inode, dentry);
	}
out:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

int kernfs_iop_mkdir(struct inode *, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);
	struct kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), static_cast<u16>(mode));
	kernfs_put_active(parent);
	return ret;
}

int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *, struct dentry *new_dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = kernfs_dentry_node(new_dentry->d_parent);
	struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

/* The readdir positions that no node hash takes. */
constexpr loff_t kernfs_pos_first = 2;
constexpr loff_t kernfs_pos_end = 0x7fffffff;

/* Called with kernfs_mutex held: where a listing at hash resumes. */
struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash, struct kernfs_node *pos)
	__requires(kernfs_mutex)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash >= kernfs_pos_first && hash < kernfs_pos_end) {
		struct rb_node *node = parent->dir.children.node;
		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->left;
			else if (hash > pos->hash)
				node = node->right;
			else
				break;
		}
		/*
		 * Without an exact match the search may end at the node before
		 * the position, which was listed already: go on from the next.
		 */
		if (pos && pos->hash < hash) {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_to_kn(node) : nullptr;
		}
	}
	/* Skip over entries that are gone or in another namespace. */
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_to_kn(node) : nullptr;
	}
	return pos;
}

struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					struct kernfs_node *pos) __requires(kernfs_mutex)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_to_kn(node) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

int kernfs_fop_readdir(struct file *file, struct readdir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	auto *pos = static_cast<struct kernfs_node *>(file->private_data);

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *up = dentry->d_parent;
		if (!dir_emit(ctx, "..", 2, d_inode(up)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}

	mutex_lock(&kernfs_mutex);
	const void *ns = kernfs_dir_ns(parent, dentry->d_sb);
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = pos->mode >> 12;
		unsigned int ino = pos->ino;
		ctx->pos = pos->hash;
		/* The cursor's reference keeps the name while the mutex is out. */
		file->private_data = pos;
		kernfs_get(pos);

		mutex_unlock(&kernfs_mutex);
		if (!dir_emit(ctx, name, static_cast<int>(strlen(name)), ino, type))
			return 0;
		mutex_lock(&kernfs_mutex);
	}
	mutex_unlock(&kernfs_mutex);
	file->private_data = nullptr;
	ctx->pos = kernfs_pos_end;
	return 0;
}

int kernfs_dir_fop_release(struct inode *, struct file *file)
{
	kernfs_put(static_cast<struct kernfs_node *>(file->private_data));
	return 0;
}

loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	mutex_lock(&inode->i_mutex);
	loff_t ret = generic_file_llseek(file, offset, whence);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

} // namespace

extern "C" {

const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
	.d_release = kernfs_dop_release,
};

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.setxattr = kernfs_iop_setxattr,
	.getxattr = kernfs_iop_getxattr,
	.listxattr = kernfs_iop_listxattr,
	.removexattr = kernfs_iop_removexattr,
};

const struct file_operations kernfs_dir_fops = {
	.llseek = kernfs_dir_fop_llseek,
	.read = generic_read_dir,
	.iterate = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

} // extern "C"
