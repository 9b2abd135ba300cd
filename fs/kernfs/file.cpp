/*
 * Attribute files of kernfs: creating their nodes, and the open files
 * through which the VFS reaches the owner's kernfs_ops.
 *
 * Every call into the owner holds an active reference on the node, taken
 * after the open file's mutex (never the other way round), so removal can
 * drain the calls and no call for one open file overlaps another.  The
 * VFS file's private data is always a seq_file whose private pointer is
 * the kernfs_open_file.  Notification may come from interrupts: it only
 * queues the node, and work in process context wakes pollers and watchers.
 *
 * Locks: kernfs_open_file_mutex, then kernfs_open_node_lock (interrupts
 * off); a node's open pointer changes only under both.
 */
#include "kernfs-internal.h"
#include "../internal.h"
#include "../pending_fs.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/mm.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/workqueue.h>
#include <asm/page.h>
#include <asm/uaccess.h>

#include "../../mm/pagecache_pending.h"

/* The files open on one attribute node, and its notification count. */
struct kernfs_open_node {
	atomic_t refcnt;                  /* open files and temporary holders */
	atomic_t event;                   /* starts at 1; one more per notification */
	struct waitqueue_head poll;
	struct list_head files;           /* kernfs_open_file.list */
};

namespace {

constinit DEFINE_MUTEX(kernfs_open_file_mutex);
constinit DEFINE_SPINLOCK(kernfs_open_node_lock);
constinit DEFINE_SPINLOCK(kernfs_notify_lock);

/*
 * Chained through notify_next; the last node's link is the list head's
 * own address, so a null link always means "not queued".  An empty list
 * holds that address too, set at the first notification.
 */
constinit struct kernfs_node *kernfs_notify_list = nullptr;

struct kernfs_node *kernfs_notify_eol()
{
	return reinterpret_cast<struct kernfs_node *>(&kernfs_notify_list);
}

void kernfs_notify_workfn(struct work_item *work);
constinit struct work_item kernfs_notify_work = {
	.data = WORK_STRUCT_NO_POOL,
	.entry = LIST_HEAD_INIT(kernfs_notify_work.entry),
	.func = kernfs_notify_workfn,
};

struct kernfs_open_file *kernfs_of(struct file *file)
{
	return static_cast<struct kernfs_open_file *>(static_cast<struct seq_file *>(file->private_data)->private_data);
}

/* The owner's table; only valid while an active reference is held. */
const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

/* seq_file iteration: start takes the mutex and an active reference, stop gives them back. */
void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
	__no_thread_safety_because("the mutex is held from start to stop")
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn))
		return ERR_PTR<void>(-ENODEV);

	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	/* One record per read. */
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(struct seq_file *sf, void *v)
	__no_thread_safety_because("the mutex is held from start to stop")
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	if (v != ERR_PTR<void>(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

int kernfs_seq_show(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->private_data);
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

constexpr struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

/* A read of a file without seq_show: at most a page per call, straight from the owner's read. */
ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, user_ptr<> user_buf, size_t count, loff_t *ppos)
{
	ssize_t len = static_cast<ssize_t>(count < PAGE_SIZE ? count : PAGE_SIZE);
	char *buf = of->prealloc_buf;
	if (!buf) {
		buf = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	{
		const struct kernfs_ops *ops = kernfs_ops(of->kn);
		if (ops->read)
			len = ops->read(of, buf, static_cast<size_t>(len), *ppos);
		else
			len = -EINVAL;
	}
	if (len >= 0) {
		if (copy_to_user(user_buf, buf, static_cast<unsigned long>(len)))
			len = -EFAULT;
		else
			*ppos += len;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
out_free:
	if (buf != of->prealloc_buf)
		kfree(buf);
	return len;
}

ssize_t kernfs_fop_read(struct file *file, user_ptr<> user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);
	return kernfs_file_direct_read(of, user_buf, count, ppos);
}

ssize_t kernfs_fop_write(struct file *file, user_ptr<const void> user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	size_t len;
	ssize_t ret;

	if (of->atomic_write_len) {
		if (count > of->atomic_write_len)
			return -E2BIG;
		len = count;
	} else {
		len = count < PAGE_SIZE ? count : PAGE_SIZE;
	}

	char *buf = of->prealloc_buf;
	if (!buf) {
		buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		mutex_unlock(&of->mutex);
		ret = -ENODEV;
		goto out_free;
	}
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
	} else {
		/* The owner always sees a terminated string. */
		buf[len] = '\0';
		const struct kernfs_ops *ops = kernfs_ops(of->kn);
		ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
		if (ret > 0)
			*ppos += ret;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
out_free:
	if (buf != of->prealloc_buf)
		kfree(buf);
	return ret;
}

/* The owner's vm operations of the area's file, as its mmap installed them. */
const struct vm_operations_struct *kernfs_owner_vm_ops(struct vm_area_struct *vma)
{
	return static_cast<const struct vm_operations_struct *>(kernfs_of(vma->vm_file)->vm_ops);
}

void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	const struct vm_operations_struct *ops = kernfs_owner_vm_ops(vma);
	if (!ops || !kernfs_get_active(of->kn))
		return;
	if (ops->open)
		ops->open(vma);
	kernfs_put_active(of->kn);
}

int kernfs_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	const struct vm_operations_struct *ops = kernfs_owner_vm_ops(vma);
	if (!ops || !kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	int ret = VM_FAULT_SIGBUS;
	if (ops->fault)
		ret = ops->fault(vma, vmf);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct kernfs_open_file *of = kernfs_of(file);
	const struct vm_operations_struct *ops = kernfs_owner_vm_ops(vma);
	if (!ops || !kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	int ret = 0;
	if (ops->page_mkwrite)
		ret = ops->page_mkwrite(vma, vmf);
	else
		(void)file_update_time(file);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = kernfs_of(vma->vm_file);
	const struct vm_operations_struct *ops = kernfs_owner_vm_ops(vma);
	if (!ops || !kernfs_get_active(of->kn))
		return -EINVAL;
	int ret = -EINVAL;
	if (ops->access)
		ret = ops->access(vma, addr, buf, len, write);
	kernfs_put_active(of->kn);
	return ret;
}

constexpr struct vm_operations_struct kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
};

int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	int rc;

	/* Known from the node's flags: no active reference is needed to refuse. */
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;

	mutex_lock(&of->mutex);
	rc = -ENODEV;
	if (!kernfs_get_active(of->kn))
		goto out_unlock;

	rc = kernfs_ops(of->kn)->mmap(of, vma);
	if (rc)
		goto out_put;
	/* The owner may have put another file in the area: then it is not ours to wrap. */
	if (vma->vm_file != file)
		goto out_put;
	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		goto out_put;
	/* A close could not be called safely after the node is gone. */
	if (vma->vm_ops && vma->vm_ops->close)
		goto out_put;
	rc = 0;
	of->mmapped = true;
	of->vm_ops = vma->vm_ops;
	vma->vm_ops = &kernfs_vm_ops;
out_put:
	kernfs_put_active(of->kn);
out_unlock:
	mutex_unlock(&of->mutex);
	return rc;
}

/* Joins of to kn's open node, making it on first open. */
int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on, *new_on = nullptr;

retry:
	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irq(&kernfs_open_node_lock);
	if (!kn->attr.open && new_on) {
		kn->attr.open = new_on;
		new_on = nullptr;
	}
	on = kn->attr.open;
	if (on) {
		atomic_inc(&on->refcnt);
		list_add_tail(&of->list, &on->files);
	}
	spin_unlock_irq(&kernfs_open_node_lock);
	mutex_unlock(&kernfs_open_file_mutex);

	if (on) {
		kfree(new_on);
		return 0;
	}

	new_on = static_cast<struct kernfs_open_node *>(kmalloc(sizeof(struct kernfs_open_node), GFP_KERNEL));
	if (!new_on)
		return -ENOMEM;
	atomic_set(&new_on->refcnt, 0);
	atomic_set(&new_on->event, 1);
	init_waitqueue_head(&new_on->poll);
	INIT_LIST_HEAD(&new_on->files);
	goto retry;
}

/* Leaves the open node (of null: a temporary holder); the last one frees it. */
void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on = kn->attr.open;
	unsigned long flags;

	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	if (of)
		list_del(&of->list);
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = nullptr;
	else
		on = nullptr;
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	mutex_unlock(&kernfs_open_file_mutex);
	kfree(on);
}

int kernfs_fop_open(struct inode *inode, struct file *file)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_open_file *of = nullptr;
	int error = -EACCES;

	if (!kernfs_get_active(kn))
		return -ENODEV;

	const struct kernfs_ops *ops = kernfs_ops(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write))
			goto err_out;
		if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(struct kernfs_open_file), GFP_KERNEL));
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	if (ops->prealloc) {
		error = -EINVAL;
		if (ops->seq_show)
			goto err_out;
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		error = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto err_out;
	}

	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_out;
	static_cast<struct seq_file *>(file->private_data)->private_data = of;
	/* A write at any position is one store: give back what the seq_file open took. */
	if (file->f_mode & FM_WRITE)
		file->f_mode |= FM_PWRITE;

	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_close;

	kernfs_put_active(kn);
	return 0;

err_close:
	(void)seq_release(inode, file);
err_out:
	if (of)
		kfree(of->prealloc_buf);
	kfree(of);
	kernfs_put_active(kn);
	return error;
}

int kernfs_fop_release(struct inode *inode, struct file *file)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_open_file *of = kernfs_of(file);

	kernfs_put_open_node(kn, of);
	(void)seq_release(inode, file);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

unsigned int kernfs_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(file);
	struct kernfs_node *kn = of->kn;
	struct kernfs_open_node *on = kn->attr.open;

	if (!kernfs_get_active(kn))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	poll_wait(file, &on->poll, wait);
	kernfs_put_active(kn);

	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	return DEFAULT_POLLMASK;
}

/* Tells the watchers of kn's inode in every super block of its hierarchy. */
void kernfs_notify_watchers(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_super_info *info;

	mutex_lock(&kernfs_mutex);
	list_for_each_entry(info, &root->supers, node) {
		struct inode *inode = ilookup(info->sb, kn->ino);
		if (!inode)
			continue;
		struct dentry *dentry = d_find_any_alias(inode);
		if (dentry) {
			struct dentry *parent = dget_parent(dentry);
			if (d_inode(parent))
				(void)fsnotify(d_inode(parent), FS_MODIFY, inode, FSNOTIFY_EVENT_INODE,
					       dentry->d_name.name, 0);
			(void)fsnotify(inode, FS_MODIFY, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
			dput(parent);
			dput(dentry);
		}
		iput(inode);
	}
	mutex_unlock(&kernfs_mutex);
}

void kernfs_notify_workfn(struct work_item *)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&kernfs_notify_lock, flags);
		struct kernfs_node *kn = kernfs_notify_list;
		if (!kn || kn == kernfs_notify_eol()) {
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);

		spin_lock_irqsave(&kernfs_open_node_lock, flags);
		if (struct kernfs_open_node *on = kn->attr.open) {
			atomic_inc(&on->event);
			wake_up_interruptible(&on->poll);
		}
		spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

		kernfs_notify_watchers(kn);
		kernfs_put(kn);
	}
}

} // namespace

extern "C" {

const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
};

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, u16 mode, loff_t size,
					 const struct kernfs_ops *ops, void *priv, const void *ns, void *)
{
	struct kernfs_node *kn =
		kernfs_new_node(parent, name, static_cast<u16>((mode & S_IALLUGO) | S_IFREG), KERNFS_FILE);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	/* Tested without an active reference, so taken from ops now. */
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}

void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
	if (!(kn->flags & KERNFS_HAS_MMAP))
		return;

	unsigned long flags;
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	struct kernfs_open_node *on = kn->attr.open;
	if (on)
		atomic_inc(&on->refcnt);
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	if (!on)
		return;

	mutex_lock(&kernfs_open_file_mutex);
	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		struct inode *inode = file_inode(of->file);
		unmap_mapping_range(inode->i_mapping, 0, 0, 1);
	}
	mutex_unlock(&kernfs_open_file_mutex);

	kernfs_put_open_node(kn, nullptr);
}

void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;

	unsigned long flags;
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		if (!kernfs_notify_list)
			kernfs_notify_list = kernfs_notify_eol();
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

} // extern "C"
