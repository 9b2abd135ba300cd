/*
 * /proc entries: the tree of proc_dir_entry records, the naming rules,
 * inode numbers, registration and removal, and the listing and lookup of
 * entry directories.
 *
 * Children sit in a red-black tree ordered by name length first and then
 * by bytes, so a lookup compares lengths before it touches a name.  One
 * spin lock (proc_subdir_lock) guards every tree and parent link; it is
 * never held across an owner's operation or an allocation.
 */
#include <vexor/proc_fs.h>

#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/idr.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/printk.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>

#include "internal.h"

extern "C" {
DEFINE_SPINLOCK(proc_subdir_lock);
}

namespace {

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned int PROC_NDYNAMIC = 0x10000000u;

DEFINE_SPINLOCK(proc_inum_lock);
constinit struct ida proc_inum_ida = {};
bool proc_inum_ready;

int name_cmp(const char *a, unsigned int alen, const char *b, unsigned int blen)
{
	if (alen != blen)
		return alen < blen ? -1 : 1;
	return memcmp(a, b, alen);
}

proc_dir_entry *node_entry(rb_node *n) { return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr; }

proc_dir_entry *first_child(proc_dir_entry *dir) { return node_entry(rb_first(&dir->children)); }
proc_dir_entry *next_sibling(proc_dir_entry *de) { return node_entry(rb_next(&de->sibling_node)); }

bool insert_child(proc_dir_entry *dir, proc_dir_entry *de) __requires(proc_subdir_lock)
{
	rb_node **link = &dir->children.node, *parent = nullptr;
	while (*link) {
		proc_dir_entry *cur = node_entry(*link);
		int c = name_cmp(de->name, de->name_len, cur->name, cur->name_len);
		parent = *link;
		if (c < 0)
			link = &(*link)->left;
		else if (c > 0)
			link = &(*link)->right;
		else
			return false;
	}
	rb_link_node(&de->sibling_node, parent, link);
	rb_insert_color(&de->sibling_node, &dir->children);
	return true;
}

/*
 * Resolves all but the last component of name below dir (none: the root):
 * 0 with *ret the directory and *residual the last component, or -ENOENT
 * after the warning.
 */
int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual) __requires(proc_subdir_lock)
{
	proc_dir_entry *de = *ret ? *ret : &proc_root;
	const char *cp = name;
	for (const char *next; (next = strchr(cp, '/')); cp = next + 1) {
		unsigned int len = (unsigned int)(next - cp);
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
	}
	*residual = cp;
	*ret = de;
	return 0;
}

/* Whether a root name reads as a process number. */
bool name_is_pid(const char *name, unsigned int len)
{
	if (!len || (name[0] == '0' && len > 1))
		return false;
	unsigned int v = 0;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int c = (unsigned char)name[i] - '0';
		if (c > 9 || v >= 429496728u)
			return false;
		v = v * 10 + c;
	}
	return true;
}

proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode, unsigned int nlink)
{
	const char *fn;
	spin_lock(&proc_subdir_lock);
	int err = xlate_proc_name(name, parent, &fn);
	spin_unlock(&proc_subdir_lock);
	if (err)
		return nullptr;
	size_t qlen = strlen(fn);
	if (qlen == 0 || qlen > 255) {
		WARN(1, "name len %u\n", (unsigned int)qlen);
		return nullptr;
	}
	if (*parent == &proc_root && name_is_pid(fn, (unsigned int)qlen)) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return nullptr;
	}
	if (is_empty_pde(*parent)) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}
	auto *ent = static_cast<proc_dir_entry *>(kzalloc(sizeof(proc_dir_entry) + qlen + 1, GFP_KERNEL));
	if (!ent)
		return nullptr;
	memcpy(ent->name, fn, qlen + 1);
	ent->name_len = (u8)qlen;
	ent->mode = (u16)mode;
	ent->link_count = nlink;
	ent->children = RB_ROOT;
	RB_CLEAR_NODE(&ent->sibling_node);
	atomic_set(&ent->ref_count, 1);
	INIT_LIST_HEAD(&ent->openers);
	spin_lock_init(&ent->openers_lock);
	return ent;
}

int proc_register(proc_dir_entry *dir, proc_dir_entry *dp)
{
	int err = proc_alloc_inum(&dp->inode_number);
	if (err)
		return err;
	spin_lock(&proc_subdir_lock);
	dp->parent = dir;
	if (!insert_child(dir, dp)) {
		spin_unlock(&proc_subdir_lock);
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		proc_free_inum(dp->inode_number);
		return -EEXIST;
	}
	spin_unlock(&proc_subdir_lock);
	return 0;
}

void free_entry(proc_dir_entry *de)
{
	if (de->inode_number)
		proc_free_inum(de->inode_number);
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
}

/* Registers a directory-like entry: the parent's link count goes up first and back on failure. */
proc_dir_entry *register_dir(proc_dir_entry *parent, proc_dir_entry *ent)
{
	spin_lock(&proc_subdir_lock);
	parent->link_count++;
	spin_unlock(&proc_subdir_lock);
	if (proc_register(parent, ent) < 0) {
		spin_lock(&proc_subdir_lock);
		parent->link_count--;
		spin_unlock(&proc_subdir_lock);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

constexpr inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

constexpr inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

constexpr file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_readdir,
};

/* The one-record files of proc_create_single: the show function rides in the entry's data. */
struct single_show {
	int (*show)(struct seq_file *, void *);
	void *data;
};

int proc_single_open(struct inode *inode, struct file *file)
{
	auto *s = static_cast<single_show *>(PDE_DATA(inode));
	return single_open(file, s->show, s->data);
}

constexpr file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

} // namespace

extern "C" {

proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned int len)
{
	rb_node *n = dir->children.node;
	while (n) {
		proc_dir_entry *de = node_entry(n);
		int c = name_cmp(name, len, de->name, de->name_len);
		if (c < 0)
			n = n->left;
		else if (c > 0)
			n = n->right;
		else
			return de;
	}
	return nullptr;
}

int proc_alloc_inum(unsigned int *inum)
{
	int i;
	for (;;) {
		if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
			return -ENOMEM;
		unsigned long flags;
		spin_lock_irqsave(&proc_inum_lock, flags);
		int err = ida_get_new_above(&proc_inum_ida, 0, &i);
		spin_unlock_irqrestore(&proc_inum_lock, flags);
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		break;
	}
	if ((unsigned int)i > PROC_NDYNAMIC - 1) {
		unsigned long flags;
		spin_lock_irqsave(&proc_inum_lock, flags);
		ida_remove(&proc_inum_ida, i);
		spin_unlock_irqrestore(&proc_inum_lock, flags);
		return -ENOSPC;
	}
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	unsigned long flags;
	spin_lock_irqsave(&proc_inum_lock, flags);
	ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
	spin_unlock_irqrestore(&proc_inum_lock, flags);
}

void proc_inum_init(void)
{
	if (!proc_inum_ready) {
		ida_init(&proc_inum_ida);
		proc_inum_ready = true;
	}
}

void pde_put(proc_dir_entry *de)
{
	if (atomic_dec_and_test(&de->ref_count))
		free_entry(de);
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
				 const file_operations *fops, void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (WARN_ON(!S_ISREG(mode)))
		return nullptr;
	BUG_ON(!fops);
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
	if (!pde)
		return nullptr;
	pde->file_ops = fops;
	pde->data = data;
	pde->inode_ops = &proc_file_inode_operations;
	if (proc_register(parent, pde) < 0) {
		kfree(pde);
		return nullptr;
	}
	return pde;
}

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
					int (*show)(struct seq_file *, void *), void *data)
{
	auto *s = static_cast<single_show *>(kmalloc(sizeof(single_show), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->show = show;
	s->data = data;
	proc_dir_entry *p = proc_create_data(name, mode, parent, &proc_single_file_operations, s);
	if (!p)
		kfree(s);
	return p;
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->file_ops = &proc_dir_operations;
	ent->inode_ops = &proc_dir_inode_operations;
	return register_dir(parent, ent);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

proc_dir_entry *proc_create_mount_point(const char *name)
{
	proc_dir_entry *parent = nullptr;
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return nullptr;
	return register_dir(parent, ent);
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest)
{
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	ent->data = kstrdup(dest, GFP_KERNEL);
	if (!ent->data) {
		kfree(ent);
		return nullptr;
	}
	ent->size = (loff_t)strlen(dest);
	ent->inode_ops = &proc_link_inode_operations;
	if (proc_register(parent, ent) < 0) {
		kfree(ent->data);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode) { return PDE(inode)->parent->data; }

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
	proc_dir_entry *de = nullptr;
	const char *fn = name;
	spin_lock(&proc_subdir_lock);
	if (xlate_proc_name(name, &parent, &fn) != 0) {
		spin_unlock(&proc_subdir_lock);
		return;
	}
	de = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (de) {
		rb_erase(&de->sibling_node, &parent->children);
		RB_CLEAR_NODE(&de->sibling_node);
	}
	spin_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	proc_entry_rundown(de);
	spin_lock(&proc_subdir_lock);
	if (S_ISDIR(de->mode))
		parent->link_count--;
	de->link_count = 0;
	proc_dir_entry *child = first_child(de);
	spin_unlock(&proc_subdir_lock);
	WARN(child, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
	     de->parent->name, de->name, child ? child->name : "");
	pde_put(de);
}

int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
	const char *fn = name;
	spin_lock(&proc_subdir_lock);
	if (xlate_proc_name(name, &parent, &fn) != 0) {
		spin_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (!root) {
		spin_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	rb_erase(&root->sibling_node, &parent->children);
	RB_CLEAR_NODE(&root->sibling_node);
	proc_dir_entry *de = root;
	for (;;) {
		proc_dir_entry *next = first_child(de);
		if (next) {
			rb_erase(&next->sibling_node, &de->children);
			RB_CLEAR_NODE(&next->sibling_node);
			de = next;
			continue;
		}
		spin_unlock(&proc_subdir_lock);
		proc_entry_rundown(de);
		next = de->parent;
		spin_lock(&proc_subdir_lock);
		if (S_ISDIR(de->mode))
			next->link_count--;
		de->link_count = 0;
		if (de == root)
			break;
		spin_unlock(&proc_subdir_lock);
		pde_put(de);
		spin_lock(&proc_subdir_lock);
		de = next;
	}
	spin_unlock(&proc_subdir_lock);
	pde_put(root);
	return 0;
}

void proc_remove(proc_dir_entry *de)
{
	if (de)
		(void)remove_proc_subtree(de->name, de->parent);
}

struct dentry *proc_lookup_de(proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
	spin_lock(&proc_subdir_lock);
	proc_dir_entry *child = pde_subdir_find(de, reinterpret_cast<const char *>(dentry->d_name.name),
						dentry->d_name.len);
	if (child) {
		atomic_inc(&child->ref_count);
		spin_unlock(&proc_subdir_lock);
		struct inode *inode = proc_get_inode(dir->i_sb, child);
		if (!inode)
			return ERR_PTR<struct dentry>(-ENOMEM);
		d_set_d_op(dentry, &simple_dentry_operations);
		d_add(dentry, inode);
		return nullptr;
	}
	spin_unlock(&proc_subdir_lock);
	return ERR_PTR<struct dentry>(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookup_de(PDE(dir), dir, dentry);
}

int proc_readdir_de(proc_dir_entry *de, struct file *file, struct readdir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	spin_lock(&proc_subdir_lock);
	proc_dir_entry *cur = first_child(de);
	for (loff_t i = ctx->pos - 2; cur && i > 0; i--)
		cur = next_sibling(cur);
	while (cur) {
		atomic_inc(&cur->ref_count);
		spin_unlock(&proc_subdir_lock);
		if (!dir_emit(ctx, cur->name, cur->name_len, cur->inode_number, cur->mode >> 12)) {
			pde_put(cur);
			return 0;
		}
		spin_lock(&proc_subdir_lock);
		ctx->pos++;
		proc_dir_entry *next = next_sibling(cur);
		pde_put(cur);
		cur = next;
	}
	spin_unlock(&proc_subdir_lock);
	return 1;
}

int proc_readdir(struct file *file, struct readdir_context *ctx)
{
	return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

int proc_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	proc_dir_entry *de = PDE(inode);
	if (de && de->link_count)
		set_nlink(inode, de->link_count);
	generic_fillattr(inode, stat);
	return 0;
}

int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	proc_dir_entry *de = PDE(inode);
	int err = inode_change_ok(inode, iattr);
	if (err)
		return err;
	setattr_copy(inode, iattr);
	__mark_inode_dirty(inode, 7);
	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

} // extern "C"
