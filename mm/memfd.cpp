/*
 * memfd files and seals.  A memfd is an unnamed tmpfs file; created with
 * the allow-sealing flag, its contents can be frozen by seals, which are
 * only ever added.  The write seal must not land while anyone can still
 * write: shared writable mappings are refused and pinned pages waited for.
 */
#include <vexor/shmem_fs.h>

#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;
constexpr unsigned int F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
/* With the prefix, the name fits the 255-byte name limit. */
constexpr long MFD_NAME_MAX_LEN = 255 - MFD_NAME_PREFIX_LEN;
constexpr unsigned int SHMEM_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
constexpr int LAST_SCAN = 4;

/* A swap entry or a slot being moved, not a page. */
inline bool slot_is_exception(const void *entry)
{
	return radix_tree_exceptional_entry(entry) || radix_tree_deref_retry(entry);
}

/* References other than the page cache's and the mappings'. */
inline bool page_pinned(struct page *page)
{
	return page_count(page) - page_mapcount(page) > 1;
}

/* Tags every slot whose page has extra references (tmpfs never writes back, so the tag is free). */
void shmem_tag_pins(struct address_space *mapping)
{
	struct radix_tree_cursor iter;
	void **slot;
	pgoff_t start = 0;

	lru_add_drain();
	rcu_read_lock();
restart:
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
		struct page *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (!page || slot_is_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				start = iter.index;
				goto restart;
			}
		} else if (page_pinned(page)) {
			spin_lock_irq(&mapping->tree_lock);
			radix_tree_tag_set(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
			spin_unlock_irq(&mapping->tree_lock);
		}
		if (need_resched()) {
			rcu_read_unlock();
			cond_resched();
			rcu_read_lock();
			start = iter.index + 1;
			goto restart;
		}
	}
	rcu_read_unlock();
}

/*
 * Waits up to about 150 ms for the tagged pages to lose their extra
 * references; pages still pinned on the last scan make it -EBUSY.
 */
int shmem_wait_for_pins(struct address_space *mapping)
{
	int error = 0;

	shmem_tag_pins(mapping);
	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED))
			break;
		if (!scan)
			lru_add_drain_all();
		else if (schedule_timeout_killable((1000 << scan) / 200))
			scan = LAST_SCAN;

		struct radix_tree_cursor iter;
		void **slot;
		pgoff_t start = 0;
		rcu_read_lock();
	restart:
		radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, start, SHMEM_TAG_PINNED) {
			struct page *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
			bool clear = true;
			if (slot_is_exception(page)) {
				if (radix_tree_deref_retry(page)) {
					start = iter.index;
					goto restart;
				}
				/* A swap entry: nobody can write through it. */
			} else if (page_pinned(page)) {
				if (scan == LAST_SCAN)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear) {
				spin_lock_irq(&mapping->tree_lock);
				radix_tree_tag_clear(&mapping->page_tree, iter.index, SHMEM_TAG_PINNED);
				spin_unlock_irq(&mapping->tree_lock);
			}
			if (need_resched()) {
				rcu_read_unlock();
				cond_resched();
				rcu_read_lock();
				start = iter.index + 1;
				goto restart;
			}
		}
		rcu_read_unlock();
	}
	return error;
}

/* The count of writable shared mappings goes negative while writes are denied; -EBUSY while any exists. */
int mapping_deny_writable(struct address_space *mapping)
{
	atomic_t *count = &mapping->i_mmap_writable;
	for (int v = atomic_read(count);;) {
		if (v > 0)
			return -EBUSY;
		int old = atomic_cmpxchg(count, v, v - 1);
		if (old == v)
			return 0;
		v = old;
	}
}

void mapping_allow_writable(struct address_space *mapping)
{
	atomic_inc(&mapping->i_mmap_writable);
}

} // namespace

extern "C" {

int shmem_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~F_ALL_SEALS)
		return -EINVAL;

	struct shmem_inode *info = SHMEM_I(inode);
	int error;
	mutex_lock(&inode->i_mutex);
	if (info->seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
		error = mapping_deny_writable(file->f_mapping);
		if (error)
			goto unlock;
		error = shmem_wait_for_pins(file->f_mapping);
		if (error) {
			mapping_allow_writable(file->f_mapping);
			goto unlock;
		}
	}
	info->seals |= seals;
	error = 0;
unlock:
	mutex_unlock(&inode->i_mutex);
	return error;
}

int shmem_get_seals(struct file *file)
{
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	return (int)SHMEM_I(file_inode(file))->seals;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		return shmem_add_seals(file, (unsigned int)arg);
	case F_GET_SEALS:
		return shmem_get_seals(file);
	default:
		return -EINVAL;
	}
}

long SyS_memfd_create(unsigned long uname, unsigned int flags)
{
	if (flags & ~MFD_ALL_FLAGS)
		return -EINVAL;

	/* The length with its NUL; one byte more than the limit is measured to see a name that is too long. */
	long len = strnlen_user(user_ptr<const char>(uname), MFD_NAME_MAX_LEN + 2);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;

	char *name = static_cast<char *>(kmalloc((size_t)(MFD_NAME_PREFIX_LEN + len), GFP_KERNEL));
	if (!name)
		return -ENOMEM;
	strcpy(name, MFD_NAME_PREFIX);
	long error;
	int fd;
	struct file *file;
	if (copy_from_user(&name[MFD_NAME_PREFIX_LEN], user_ptr<const char>(uname), (unsigned long)len)) {
		error = -EFAULT;
		goto err_name;
	}
	/* The name changed while it was copied. */
	if (name[MFD_NAME_PREFIX_LEN + len - 1]) {
		error = -EFAULT;
		goto err_name;
	}

	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto err_name;
	}
	file = shmem_file_setup(name, 0, VM_NORESERVE);
	if (IS_ERR(file)) {
		error = PTR_ERR(file);
		goto err_fd;
	}
	file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
	file->f_flags |= O_RDWR | O_LARGEFILE;
	if (flags & MFD_ALLOW_SEALING)
		SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;

	fd_install((unsigned int)fd, file);
	kfree(name);
	return fd;

err_fd:
	put_unused_fd((unsigned int)fd);
err_name:
	kfree(name);
	return error;
}

long sys_memfd_create(unsigned long uname, unsigned int flags) __attribute__((alias("SyS_memfd_create")));

} // extern "C"
