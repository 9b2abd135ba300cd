/*
 * The small system-call library of Vexor's own user programs: o32 system
 * calls (number in v0, arguments in a0..a3 and on the stack, error flag in
 * a3), wrappers for what the test programs use, the user records those
 * calls copy, and printing to a descriptor.
 *
 * Every wrapper returns what the kernel returned, or -errno; the last error
 * is also left in errno.  The numbers come from the kernel's own table
 * (generated/vxsyscall.h), the error numbers, open flags and signal
 * constants from include/uapi.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <generated/vxsyscall.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <uapi/signal.h>

#define __NR_mmap	__NR_mips_mmap
#define __NR_mmap2	__NR_mips_mmap2
#define __NR__llseek	__NR_llseek

typedef int pid_t;
typedef long ssize_t;
typedef long off_t;
typedef int clockid_t;
typedef int timer_t;

/* The user sees a signal code without its class: the low 16 bits, sign-extended. */
#define VX_SI(code)	((int)(short)((code) & 0xffff))

#define SIGRTMIN	32
#define SIGRTMAX	_NSIG		/* signals are 1.._NSIG */

/* 128 signals, one bit each; signal n is bit n - 1. */
typedef struct {
	uint32_t sig[4];
} sigset_t;

typedef union sigval {
	int sival_int;
	void *sival_ptr;
} sigval_t;

/* 128 bytes; on this ABI the code comes before the error number. */
typedef struct {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		int _pad[29];
		struct {
			int pid;
			unsigned uid;
		} kill;
		struct {
			int tid;
			int overrun;
			sigval_t value;
		} timer;
		struct {
			int pid;
			unsigned uid;
			sigval_t value;
		} rt;
		struct {
			int pid;
			unsigned uid;
			int status;
			long utime, stime;
		} chld;
		struct {
			void *addr;
		} fault;
		struct {
			long band;
			int fd;
		} poll;
	} f;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128, "o32 siginfo");

#define si_pid		f.kill.pid
#define si_uid		f.kill.uid
#define si_value	f.rt.value
#define si_overrun	f.timer.overrun
#define si_timerid	f.timer.tid
#define si_status	f.chld.status
#define si_addr		f.fault.addr

typedef void (*sighandler_t)(int);
#define SIG_DFL	((sighandler_t)0)
#define SIG_IGN	((sighandler_t)1)

/* The o32 record of rt_sigaction: flags first; no restorer (the kernel's
 * signal-return page is the return address of every handler). */
struct sigaction {
	unsigned sa_flags;
	union {
		sighandler_t sa_handler;
		void (*sa_sigaction)(int, siginfo_t *, void *);
	};
	sigset_t sa_mask;
};

typedef struct {
	void *ss_sp;
	size_t ss_size;
	int ss_flags;
} stack_t;

/* The start of the handler's third argument: the o32 ucontext. */
struct vx_ucontext {
	unsigned long uc_flags;
	unsigned long uc_link;
	stack_t uc_stack;
	unsigned uc_pad;
	struct {
		unsigned sc_regmask, sc_status;
		uint64_t sc_pc;
		uint64_t sc_regs[32];
		uint64_t sc_fpregs[32];
		unsigned sc_acx, sc_fpc_csr, sc_fpc_eir, sc_used_math;
	} uc_mcontext;
};

struct timespec {
	long tv_sec;
	long tv_nsec;
};
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[13];
		int _tid;
	} _sigev_un;
};
static_assert(sizeof(struct sigevent) == 64, "o32 sigevent");

#define SIGEV_SIGNAL	0
#define SIGEV_NONE	1
#define SIGEV_THREAD_ID	4

#define CLOCK_REALTIME			0
#define CLOCK_MONOTONIC			1
#define CLOCK_PROCESS_CPUTIME_ID	2
#define CLOCK_THREAD_CPUTIME_ID		3
#define TIMER_ABSTIME			1
#define ITIMER_REAL			0
#define ITIMER_VIRTUAL			1
#define ITIMER_PROF			2

struct iovec {
	void *iov_base;
	size_t iov_len;
};

#define SEEK_SET	0
#define SEEK_CUR	1
#define SEEK_END	2

#define PROT_NONE	0x0
#define PROT_READ	0x1
#define PROT_WRITE	0x2
#define PROT_EXEC	0x4
#define MAP_SHARED	0x001
#define MAP_PRIVATE	0x002
#define MAP_FIXED	0x010
#define MAP_NORESERVE	0x0400
#define MAP_ANONYMOUS	0x0800
#define MAP_GROWSDOWN	0x1000
#define MAP_FAILED	((void *)-1)

#define WNOHANG		0x00000001
#define WUNTRACED	0x00000002
#define WCONTINUED	0x00000008
#define WIFEXITED(s)	(((s) & 0x7f) == 0)
#define WEXITSTATUS(s)	(((s) >> 8) & 0xff)
#define WIFSIGNALED(s)	(((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s)	((s) & 0x7f)
#define WIFSTOPPED(s)	(((s) & 0xff) == 0x7f)
#define WSTOPSIG(s)	WEXITSTATUS(s)
#define WIFCONTINUED(s)	((s) == 0xffff)

#define CLONE_VM	0x00000100
#define CLONE_FS	0x00000200
#define CLONE_FILES	0x00000400
#define CLONE_SIGHAND	0x00000800
#define CLONE_THREAD	0x00010000
#define CLONE_SYSVSEM	0x00040000
#define CLONE_PARENT_SETTID	0x00100000
#define CLONE_CHILD_CLEARTID	0x00200000
#define CLONE_CHILD_SETTID	0x01000000

#define RB_MAGIC1		0xfee1dead
#define RB_MAGIC2		672274793
#define RB_POWER_OFF		0x4321fedc

struct vx_dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

/* The FP control and status register: flag, enable and cause fields. */
#define FCSR_RM_MASK	0x3
#define FCSR_FLAG_Z	(1u << 5)
#define FCSR_ENABLE_Z	(1u << 10)
#define FCSR_ENABLE_ALL	(0x1fu << 7)
#define FCSR_CAUSE_Z	(1u << 15)

#ifdef __cplusplus
extern "C" {
#endif

extern int errno;

/* Raw call: returns the result, or -errno when the kernel flags an error. */
long vx_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5);

/*
 * A new task that runs fn(arg) on stack (its top) and exits with what fn
 * returns; the rest as the clone call takes them.  The child id, or -errno.
 */
long vx_clone(int (*fn)(void *), void *stack, unsigned long flags, void *arg,
	      int *ptid, unsigned long tls, int *ctid);

unsigned vx_get_fcsr(void);
void vx_set_fcsr(unsigned value);

[[noreturn]] void vx_exit(int status);
[[noreturn]] void vx_exit_thread(int status);
long vx_read(int fd, void *buf, size_t n);
long vx_write(int fd, const void *buf, size_t n);
long vx_open(const char *path, int flags, int mode);
long vx_close(int fd);
long vx_lseek(int fd, off_t offset, int whence);
long vx_llseek(int fd, int64_t offset, int64_t *result, int whence);
long vx_readv(int fd, const struct iovec *iov, int n);
long vx_writev(int fd, const struct iovec *iov, int n);
long vx_pread(int fd, void *buf, size_t n, int64_t offset);
long vx_pwrite(int fd, const void *buf, size_t n, int64_t offset);
long vx_dup(int fd);
long vx_dup2(int fd, int to);
long vx_pipe2(int fds[2], int flags);
long vx_unlink(const char *path);
long vx_getdents64(int fd, void *buf, size_t n);
long vx_execve(const char *path, char *const argv[], char *const envp[]);

long vx_getpid(void);
long vx_getppid(void);
long vx_gettid(void);
long vx_setpgid(pid_t pid, pid_t pgid);
long vx_getpgid(pid_t pid);
long vx_fork(void);
long vx_wait4(pid_t pid, int *status, int options, void *rusage);
long vx_waitpid(pid_t pid, int *status, int options);
long vx_sched_yield(void);
long vx_reboot(unsigned magic1, unsigned magic2, unsigned cmd, void *arg);

void *vx_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
long vx_munmap(void *addr, size_t len);
long vx_mprotect(void *addr, size_t len, int prot);
long vx_brk(unsigned long addr);

long vx_kill(pid_t pid, int sig);
long vx_tkill(pid_t tid, int sig);
long vx_tgkill(pid_t tgid, pid_t tid, int sig);
long vx_sigaction(int sig, const struct sigaction *act, struct sigaction *old);
/* A handler with the given flags and an empty mask; 0 or -errno. */
long vx_signal(int sig, sighandler_t handler, unsigned flags);
long vx_siginfo_handler(int sig, void (*fn)(int, siginfo_t *, void *), unsigned flags);
long vx_sigprocmask(int how, const sigset_t *set, sigset_t *old);
long vx_sigpending(sigset_t *set);
long vx_sigsuspend(const sigset_t *mask);
long vx_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);
long vx_sigqueue(pid_t pid, int sig, int value);
long vx_sigaltstack(const stack_t *ss, stack_t *old);
long vx_pause(void);
long vx_alarm(unsigned seconds);

long vx_clock_gettime(clockid_t clock, struct timespec *ts);
long vx_clock_getres(clockid_t clock, struct timespec *ts);
long vx_clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem);
long vx_nanosleep(const struct timespec *req, struct timespec *rem);
long vx_gettimeofday(struct timeval *tv, void *tz);
long vx_setitimer(int which, const struct itimerval *value, struct itimerval *old);
long vx_getitimer(int which, struct itimerval *value);
long vx_timer_create(clockid_t clock, struct sigevent *sev, timer_t *id);
long vx_timer_settime(timer_t id, int flags, const struct itimerspec *value, struct itimerspec *old);
long vx_timer_gettime(timer_t id, struct itimerspec *value);
long vx_timer_getoverrun(timer_t id);
long vx_timer_delete(timer_t id);

/* Signal sets. */
void vx_sigemptyset(sigset_t *set);
void vx_sigfillset(sigset_t *set);
void vx_sigaddset(sigset_t *set, int sig);
void vx_sigdelset(sigset_t *set, int sig);
int vx_sigismember(const sigset_t *set, int sig);
/* sigprocmask of one signal: SIG_BLOCK or SIG_UNBLOCK. */
long vx_sigmask_one(int how, int sig);

/* Time. */
int64_t vx_ts_ns(const struct timespec *ts);
struct timespec vx_ns_ts(int64_t ns);
/* CLOCK_MONOTONIC now, in nanoseconds. */
int64_t vx_now_ns(void);
/* Spins for ns nanoseconds of the given clock (CPU-time clocks advance only while running). */
void vx_spin_ns(clockid_t clock, int64_t ns);

/* Strings and memory. */
size_t vx_strlen(const char *s);
int vx_strcmp(const char *a, const char *b);
int vx_strncmp(const char *a, const char *b, size_t n);
char *vx_strrchr(const char *s, int c);
void *memset(void *d, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
int memcmp(const void *a, const void *b, size_t n);

/*
 * Formatting: %d %i %u %x %X %p %s %c %%, with the flags '-' and '0', a
 * width, and the sizes l and ll.  vx_printf writes to descriptor 1 in one
 * write call, so that lines of concurrent writers do not mix.
 */
int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vx_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vx_dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vx_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int main(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif
