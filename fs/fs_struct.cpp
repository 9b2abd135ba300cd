/*
 * File-system contexts: root, working directory and umask of a task,
 * shared, copied and released as fork, unshare and exit need them, and
 * replaced everywhere when the root of the mount tree moves.
 */
#include <vexor/fs_struct.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/sched.h>
#include <vexor/slab.h>

namespace {

struct kmem_cache *fs_cachep;

/* Replaces *p by new_path when it is old; 1 if it did. */
int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
	if (!path_equal(p, old))
		return 0;
	*p = *new_path;
	return 1;
}

/* Puts path in *slot under the lock and the sequence; the old value comes back for the caller to drop. */
struct path swap_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
	path_get(path);
	spin_lock(&fs->lock);
	write_seqcount_begin(&fs->seq);
	struct path old = *slot;
	*slot = *path;
	write_seqcount_end(&fs->seq);
	spin_unlock(&fs->lock);
	return old;
}

} // namespace

extern "C" {

constinit struct fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.seq = SEQCNT_ZERO,
	.umask = 0022,
	.in_exec = 0,
	.root = { .mnt = nullptr, .dentry = nullptr },
	.pwd = { .mnt = nullptr, .dentry = nullptr },
};

void __init fs_cache_init(void)
{
	fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
	struct path old = swap_path(fs, &fs->root, path);
	if (old.dentry)
		path_put(&old);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
	struct path old = swap_path(fs, &fs->pwd, path);
	if (old.dentry)
		path_put(&old);
}

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
	int count = 0;
	read_lock(&tasklist_lock);
	for (struct task_struct *g = list_next_entry(&init_task, tasks); g != &init_task;
	     g = list_next_entry(g, tasks)) {
		struct task_struct *p = g;
		do {
			task_lock(p);
			struct fs_struct *fs = p->fs;
			if (fs) {
				spin_lock(&fs->lock);
				write_seqcount_begin(&fs->seq);
				int hits = replace_path(&fs->root, old_root, new_root);
				hits += replace_path(&fs->pwd, old_root, new_root);
				write_seqcount_end(&fs->seq);
				for (; hits; hits--) {
					count++;
					path_get(new_root);
				}
				spin_unlock(&fs->lock);
			}
			task_unlock(p);
			p = list_next_entry(p, thread_group);
		} while (p != g);
	}
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
	auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	fs->seq.sequence = 0;
	spin_lock(&old->lock);
	fs->umask = old->umask;
	fs->root = old->root;
	path_get(&fs->root);
	fs->pwd = old->pwd;
	path_get(&fs->pwd);
	spin_unlock(&old->lock);
	return fs;
}

void free_fs_struct(struct fs_struct *fs)
{
	BUG_ON(fs == &init_fs);
	path_put(&fs->root);
	path_put(&fs->pwd);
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

int unshare_fs_struct(void)
{
	struct fs_struct *fs = current->fs;
	struct fs_struct *new_fs = copy_fs_struct(fs);
	if (!new_fs)
		return -ENOMEM;
	task_lock(current);
	spin_lock(&fs->lock);
	bool last = --fs->users == 0;
	current->fs = new_fs;
	spin_unlock(&fs->lock);
	task_unlock(current);
	if (last)
		free_fs_struct(fs);
	return 0;
}

int current_umask(void)
{
	return current->fs->umask;
}

} // extern "C"
