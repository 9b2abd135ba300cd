/*
 * Open-file tables: the boot task's init_files, the private copy fork
 * makes (dup_fd), and the release at exit.  The file layer is not in the
 * kernel yet, so no table can hold an open file: a copy or a release that
 * meets one reports the corruption and stops.  Relies on the object
 * allocator.
 */
#include <vexor/fdtable.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

struct kmem_cache *files_cachep;

void check_no_files(const struct files_struct *files)
{
	for (const struct file *f : files->fd_array)
		BUG_ON(f != nullptr);
}

} // namespace

extern "C" {

constinit struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.max_fds = NR_OPEN_DEFAULT,
	.next_fd = 0,
	.open_fds = 0,
	.close_on_exec = 0,
	.fd_array = {},
};

void __init files_cache_init(void)
{
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
	if (!newf) {
		*errorp = -ENOMEM;
		return nullptr;
	}
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	spin_lock(&oldf->file_lock);
	check_no_files(oldf);
	newf->max_fds = oldf->max_fds;
	newf->next_fd = 0;
	newf->open_fds = 0;
	newf->close_on_exec = 0;
	memset(newf->fd_array, 0, sizeof(newf->fd_array));
	spin_unlock(&oldf->file_lock);
	*errorp = 0;
	return newf;
}

void put_files_struct(struct files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	check_no_files(files);
	BUG_ON(files == &init_files);
	kmem_cache_free(files_cachep, files);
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

} // extern "C"
