/*
 * File-system contexts: the boot task's init_fs, the copy fork makes and
 * the release at exit.  Only the umask and the exec guard are here; root
 * and working directory join when the file-system layer does.  Relies on
 * the object allocator.
 */
#include <vexor/fs_struct.h>
#include <vexor/bug.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/sched.h>
#include <vexor/slab.h>

namespace {

struct kmem_cache *fs_cachep;

} // namespace

extern "C" {

constinit struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.umask = 0022,
	.in_exec = 0,
};

void __init fs_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	spin_lock(&old->lock);
	fs->umask = old->umask;
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	BUG_ON(fs == &init_fs);
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
	struct fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	task_lock(tsk);
	spin_lock(&fs->lock);
	tsk->fs = nullptr;
	bool last = --fs->users == 0;
	spin_unlock(&fs->lock);
	task_unlock(tsk);
	if (last)
		free_fs_struct(fs);
}

} // extern "C"
