/*
 * A task's file-system context (umask; root and working directory join it
 * with the file-system layer) as fork and exit share, copy and release it.
 */
#pragma once

#include <vexor/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;		/* (lock) */
	spinlock_t lock;
	int umask;
	int in_exec;		/* (lock) an exec is in progress in it */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct fs_struct init_fs;

struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
void fs_cache_init(void);

#ifdef __cplusplus
}
#endif
