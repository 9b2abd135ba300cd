/*
 * A task's open-file table as fork and exit share, copy and release it.
 * No open file exists yet (the file layer is not in the tree), so a table
 * only carries its count, lock and empty descriptor slots.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/spinlock.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 32

struct files_struct {
	atomic_t count;
	spinlock_t file_lock;
	unsigned int max_fds;
	unsigned int next_fd;			/* (file_lock) */
	unsigned long open_fds;			/* (file_lock) one bit per slot */
	unsigned long close_on_exec;		/* (file_lock) */
	struct file *fd_array[NR_OPEN_DEFAULT];	/* (file_lock) */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct files_struct init_files;

/* A private copy of oldf; an error pointer of -ENOMEM or -EMFILE in *errorp. */
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
void put_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void files_cache_init(void);

#ifdef __cplusplus
}
#endif
