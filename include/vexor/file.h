/*
 * Open files: the record of one opening of a file-system object, its
 * mode bits, the operation table every file system and driver fills, the
 * control block of one read or write, and the interface of the open-file
 * layer (fs/file_table.cpp) and of the read, write and seek paths
 * (fs/read_write.cpp).
 *
 * A file is counted (f_count).  Holders that find one without a reference
 * of their own (lock-free descriptor lookups) take one only by an
 * increment that refuses 0; the record is freed an RCU-sched grace period
 * after its final release, so such a reader never meets freed memory.
 * The final release never runs in the caller of fput: it is task work of
 * the closing task or a job of the system work queue.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/fs.h>
#include <vexor/list.h>
#include <vexor/llist.h>
#include <vexor/mutex.h>
#include <vexor/path.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/task_work.h>
#include <vexor/types.h>
#include <vexor/uidgid.h>
#include <vexor/uio.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

struct cred;
struct pid;
struct module;
struct kiocb;
struct poll_table_struct;
struct vm_area_struct;
struct file_lock;
struct seq_file;
struct pipe_inode_info;
struct readdir_context;
struct page;
struct ctl_table;

typedef unsigned int fmode_t;

/* Mode bits of an open file (f_mode). */
#define FM_READ			0x1u		/* opened for reading */
#define FM_WRITE		0x2u		/* opened for writing */
#define FM_LSEEK		0x4u		/* seeks may move the position (else no_llseek) */
#define FM_PREAD		0x8u		/* positional reads allowed */
#define FM_PWRITE		0x10u		/* positional writes allowed */
#define FM_NDELAY		0x40u		/* block device opened without delay */
#define FM_EXCL			0x80u		/* exclusive block-device open with a holder */
#define FM_WRITE_IOCTL		0x100u		/* block device opened with access mode 3 */
#define FM_RANDOM		0x1000u		/* random access: readahead reads what is asked */
#define FM_UNSIGNED_OFFSET	0x2000u		/* negative positions are allowed */
#define FM_PATH			0x4000u		/* path-only handle: no I/O, no table calls */
#define FM_ATOMIC_POS		0x8000u		/* position use serialised by f_pos_lock */
#define FM_WRITER		0x10000u	/* holds write access on inode and mount */
#define FM_CAN_READ		0x20000u	/* FM_READ and the table can read */
#define FM_CAN_WRITE		0x40000u	/* FM_WRITE and the table can write */
#define FM_NONOTIFY		0x4000000u	/* no notification events */

/* The owner of signal-driven I/O (fcntl's); the pid reference goes at final release. */
struct fown_struct {
	rwlock_t lock;
	struct pid *pid;		/* (lock) */
	int pid_type;			/* (lock) */
	kuid_t uid, euid;
	int signum;
};

/* The readahead window of one open file (the readahead code's). */
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

/*
 * An open file, one object of the cache "filp", zeroed at allocation.
 * Key: (a) atomic; (o) set by the open or by alloc_file before the file
 * is installed, then constant until the final release; (l) f_lock; (p)
 * f_pos_lock when the file has FM_ATOMIC_POS and is shared, else the one
 * holder; (f) the file system's or driver's.
 */
struct file {
	union {
		struct llist_node fu_llist;		/* on the delayed-release list */
		struct callback_head fu_task_work;	/* the final release as task work */
		struct rcu_head fu_rcuhead;		/* the freeing after a grace period */
	} f_u;
	struct path f_path;				/* (o) referenced */
	struct inode *f_inode;				/* (o) */
	const struct file_operations *f_op;		/* (o) */
	spinlock_t f_lock;				/* guards f_flags after open, relative seeks */
	atomic_t f_count;				/* (a) */
	unsigned int f_flags;				/* (l) O_ flags less O_CREAT, O_EXCL, O_NOCTTY, O_TRUNC */
	fmode_t f_mode;					/* (o) FM_ bits */
	struct mutex f_pos_lock;
	loff_t f_pos;					/* (p) */
	struct fown_struct f_owner;
	const struct cred *f_cred;			/* (o) the opener's, referenced */
	struct file_ra_state f_ra;
	u64 f_version;					/* (p) cleared on every position change */
	void *private_data;				/* (f) */
	struct list_head f_ep_links;			/* event-poll watches on this file */
	struct list_head f_tfile_llink;			/* event-poll loop checks */
	struct address_space *f_mapping;		/* (o) */
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

/* One more reference; the caller holds one already. */
static inline struct file *get_file(struct file *f)
{
	atomic_inc(&f->f_count);
	return f;
}

static inline long file_count(struct file *f) { return atomic_read(&f->f_count); }

/*
 * The control block of one read_iter or write_iter call.  A synchronous
 * caller leaves ki_complete null and gets the whole transfer done before
 * the slot returns (never -EIOCBQUEUED).
 */
#define IOCB_EVENTFD	0x1u
#define IOCB_APPEND	0x2u
#define IOCB_DIRECT	0x4u

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;				/* advanced by the callee by what it moved */
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
	void *private_data;			/* the callee's */
	unsigned int ki_flags;
};

static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return kiocb->ki_complete == nullptr; }

static inline unsigned int iocb_flags(const struct file *file)
{
	unsigned int res = 0;
	if (file->f_flags & O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= IOCB_DIRECT;
	return res;
}

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = iocb_flags(filp);
}

/*
 * The operations of an open file: the file system's or driver's table,
 * read-only.  Whoever dispatches a slot says what a null slot means; the
 * rules of this layer's own callers are given at each slot.  Unless a slot
 * says otherwise it is called without locks of this layer held, may
 * sleep, and the caller holds a reference on the file for the call.
 */
struct file_operations {
	/* The module providing the table: referenced at open, dropped at final release. */
	struct module *owner;
	/*
	 * Move the position (FM_LSEEK files only; vfs_llseek); the new
	 * position or a negative error.  Serialisation against other users of
	 * the position is the slot's own (generic_file_llseek uses f_lock).
	 */
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	/*
	 * Read from the user buffer's point of view: bytes moved (short at a
	 * fault or the end) or a negative error; *pos advanced by what was
	 * read.  Null: read_iter is used; neither gives -EINVAL.
	 */
	ssize_t (*read)(struct file *file, user_ptr<> buf, size_t count, loff_t *pos);
	/* The same for writing; null: write_iter, neither: -EINVAL. */
	ssize_t (*write)(struct file *file, user_ptr<const void> buf, size_t count, loff_t *pos);
	/* Read into the iterator at kiocb->ki_pos, advancing both; bytes or a negative error. */
	ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
	/* Write from the iterator at kiocb->ki_pos, advancing both; bytes or a negative error. */
	ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
	/* Read directory entries into the context; 0 or a negative error. */
	int (*iterate)(struct file *file, struct readdir_context *ctx);
	/* The event mask; may add the file's wait queues to the table.  Must not sleep. */
	unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	/* Filled by some tables; nothing in this system calls it. */
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	int (*mremap)(struct file *file, struct vm_area_struct *vma);
	/* Called by the open; an error fails the open. */
	int (*open)(struct inode *inode, struct file *file);
	/* Called by filp_close for each holder that closes (owner: its descriptor table); the result is close's. */
	int (*flush)(struct file *file, void *owner);
	/* Called once by the final release; the result is ignored. */
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
	/* No table fills it. */
	int (*aio_fsync)(struct kiocb *iocb, int datasync);
	/* Switch signal-driven I/O; the final release calls (-1, file, 0) when FASYNC is set. */
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *pos, int more);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *pos, size_t len,
				unsigned int flags);
	ssize_t (*splice_read)(struct file *in, loff_t *pos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	/* Null: the generic lease code. */
	int (*setlease)(struct file *file, long arg, struct file_lock **lease, void **priv);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *file);
};

/* Fails the mode's read/write when the table cannot do it (alloc_file's and the open's rule). */
static inline fmode_t file_can_rw_mode(fmode_t mode, const struct file_operations *fop)
{
	if ((mode & FM_READ) && fop && (fop->read || fop->read_iter))
		mode |= FM_CAN_READ;
	if ((mode & FM_WRITE) && fop && (fop->write || fop->write_iter))
		mode |= FM_CAN_WRITE;
	return mode;
}

/* The limits of fs.file-nr and fs.file-max. */
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};

#define NR_FILE 8192	/* fs.file-max until start-up computes it */

#ifdef __cplusplus
extern "C" {
#endif

extern struct files_stat_struct files_stat;

/* The open-file layer (fs/file_table.cpp). */
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void fput(struct file *file);
void __fput_sync(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
int filp_close(struct file *filp, void *owner);
unsigned long get_nr_files(void);
unsigned long get_max_files(void);
int proc_nr_files(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos);
void files_init(void);
void files_maxfiles_init(void);

/* Reads, writes and seeks (fs/read_write.cpp). */
#define MAX_RW_COUNT_INT ((int)MAX_RW_COUNT)
[[nodiscard]] int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, user_ptr<> buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *pos);
ssize_t __vfs_read(struct file *file, user_ptr<> buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_readv(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen, loff_t *pos);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);

loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);

long sys_read(unsigned int fd, unsigned long buf, size_t count);
long sys_write(unsigned int fd, unsigned long buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, unsigned long result,
		unsigned int whence);
long sys_readv(unsigned long fd, unsigned long vec, unsigned long vlen);
long sys_writev(unsigned long fd, unsigned long vec, unsigned long vlen);
long sys_pread64(unsigned int fd, unsigned long buf, size_t count, unsigned long pad, unsigned long pos_lo,
		 unsigned long pos_hi);
long sys_pwrite64(unsigned int fd, unsigned long buf, size_t count, unsigned long pad, unsigned long pos_lo,
		  unsigned long pos_hi);
long sys_preadv(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l,
		unsigned long pos_h);
long sys_pwritev(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l,
		 unsigned long pos_h);

#ifdef __cplusplus
}
#endif
