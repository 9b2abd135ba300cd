/*
 * A task's file-system context: its root, its working directory and its
 * file-creation mask, shared by threads or copied by fork, made private
 * by unshare.  Lock-free path walks read root and pwd under seq and
 * retry while it moves; writers take lock and bump seq around a change.
 * Lock order: the task's alloc_lock, then lock.
 */
#pragma once

#include <vexor/path.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;		/* (lock) tasks using it */
	spinlock_t lock;
	seqcount_t seq;		/* root and pwd changes */
	int umask;
	int in_exec;		/* (lock) an exec is in progress in it */
	struct path root;	/* (lock), (seq) for lock-free readers */
	struct path pwd;	/* (lock), (seq) for lock-free readers */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct fs_struct init_fs;

/* Both take references on path and drop those of the old value after the lock. */
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
/* Every task's root and pwd that equal old_root become new_root. */
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
/* Gives the current task a private copy: 0 or -ENOMEM. */
[[nodiscard]] int unshare_fs_struct(void);
int current_umask(void);
void fs_cache_init(void);

#ifdef __cplusplus
}
#endif

/* Referenced copies of the root and the working directory. */
static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
	spin_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	spin_unlock(&fs->lock);
}

static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
	spin_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	spin_unlock(&fs->lock);
}
