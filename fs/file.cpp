/*
 * Descriptor tables: growth, number allocation and installation, lookups
 * with and without a reference, close, the dup family, close-on-exec, the
 * copy fork makes and the release at exit.
 *
 * The arrays are replaced, never resized in place.  A replacement happens
 * only while resize_in_progress is set; installers, which take no lock,
 * wait while it is set; and a resizer of a shared table waits for an
 * RCU-sched grace period after setting it, so that an installer that
 * tested the flag before it was set has stored its file before the arrays
 * are copied.  Replaced arrays are freed after a grace period, so a
 * lock-free reader never touches freed memory.
 */
#include <vexor/fdtable.h>
#include <vexor/bitmap.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <asm/bitops.h>

namespace {

struct kmem_cache *files_cachep;

/* Slots per KiB of slot array. */
constexpr unsigned int SLOTS_PER_KIB = 1024 / sizeof(struct file *);

unsigned long nofile_limit() { return task_rlimit(current, RLIMIT_NOFILE); }

/* Descriptor numbers are ints: no end beyond the largest. */
constexpr unsigned long NOFILE_END_MAX = 0x7fffffffUL;

/* Small blocks from the object allocator when it has them at once, else virtual memory. */
void *alloc_fdmem(size_t size)
{
	if (size <= 32768) {
		void *data = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
		if (data)
			return data;
	}
	return vmalloc(size);
}

void __free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

void free_fdtable_rcu(struct rcu_head *rcu)
{
	__free_fdtable(container_of(rcu, struct fdtable, rcu));
}

/* A table for at least nr + 1 slots (fewer only when fs.nr_open says so), or null. */
struct fdtable *alloc_fdtable(unsigned int nr)
{
	unsigned int q = nr / SLOTS_PER_KIB;
	nr = SLOTS_PER_KIB << (q ? fls(q) : 0);
	const unsigned int limit = (unsigned int)__atomic_load_n(&sysctl_nr_open, __ATOMIC_RELAXED);
	if (nr > limit)
		nr = ((limit - 1) | (BITS_PER_WORD - 1)) + 1;

	auto *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(struct fdtable), GFP_KERNEL));
	if (!fdt)
		return nullptr;
	fdt->max_fds = nr;
	fdt->fd = static_cast<struct file **>(alloc_fdmem(nr * sizeof(struct file *)));
	if (!fdt->fd)
		goto out_fdt;
	{
		auto *bits = static_cast<char *>(alloc_fdmem(max(2 * nr / 8, 64u)));
		if (!bits)
			goto out_arr;
		fdt->open_fds = reinterpret_cast<unsigned long *>(bits);
		fdt->close_on_exec = reinterpret_cast<unsigned long *>(bits + nr / 8);
	}
	return fdt;

out_arr:
	kvfree(fdt->fd);
out_fdt:
	kfree(fdt);
	return nullptr;
}

/* The first count bits of both bitmaps from ofdt, the rest of nfdt's cleared. */
void copy_fd_bitmaps(struct fdtable *nfdt, const struct fdtable *ofdt, unsigned int count)
{
	const unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset(reinterpret_cast<char *>(nfdt->open_fds) + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset(reinterpret_cast<char *>(nfdt->close_on_exec) + cpy, 0, set);
}

void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt)
{
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(struct file *));
	memset(nfdt->fd + ofdt->max_fds, 0, (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *));
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

/*
 * Replaces the table with one that covers nr.  Called and returns with
 * file_lock held and resize_in_progress set; drops the lock meanwhile.
 * 1 when replaced, or a negative error.
 */
int expand_fdtable(struct files_struct *files, unsigned int nr) __requires(files->file_lock)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr);
	/* Installers that tested the flag before it was set have finished their stores after this. */
	if (atomic_read(&files->count) > 1)
		synchronize_sched();
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	/* fs.nr_open was lowered meanwhile. */
	if (unlikely(new_fdt->max_fds <= nr)) {
		__free_fdtable(new_fdt);
		return -EMFILE;
	}
	struct fdtable *cur_fdt = files_fdtable(files);
	copy_fdtable(new_fdt, cur_fdt);
	rcu_assign_pointer(files->fdt, new_fdt);
	if (cur_fdt != &files->fdtab)
		call_rcu_sched(&cur_fdt->rcu, free_fdtable_rcu);
	/* Pairs with the installer's read barrier. */
	smp_wmb();
	return 1;
}

bool fd_is_open(unsigned int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }

void __set_open_fd(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, fdt->open_fds); }
void __clear_open_fd(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, fdt->open_fds); }

void __set_close_on_exec(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, fdt->close_on_exec); }
void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

void __put_unused_fd(struct files_struct *files, unsigned int fd) __requires(files->file_lock)
{
	__clear_open_fd(fd, files_fdtable(files));
	if ((int)fd < files->next_fd)
		files->next_fd = (int)fd;
}

/* Slots up to the last used word of the open bitmap, at least the built-in 32. */
unsigned int count_open_files(const struct fdtable *fdt)
{
	unsigned int size = fdt->max_fds;
	unsigned int i;
	for (i = size / BITS_PER_WORD; i > 0;)
		if (fdt->open_fds[--i])
			break;
	return max((i + 1) * BITS_PER_WORD, (unsigned int)NR_OPEN_DEFAULT);
}

void close_files(struct files_struct *files)
{
	/* The last reference: nobody else can use the table. */
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	for (unsigned int j = 0; j * BITS_PER_WORD < fdt->max_fds; j++) {
		unsigned long set = fdt->open_fds[j];
		for (unsigned int i = j * BITS_PER_WORD; set; i++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = xchg(&fdt->fd[i], nullptr);
			if (file) {
				(void)filp_close(file, files);
				if (!cond_resched())
					rcu_all_qs();
			}
		}
	}
}

/* Puts file at fd (reserved or not) and closes what was there; drops file_lock. */
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
	__releases(files->file_lock)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];
	/* Reserved by an open still under way in another thread. */
	if (!tofree && fd_is_open(fd, fdt)) {
		spin_unlock(&files->file_lock);
		return -EBUSY;
	}
	get_file(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);
	if (tofree)
		(void)filp_close(tofree, files);
	return (int)fd;
}

struct file *__fget(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	struct file *file;
	rcu_read_lock();
	for (;;) {
		file = __fcheck_files(files, fd);
		if (!file)
			break;
		if (file->f_mode & mask) {
			file = nullptr;
			break;
		}
		/* A count of 0 is a file on its way out: its slot is cleared already, look again. */
		if (atomic_inc_not_zero(&file->f_count))
			break;
	}
	rcu_read_unlock();
	return file;
}

unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	/* Unshared: only this task can close the descriptor meanwhile. */
	if (atomic_read(&files->count) == 1) {
		struct file *file = __fcheck_files(files, fd);
		if (!file || unlikely(file->f_mode & mask))
			return 0;
		return reinterpret_cast<unsigned long>(file);
	}
	struct file *file = __fget(fd, mask);
	if (!file)
		return 0;
	return FDPUT_FPUT | reinterpret_cast<unsigned long>(file);
}

} // namespace

extern "C" {

int sysctl_nr_open = NR_OPEN_DEFAULT_SYSCTL;
int sysctl_nr_open_min = NR_OPEN_MIN;
int sysctl_nr_open_max = NR_OPEN_MAX;

constinit struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = { 0 },
	.open_fds_init = { 0 },
	.fd_array = {},
};

void __init files_cache_init(void)
{
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

int expand_files(struct files_struct *files, int nr)
{
	int expanded = 0;
	for (;;) {
		struct fdtable *fdt = files_fdtable(files);
		if ((unsigned int)nr < fdt->max_fds)
			return expanded;
		if (nr >= __atomic_load_n(&sysctl_nr_open, __ATOMIC_RELAXED))
			return -EMFILE;
		if (!files->resize_in_progress)
			break;
		spin_unlock(&files->file_lock);
		expanded = 1;
		wait_event(files->resize_wait, !__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE));
		spin_lock(&files->file_lock);
	}
	files->resize_in_progress = true;
	expanded = expand_fdtable(files, (unsigned int)nr);
	files->resize_in_progress = false;
	wake_up_all(&files->resize_wait);
	return expanded;
}

int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
	int error;
	unsigned int fd;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
repeat:
	fdt = files_fdtable(files);
	fd = max(start, (unsigned int)files->next_fd);
	if (fd < fdt->max_fds)
		fd = (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);
	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = expand_files(files, (int)fd);
	if (error < 0)
		goto out;
	/* The table or the hint may have changed while the lock was dropped. */
	if (error)
		goto repeat;
	fdt = files_fdtable(files);
	if (start <= (unsigned int)files->next_fd)
		files->next_fd = (int)fd + 1;
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	error = (int)fd;
	if (fdt->fd[fd]) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], nullptr);
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

int get_unused_fd_flags(unsigned int flags)
{
	return __alloc_fd(current->files, 0, (unsigned int)min(nofile_limit(), NOFILE_END_MAX), flags);
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
}

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	rcu_read_lock_sched();
	while (unlikely(__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE))) {
		rcu_read_unlock_sched();
		wait_event(files->resize_wait, !__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE));
		rcu_read_lock_sched();
	}
	/* Pairs with the resizer's write barrier after it published the new table. */
	smp_rmb();
	struct fdtable *fdt = rcu_dereference_sched(files->fdt);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, struct file *file)
{
	__fd_install(current->files, fd, file);
}

int __close_fd(struct files_struct *files, unsigned int fd)
{
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	if (!file) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	rcu_assign_pointer(fdt->fd[fd], nullptr);
	__clear_close_on_exec(fd, fdt);
	__put_unused_fd(files, fd);
	spin_unlock(&files->file_lock);
	return filp_close(file, files);
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;
	if (!file)
		return __close_fd(files, fd);
	if (fd >= nofile_limit())
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, (int)fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	const unsigned long limit = nofile_limit();
	if (from >= limit)
		return -EINVAL;
	int err = __alloc_fd(current->files, from, (unsigned int)min(limit, NOFILE_END_MAX), flags);
	if (err >= 0) {
		get_file(file);
		fd_install((unsigned int)err, file);
	}
	return err;
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (flag)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(files);
	bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock();
	return res;
}

int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p)
{
	int res = 0;
	if (!files)
		return 0;
	spin_lock(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->file_lock);
	return res;
}

void do_close_on_exec(struct files_struct *files)
{
	spin_lock(&files->file_lock);
	for (unsigned int i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_WORD;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			(void)filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
		}
	}
	spin_unlock(&files->file_lock);
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
	if (!newf)
		return nullptr;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	struct fdtable *new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = count_open_files(old_fdt);
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		if (unlikely(new_fdt->max_fds < open_files)) {
			__free_fdtable(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = count_open_files(old_fdt);
	}

	copy_fd_bitmaps(new_fdt, old_fdt, open_files);
	for (unsigned int i = 0; i < open_files; i++) {
		struct file *f = old_fdt->fd[i];
		if (f)
			get_file(f);
		else
			/* A number an unfinished open reserved in the old process is free in the new one. */
			__clear_open_fd(i, new_fdt);
		new_fdt->fd[i] = f;
	}
	spin_unlock(&oldf->file_lock);
	memset(new_fdt->fd + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	rcu_assign_pointer(newf->fdt, new_fdt);
	*errorp = 0;
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

struct files_struct *get_files_struct(struct task_struct *task)
{
	task_lock(task);
	struct files_struct *files = task->files;
	if (files)
		atomic_inc(&files->count);
	task_unlock(task);
	return files;
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	BUG_ON(files == &init_files);
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	close_files(files);
	if (fdt != &files->fdtab)
		__free_fdtable(fdt);
	kmem_cache_free(files_cachep, files);
}

void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (!files)
		return;
	task_lock(tsk);
	tsk->files = nullptr;
	task_unlock(tsk);
	put_files_struct(files);
}

struct file *fget(unsigned int fd)
{
	return __fget(fd, FM_PATH);
}

struct file *fget_raw(unsigned int fd)
{
	return __fget(fd, 0);
}

unsigned long __fdget(unsigned int fd)
{
	return __fget_light(fd, FM_PATH);
}

unsigned long __fdget_raw(unsigned int fd)
{
	return __fget_light(fd, 0);
}

unsigned long __fdget_pos(unsigned int fd)
	__no_thread_safety_because("the handle's FDPUT_POS_UNLOCK bit tells fdput_pos to release the lock")
{
	unsigned long v = __fdget(fd);
	auto *file = reinterpret_cast<struct file *>(v & ~3UL);
	if (file && (file->f_mode & FM_ATOMIC_POS) && file_count(file) > 1) {
		v |= FDPUT_POS_UNLOCK;
		mutex_lock(&file->f_pos_lock);
	}
	return v;
}

void __f_unlock_pos(struct file *f)
	__no_thread_safety_because("taken by __fdget_pos, which said so in the handle")
{
	mutex_unlock(&f->f_pos_lock);
}

long SyS_close(unsigned int fd)
{
	int retval = __close_fd(current->files, fd);
	/* The slot is cleared already: the call cannot be restarted. */
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
		     retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= nofile_limit())
		return -EBADF;

	spin_lock(&files->file_lock);
	int err = expand_files(files, (int)newfd);
	struct file *file = __fcheck_files(files, oldfd);
	if (unlikely(!file) || unlikely(err == -EMFILE)) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, newfd, (unsigned int)flags);
}

long SyS_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (unlikely(newfd == oldfd)) {
		struct files_struct *files = current->files;
		long retval = (long)oldfd;
		rcu_read_lock();
		if (!__fcheck_files(files, oldfd))
			retval = -EBADF;
		rcu_read_unlock();
		return retval;
	}
	return SyS_dup3(oldfd, newfd, 0);
}

long SyS_dup(unsigned int fildes)
{
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install((unsigned int)ret, file);
	else
		fput(file);
	return ret;
}

/* The names the system-call table uses. */
long sys_close(unsigned int fd) __attribute__((alias("SyS_close")));
long sys_dup(unsigned int fildes) __attribute__((alias("SyS_dup")));
long sys_dup2(unsigned int oldfd, unsigned int newfd) __attribute__((alias("SyS_dup2")));
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) __attribute__((alias("SyS_dup3")));

} // extern "C"
