/*
 * Creating and ending tasks: the fork paths, kernel threads and exit.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/spinlock.h>
#include <vexor/sched.h>
#include <vexor/percpu.h>

struct task_struct;
struct pid;
struct completion;
struct siginfo;
struct rusage;

/* Flags of kernel_thread and clone. */
#define CSIGNAL		0x000000ffu
#define CLONE_VM	0x00000100u
#define CLONE_FS	0x00000200u
#define CLONE_FILES	0x00000400u
#define CLONE_SIGHAND	0x00000800u
#define CLONE_PTRACE	0x00002000u
#define CLONE_VFORK	0x00004000u
#define CLONE_PARENT	0x00008000u
#define CLONE_THREAD	0x00010000u
#define CLONE_NEWNS	0x00020000u
#define CLONE_SYSVSEM	0x00040000u
#define CLONE_PARENT_SETTID	0x00100000u
#define CLONE_CHILD_CLEARTID	0x00200000u
#define CLONE_UNTRACED	0x00800000u
#define CLONE_CHILD_SETTID	0x01000000u
#define CLONE_NEWUTS	0x04000000u
#define CLONE_NEWIPC	0x08000000u
#define CLONE_NEWUSER	0x10000000u
#define CLONE_NEWPID	0x20000000u
#define CLONE_NEWNET	0x40000000u
#define CLONE_IO	0x80000000u

#include <vexor/signum.h>

#ifdef __cplusplus
extern "C" {
#endif

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      unsigned long parent_tidptr, unsigned long child_tidptr, unsigned long tls);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     unsigned long parent_tidptr, unsigned long child_tidptr);
/* Starts fn(arg) in a new kernel thread; returns its thread id or a negative error. */
long kernel_thread(int (*fn)(void *arg), void *arg, unsigned long flags);
struct task_struct *fork_idle(int cpu);
/*
 * The resource usage of p's thread group in the user record: who is
 * RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD or RUSAGE_BOTH (its own and
 * its waited-for children's together, as the wait calls report a child).
 */
#define RUSAGE_BOTH	(-2)
void getrusage(struct task_struct *p, int who, struct rusage *ru);
long sys_fork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, unsigned long parent_tidptr,
	       unsigned long tls, unsigned long child_tidptr);
long SyS_set_tid_address(unsigned long tidptr);
long SyS_unshare(unsigned long unshare_flags);
struct files_struct;
int unshare_files(struct files_struct **displaced);
struct mm_struct;
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
[[noreturn]] void do_exit(long code);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);

/* Guards the parent, child and thread links, the task list and the counters below. */
extern rwlock_t tasklist_lock;
extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;
extern unsigned long default_dump_filter;
/* Thread-group leaders created on each CPU (changed under tasklist_lock). */
DECLARE_PER_CPU(unsigned long, process_counts);
int nr_processes(void);
void set_max_threads(unsigned int max_threads_suggested);
struct ctl_table;
int sysctl_max_threads(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos);
void fork_init(void);
void proc_caches_init(void);
void free_task(struct task_struct *tsk);

[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] void complete_and_exit(struct completion *comp, long code);
void release_task(struct task_struct *p);
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long SyS_wait4(int upid, unsigned long stat_addr, int options, unsigned long ru);
long SyS_waitpid(int pid, unsigned long stat_addr, int options);
/* wait4 for one child, with the status stored in kernel memory. May sleep. */
long kernel_wait4(int pid, int *status, int options);
long SyS_waitid(int which, int upid, unsigned long infop, int options, unsigned long ru);

#ifdef __cplusplus
}
#endif

static inline void set_task_comm(struct task_struct *tsk, const char *from)
{
	__set_task_comm(tsk, from, false);
}

/* The task lock (alloc_lock): guards mm, files, fs, nsproxy, comm and vfork_done. */
static inline void task_lock(struct task_struct *p) __acquires(p->alloc_lock)
{
	spin_lock(&p->alloc_lock);
}

static inline void task_unlock(struct task_struct *p) __releases(p->alloc_lock)
{
	spin_unlock(&p->alloc_lock);
}
