/*
 * Open-file records: allocation under fs.file-max, references, closing
 * one holder's use (filp_close) and the final release.  The last fput
 * never releases the file itself: a user task releases it as task work on
 * its way back to user mode, anything else (interrupts, kernel threads, a
 * task past its last task work) hands it to a work item a tick later, so
 * fput is safe under spin locks and in interrupt context.  Records are
 * freed an RCU-sched grace period after the release, for the lock-free
 * descriptor lookups.
 */
#include <vexor/file.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/eventpoll.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_init.h>
#include <vexor/panic.h>
#include <vexor/percpu_counter.h>
#include <vexor/pid.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>
#include <vexor/workqueue.h>
#include "pending_fs.h"

namespace {

struct kmem_cache *filp_cachep;
/* Records allocated and not yet handed to the RCU freeing. */
struct percpu_counter nr_files;
/* The count at which the limit message was last printed. */
unsigned long old_max;

constinit struct llist_head delayed_fput_list = LLIST_HEAD_INIT(delayed_fput_list);
struct delayed_work delayed_fput_work;

void file_free_rcu(struct rcu_head *head)
{
	struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

void file_free(struct file *f)
{
	percpu_counter_dec(&nr_files);
	call_rcu_sched(&f->f_u.fu_rcuhead, file_free_rcu);
}

void fsnotify_close(struct file *file)
{
	if (file->f_mode & FM_NONOTIFY)
		return;
	u32 mask = (file->f_mode & FM_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE;
	if (S_ISDIR(file->f_inode->i_mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	fsnotify(file->f_inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

/* The final release: process context, may sleep, the count is 0 and nobody else holds the file. */
void __fput(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	const struct file_operations *fop = file->f_op;

	cond_resched();
	fsnotify_close(file);
	if (unlikely(!list_empty(&file->f_ep_links)))
		eventpoll_release_file(file);
	locks_remove_file(file);
	if (unlikely(file->f_flags & FASYNC) && fop && fop->fasync)
		(void)fop->fasync(-1, file, 0);
	if (fop && fop->release)
		(void)fop->release(inode, file);
	if (unlikely(S_ISCHR(inode->i_mode) && inode->i_special && !(file->f_mode & FM_PATH)))
		cdev_put(static_cast<struct cdev *>(inode->i_special));
	if (fop && fop->owner)
		module_put(fop->owner);
	put_pid(file->f_owner.pid);
	if (unlikely(file->f_mode & FM_WRITER)) {
		atomic_dec(&inode->i_writecount);
		__mnt_drop_write(mnt);
	}
	file->f_path.dentry = nullptr;
	file->f_path.mnt = nullptr;
	file->f_inode = nullptr;
	file_free(file);
	dput(dentry);
	mntput(mnt);
}

void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_u.fu_task_work));
}

void delayed_fput(struct work_item *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	while (node) {
		struct llist_node *next = node->next;
		__fput(llist_entry(node, struct file, f_u.fu_llist));
		node = next;
	}
}

} // namespace

extern "C" {

constinit struct files_stat_struct files_stat = {
	.nr_files = 0,
	.nr_free_files = 0,
	.max_files = NR_FILE,
};

unsigned long get_nr_files(void)
{
	return (unsigned long)percpu_counter_read_positive(&nr_files);
}

unsigned long get_max_files(void)
{
	return files_stat.max_files;
}

int proc_nr_files(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	files_stat.nr_files = get_nr_files();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

struct file *get_empty_filp(void)
{
	const struct cred *cred = current_cred();

	/* The quick count may lag; only at the limit is the exact sum worth its cost. */
	if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		if ((unsigned long)percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
			if (get_nr_files() > old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = get_nr_files();
			}
			return ERR_PTR<struct file>(-ENFILE);
		}
	}

	auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
	if (unlikely(!f))
		return ERR_PTR<struct file>(-ENOMEM);
	percpu_counter_inc(&nr_files);
	f->f_cred = get_cred(cred);
	atomic_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	return f;
}

struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
	struct file *file = get_empty_filp();
	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = file->f_inode->i_mapping;
	file->f_mode = file_can_rw_mode(mode, fop);
	file->f_op = fop;
	return file;
}

void fput(struct file *file)
{
	if (!atomic_dec_and_test(&file->f_count))
		return;
	struct task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&file->f_u.fu_task_work, ____fput);
		if (!task_work_add(task, &file->f_u.fu_task_work, true))
			return;
	}
	/* Only the push that finds the list empty queues the work. */
	if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count)) {
		BUG_ON(!(current->flags & PF_KTHREAD));
		__fput(file);
	}
}

void put_filp(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count))
		file_free(file);
}

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	/* A run of the work item that took the list just before us finishes too. */
	flush_delayed_work(&delayed_fput_work);
}

int filp_close(struct file *filp, void *id)
{
	if (!file_count(filp)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (likely(!(filp->f_mode & FM_PATH))) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	fput(filp);
	return retval;
}

void __init files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
	if (percpu_counter_init(&nr_files, 0, GFP_KERNEL))
		panic("VFS: no memory for the file count");
}

/* One file per 10 KiB of the memory not already in use at start-up, and at least NR_FILE. */
void __init files_maxfiles_init(void)
{
	unsigned long total = totalram_pages;
	long free_pages = (long)global_page_state(NR_FREE_PAGES);
	unsigned long nr_free = free_pages < 0 ? 0 : (unsigned long)free_pages;
	unsigned long reserve = ((total - nr_free) * 3) >> 1;
	reserve = min(reserve, total - 1);
	unsigned long n = ((total - reserve) * (PAGE_SIZE / 1024)) / 10;
	files_stat.max_files = max(n, (unsigned long)NR_FILE);
}

} // extern "C"
