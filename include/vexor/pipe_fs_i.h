/*
 * The record shared by anonymous pipes and FIFOs: a ring of page-sized
 * buffers under one mutex, with one wait queue for readers, writers and
 * pollers.
 */
#pragma once

#include <vexor/mutex.h>
#include <vexor/types.h>
#include <vexor/wait.h>

struct file;
struct inode;
struct page;
struct fasync_struct;
struct ctl_table;
template <typename T> class user_ptr;

#define PIPE_DEF_BUFFERS	16
#define PIPE_BUF_FLAG_LRU	0x01u
#define PIPE_BUF_FLAG_GIFT	0x04u
#define PIPE_BUF_FLAG_PACKET	0x08u	/* each buffer is one message */

struct pipe_buffer;
struct pipe_inode_info;

/* The kind of a buffer; slots in this order, all mandatory. */
struct pipe_buf_operations {
	int can_merge;		/* writes may append to the buffer's page */
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops;	/* null: an empty slot */
	unsigned int flags;
	unsigned long private_word;
};

/*
 * Key: (m) mutex; (i) the inode's i_lock.  Poll reads the counts
 * without the lock.
 */
struct pipe_inode_info {
	struct mutex mutex;
	struct waitqueue_head wait;
	unsigned int nrbufs, curbuf, buffers;	/* (m) */
	unsigned int readers, writers;		/* (m) */
	unsigned int files;			/* (i) */
	unsigned int waiting_writers;		/* (m) */
	unsigned int r_counter, w_counter;	/* (m) */
	struct page *tmp_page;			/* (m) the spare page */
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;		/* (m) buffers slots */
};

#define F_SETPIPE_SZ	1031
#define F_GETPIPE_SZ	1032

extern "C" {

extern const struct file_operations pipefifo_fops;
extern const struct pipe_buf_operations anon_pipe_buf_ops;
extern const struct pipe_buf_operations anon_pipe_buf_nomerge_ops;
extern const struct pipe_buf_operations packet_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
extern unsigned int pipe_max_size_limit;

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *p1, struct pipe_inode_info *p2);
void pipe_wait(struct pipe_inode_info *pipe);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int create_pipe_files(struct file **res, int flags);
[[nodiscard]] int do_pipe_flags(int *fd, int flags);
int pipe_proc_fn(struct ctl_table *table, int write, user_ptr<void> buf, size_t *lenp, loff_t *ppos);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

long sys_pipe2(unsigned long fildes, int flags);
long sys_pipe(unsigned long fildes);
long sysm_pipe(void);

} // extern "C"
