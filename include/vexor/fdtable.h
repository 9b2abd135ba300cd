/*
 * Descriptor tables: the map from a process's small descriptor numbers to
 * its open files, with the open and close-on-exec bitmaps.  Readers look
 * descriptors up without the table's lock: the arrays are replaced, never
 * resized in place, and replaced arrays are freed after an RCU-sched
 * grace period.  Installation takes no lock either: a table is replaced
 * only while resize_in_progress is set, installers wait while it is set,
 * and the resizer waits for a grace period after setting it whenever the
 * table is shared (fs/file.cpp).
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/wait.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 32	/* slots of the built-in arrays */
#define BITS_PER_WORD 32

/* The largest fs.nr_open whose slot array still has a size that fits 32 bits. */
#define NR_OPEN_MIN 32
#define NR_OPEN_MAX 0x3fffffe0
#define NR_OPEN_DEFAULT_SYSCTL (1024 * 1024)

/*
 * One set of descriptor arrays.  The slots are published with a release
 * store and read with a consume load; the bitmaps change under the
 * table's file_lock.  The bitmaps share one block: the open bitmap first,
 * the close-on-exec bitmap max_fds / 8 bytes in.
 */
struct fdtable {
	unsigned int max_fds;		/* a multiple of 32 */
	struct file **fd;		/* max_fds slots */
	unsigned long *close_on_exec;
	unsigned long *open_fds;	/* set: taken, maybe reserved but not yet installed */
	struct rcu_head rcu;
};

/*
 * A task's (or a thread group's) descriptor table.  Key: (a) atomic; (l)
 * file_lock; (r) published for lock-free readers with rcu_assign_pointer,
 * replaced under (l) while resize_in_progress is set.
 */
struct files_struct {
	atomic_t count;				/* (a) sharing tasks and temporary holders */
	bool resize_in_progress;		/* (l) */
	struct waitqueue_head resize_wait;
	struct fdtable *fdt;			/* (r) */
	struct fdtable fdtab;			/* the built-in arrays below */
	spinlock_t file_lock __aligned(64);	/* a cache line of its own */
	int next_fd;				/* (l) no number below it is free */
	unsigned long close_on_exec_init[1];	/* (l) */
	unsigned long open_fds_init[1];		/* (l) */
	struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct fdtable *files_fdtable(struct files_struct *files) { return rcu_dereference_raw(files->fdt); }

/* The file in slot fd, or null; under rcu_read_lock or file_lock.  No reference is taken. */
static inline struct file *__fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference_raw(files->fdt);
	if (fd < fdt->max_fds)
		return rcu_dereference_raw(fdt->fd[fd]);
	return nullptr;
}

/*
 * What the light lookups hand back: the file, with FDPUT_FPUT when a
 * reference was taken and FDPUT_POS_UNLOCK when f_pos_lock was.
 */
#define FDPUT_FPUT 1u
#define FDPUT_POS_UNLOCK 2u

struct fd {
	struct file *file;
	unsigned int flags;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct files_struct init_files;
extern int sysctl_nr_open;
extern int sysctl_nr_open_min;
extern int sysctl_nr_open_max;

/* Copying and releasing whole tables. */
/* A copy of oldf for a new process; null with *errorp -ENOMEM or -EMFILE. */
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
void files_cache_init(void);

/* Numbers. */
[[nodiscard]] int expand_files(struct files_struct *files, int nr) __requires(files->file_lock);
[[nodiscard]] int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags);
[[nodiscard]] int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
void fd_install(unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
[[nodiscard]] int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
[[nodiscard]] int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);

/* Lookups. */
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
void fput(struct file *file);

/* The system calls, each also under its SyS_ name. */
long sys_close(unsigned int fd);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long SyS_close(unsigned int fd);
long SyS_dup(unsigned int fildes);
long SyS_dup2(unsigned int oldfd, unsigned int newfd);
long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags);

#ifdef __cplusplus
}
#endif

static inline struct fd __to_fd(unsigned long v)
{
	return { reinterpret_cast<struct file *>(v & ~3UL), (unsigned int)(v & 3) };
}

static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }

static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}

static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}
