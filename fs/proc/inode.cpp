/*
 * procfs inodes and the files of entries.
 *
 * Every procfs inode is embedded in a proc_inode_info from its own object
 * cache.  The inode of a regular entry gets wrapper file operations that
 * count the callers inside the owner's operations (in_use), so that a
 * removal can wait for them and then call the release of every file
 * still open, exactly once, whether the removal or the file's last close
 * gets there first.
 */
#include <vexor/proc_fs.h>

#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/libfs.h>
#include <vexor/mm.h>
#include <vexor/mm_types.h>
#include <vexor/namei_ops.h>
#include <vexor/pagemap.h>
#include <vexor/pid.h>
#include <vexor/poll.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/stat.h>

#include "internal.h"

struct proc_entry_opener {
	struct file *file;
	struct list_head link;		/* (o) in the entry's openers */
	int closing;			/* (o) its release is running */
	struct completion *closer_done;	/* (o) a second closer waits here */
};

namespace {

constexpr int PDE_BIAS = (int)0x80000000u;
constexpr unsigned int DEFAULT_POLLMASK = 0x45;

struct kmem_cache *proc_inode_cachep;

/* Enters the owner's operations; false once the entry is being removed. */
bool use_pde(proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);
	while (v >= 0) {
		int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
		if (old == v)
			return true;
		v = old;
	}
	return false;
}

void unuse_pde(proc_dir_entry *pde)
{
	if (atomic_dec_return(&pde->in_use) == PDE_BIAS)
		complete(pde->drain_done);
}

/* Closes one opener; entered and left with openers_lock held. */
void close_pdeo(proc_dir_entry *pde, proc_entry_opener *pdeo) __requires(pde->openers_lock)
{
	if (pdeo->closing) {
		struct completion c;
		init_completion(&c);
		pdeo->closer_done = &c;
		spin_unlock(&pde->openers_lock);
		wait_for_completion(&c);
		spin_lock(&pde->openers_lock);
		return;
	}
	pdeo->closing = 1;
	spin_unlock(&pde->openers_lock);
	struct file *file = pdeo->file;
	pde->file_ops->release(file_inode(file), file);
	spin_lock(&pde->openers_lock);
	list_del_init(&pdeo->link);
	if (pdeo->closer_done)
		complete(pdeo->closer_done);
	kfree(pdeo);
}

/* Runs fn inside the entry, or gives gone when it is being removed. */
template <typename R, typename F>
R with_pde(struct file *file, R gone, F fn)
{
	proc_dir_entry *pde = PDE(file_inode(file));
	if (!use_pde(pde))
		return gone;
	R r = fn(pde);
	unuse_pde(pde);
	return r;
}

loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	return with_pde(file, (loff_t)-EINVAL, [&](proc_dir_entry *pde) {
		auto f = pde->file_ops->llseek ? pde->file_ops->llseek : default_llseek;
		return f(file, offset, whence);
	});
}

ssize_t proc_reg_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	return with_pde(file, (ssize_t)-EIO, [&](proc_dir_entry *pde) {
		return pde->file_ops->read ? pde->file_ops->read(file, buf, count, ppos) : (ssize_t)-EIO;
	});
}

ssize_t proc_reg_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	return with_pde(file, (ssize_t)-EIO, [&](proc_dir_entry *pde) {
		return pde->file_ops->write ? pde->file_ops->write(file, buf, count, ppos) : (ssize_t)-EIO;
	});
}

unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	return with_pde(file, DEFAULT_POLLMASK, [&](proc_dir_entry *pde) {
		return pde->file_ops->poll ? pde->file_ops->poll(file, pts) : DEFAULT_POLLMASK;
	});
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return with_pde(file, (long)-ENOTTY, [&](proc_dir_entry *pde) {
		return pde->file_ops->unlocked_ioctl ? pde->file_ops->unlocked_ioctl(file, cmd, arg)
						     : (long)-ENOTTY;
	});
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	return with_pde(file, -EIO, [&](proc_dir_entry *pde) {
		return pde->file_ops->mmap ? pde->file_ops->mmap(file, vma) : -EIO;
	});
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	return with_pde(file, (unsigned long)-EIO, [&](proc_dir_entry *pde) {
		auto get_area = pde->file_ops->get_unmapped_area;
		if (!get_area && current->mm)
			get_area = current->mm->get_unmapped_area;
		if (get_area)
			return get_area(file, orig_addr, len, pgoff, flags);
		return orig_addr;
	});
}

int proc_reg_open(struct inode *inode, struct file *file)
{
	proc_dir_entry *pde = PDE(inode);
	auto *pdeo = static_cast<proc_entry_opener *>(kzalloc(sizeof(proc_entry_opener), GFP_KERNEL));
	if (!pdeo)
		return -ENOMEM;
	if (!use_pde(pde)) {
		kfree(pdeo);
		return -ENOENT;
	}
	int rv = 0;
	if (pde->file_ops->open)
		rv = pde->file_ops->open(inode, file);
	if (rv == 0 && pde->file_ops->release) {
		pdeo->file = file;
		spin_lock(&pde->openers_lock);
		list_add(&pdeo->link, &pde->openers);
		spin_unlock(&pde->openers_lock);
	} else {
		kfree(pdeo);
	}
	unuse_pde(pde);
	return rv;
}

int proc_reg_release(struct inode *inode, struct file *file)
{
	proc_dir_entry *pde = PDE(inode);
	spin_lock(&pde->openers_lock);
	proc_entry_opener *pdeo;
	list_for_each_entry(pdeo, &pde->openers, link) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			break;
		}
	}
	spin_unlock(&pde->openers_lock);
	return 0;
}

const char *proc_follow_link(struct dentry *dentry, void **cookie)
{
	proc_dir_entry *pde = PDE(d_inode(dentry));
	if (!use_pde(pde))
		return ERR_PTR<const char>(-EINVAL);
	*cookie = pde;
	return static_cast<const char *>(pde->data);
}

void proc_put_link(struct inode *, void *cookie) { unuse_pde(static_cast<proc_dir_entry *>(cookie)); }

void init_once(void *foo)
{
	auto *ei = static_cast<proc_inode_info *>(foo);
	inode_init_once(&ei->vfs_inode);
}

void proc_i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

} // namespace

extern "C" {

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct inode_operations proc_link_inode_operations = {
	.follow_link = proc_follow_link,
	.readlink = generic_readlink,
	.put_link = proc_put_link,
};

void proc_entry_rundown(proc_dir_entry *de)
{
	struct completion c;
	init_completion(&c);
	de->drain_done = &c;
	if (atomic_add_return(PDE_BIAS, &de->in_use) != PDE_BIAS)
		wait_for_completion(&c);

	spin_lock(&de->openers_lock);
	while (!list_empty(&de->openers)) {
		auto *pdeo = list_first_entry(&de->openers, proc_entry_opener, link);
		close_pdeo(de, pdeo);
	}
	spin_unlock(&de->openers_lock);
}

void proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}

struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<proc_inode_info *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->entry = nullptr;
	ei->sysctl_header = nullptr;
	ei->sysctl_entry = nullptr;
	ei->namespace_ops = nullptr;
	struct inode *inode = &ei->vfs_inode;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	return inode;
}

void proc_destroy_inode(struct inode *inode) { call_rcu_sched(&inode->i_rcu, proc_i_callback); }

void proc_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	proc_inode_info *ei = PROC_I(inode);
	put_pid(ei->pid);
	ei->pid = nullptr;
	if (ei->entry)
		pde_put(ei->entry);
	struct sysctl_table_header *head = ei->sysctl_header;
	if (head) {
		ei->sysctl_header = nullptr;
		sysctl_head_put(head);
	}
}

struct inode *proc_get_inode(struct super_block *sb, proc_dir_entry *de)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_ino = de->inode_number;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	PROC_I(inode)->entry = de;

	if (is_empty_pde(de)) {
		make_empty_dir_inode(inode);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->link_count)
		set_nlink(inode, de->link_count);
	WARN_ON(!de->inode_ops);
	inode->i_op = de->inode_ops;
	if (de->file_ops) {
		if (S_ISREG(inode->i_mode))
			inode->i_fop = &proc_reg_file_ops;
		else
			inode->i_fop = de->file_ops;
	}
	return inode;
}

} // extern "C"
