/*
 * System-call wrappers, signal sets, time helpers, strings and formatting
 * for Vexor's own programs.  Each wrapper is one call; nothing is cached,
 * so a test sees exactly what the kernel answered.
 */
#include "vxuser.h"

namespace {

inline long sc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return vx_syscall(nr, a, b, c, d, e, f);
}

inline long p(const void *ptr) { return (long)(uintptr_t)ptr; }

constexpr long SIGSET_BYTES = sizeof(sigset_t);

} // namespace

extern "C" {

int errno;

void vx_exit(int status)
{
	sc(__NR_exit_group, status);
	sc(__NR_exit, status);
	for (;;)
		;
}

void vx_exit_thread(int status)
{
	sc(__NR_exit, status);
	for (;;)
		;
}

long vx_read(int fd, void *buf, size_t n) { return sc(__NR_read, fd, p(buf), (long)n); }
long vx_write(int fd, const void *buf, size_t n) { return sc(__NR_write, fd, p(buf), (long)n); }
long vx_open(const char *path, int flags, int mode) { return sc(__NR_open, p(path), flags, mode); }
long vx_close(int fd) { return sc(__NR_close, fd); }
long vx_lseek(int fd, off_t offset, int whence) { return sc(__NR_lseek, fd, offset, whence); }
long vx_llseek(int fd, int64_t offset, int64_t *result, int whence)
{
	return sc(__NR__llseek, fd, (long)(offset >> 32), (long)(uint32_t)offset, p(result), whence);
}
long vx_readv(int fd, const struct iovec *iov, int n) { return sc(__NR_readv, fd, p(iov), n); }
long vx_writev(int fd, const struct iovec *iov, int n) { return sc(__NR_writev, fd, p(iov), n); }
/* A 64-bit argument takes an even register pair: a3 is skipped. */
long vx_pread(int fd, void *buf, size_t n, int64_t offset)
{
	return sc(__NR_pread64, fd, p(buf), (long)n, 0, (long)(uint32_t)offset, (long)(offset >> 32));
}
long vx_pwrite(int fd, const void *buf, size_t n, int64_t offset)
{
	return sc(__NR_pwrite64, fd, p(buf), (long)n, 0, (long)(uint32_t)offset, (long)(offset >> 32));
}
long vx_dup(int fd) { return sc(__NR_dup, fd); }
long vx_dup2(int fd, int to) { return sc(__NR_dup2, fd, to); }
long vx_pipe2(int fds[2], int flags) { return sc(__NR_pipe2, p(fds), flags); }
long vx_unlink(const char *path) { return sc(__NR_unlink, p(path)); }
long vx_getdents64(int fd, void *buf, size_t n) { return sc(__NR_getdents64, fd, p(buf), (long)n); }
long vx_execve(const char *path, char *const argv[], char *const envp[])
{
	return sc(__NR_execve, p(path), p(argv), p(envp));
}

long vx_getpid(void) { return sc(__NR_getpid); }
long vx_getppid(void) { return sc(__NR_getppid); }
long vx_gettid(void) { return sc(__NR_gettid); }
long vx_setpgid(pid_t pid, pid_t pgid) { return sc(__NR_setpgid, pid, pgid); }
long vx_getpgid(pid_t pid) { return sc(__NR_getpgid, pid); }
long vx_fork(void) { return sc(__NR_fork); }
long vx_wait4(pid_t pid, int *status, int options, void *rusage)
{
	return sc(__NR_wait4, pid, p(status), options, p(rusage));
}
long vx_waitpid(pid_t pid, int *status, int options) { return vx_wait4(pid, status, options, nullptr); }
long vx_sched_yield(void) { return sc(__NR_sched_yield); }
long vx_reboot(unsigned magic1, unsigned magic2, unsigned cmd, void *arg)
{
	return sc(__NR_reboot, (long)magic1, (long)magic2, (long)cmd, p(arg));
}

void *vx_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
	if (offset & 4095)
		return (void *)(long)-EINVAL;
	return (void *)sc(__NR_mmap2, p(addr), (long)len, prot, flags, fd, offset >> 12);
}
long vx_munmap(void *addr, size_t len) { return sc(__NR_munmap, p(addr), (long)len); }
long vx_mprotect(void *addr, size_t len, int prot) { return sc(__NR_mprotect, p(addr), (long)len, prot); }
long vx_brk(unsigned long addr) { return sc(__NR_brk, (long)addr); }

long vx_kill(pid_t pid, int sig) { return sc(__NR_kill, pid, sig); }
long vx_tkill(pid_t tid, int sig) { return sc(__NR_tkill, tid, sig); }
long vx_tgkill(pid_t tgid, pid_t tid, int sig) { return sc(__NR_tgkill, tgid, tid, sig); }
long vx_sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
	return sc(__NR_rt_sigaction, sig, p(act), p(old), SIGSET_BYTES);
}
long vx_signal(int sig, sighandler_t handler, unsigned flags)
{
	struct sigaction sa = {};
	sa.sa_flags = flags;
	sa.sa_handler = handler;
	return vx_sigaction(sig, &sa, nullptr);
}
long vx_siginfo_handler(int sig, void (*fn)(int, siginfo_t *, void *), unsigned flags)
{
	struct sigaction sa = {};
	sa.sa_flags = flags | SA_SIGINFO;
	sa.sa_sigaction = fn;
	return vx_sigaction(sig, &sa, nullptr);
}
long vx_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	return sc(__NR_rt_sigprocmask, how, p(set), p(old), SIGSET_BYTES);
}
long vx_sigpending(sigset_t *set) { return sc(__NR_rt_sigpending, p(set), SIGSET_BYTES); }
long vx_sigsuspend(const sigset_t *mask) { return sc(__NR_rt_sigsuspend, p(mask), SIGSET_BYTES); }
long vx_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout)
{
	return sc(__NR_rt_sigtimedwait, p(set), p(info), p(timeout), SIGSET_BYTES);
}
long vx_sigqueue(pid_t pid, int sig, int value)
{
	siginfo_t info = {};
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = (int)vx_getpid();
	info.si_value.sival_int = value;
	return sc(__NR_rt_sigqueueinfo, pid, sig, p(&info));
}
long vx_sigaltstack(const stack_t *ss, stack_t *old) { return sc(__NR_sigaltstack, p(ss), p(old)); }
long vx_pause(void) { return sc(__NR_pause); }
long vx_alarm(unsigned seconds) { return sc(__NR_alarm, (long)seconds); }

long vx_clock_gettime(clockid_t clock, struct timespec *ts) { return sc(__NR_clock_gettime, clock, p(ts)); }
long vx_clock_getres(clockid_t clock, struct timespec *ts) { return sc(__NR_clock_getres, clock, p(ts)); }
long vx_clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
	return sc(__NR_clock_nanosleep, clock, flags, p(req), p(rem));
}
long vx_nanosleep(const struct timespec *req, struct timespec *rem) { return sc(__NR_nanosleep, p(req), p(rem)); }
long vx_gettimeofday(struct timeval *tv, void *tz) { return sc(__NR_gettimeofday, p(tv), p(tz)); }
long vx_setitimer(int which, const struct itimerval *value, struct itimerval *old)
{
	return sc(__NR_setitimer, which, p(value), p(old));
}
long vx_getitimer(int which, struct itimerval *value) { return sc(__NR_getitimer, which, p(value)); }
long vx_timer_create(clockid_t clock, struct sigevent *sev, timer_t *id)
{
	return sc(__NR_timer_create, clock, p(sev), p(id));
}
long vx_timer_settime(timer_t id, int flags, const struct itimerspec *value, struct itimerspec *old)
{
	return sc(__NR_timer_settime, id, flags, p(value), p(old));
}
long vx_timer_gettime(timer_t id, struct itimerspec *value) { return sc(__NR_timer_gettime, id, p(value)); }
long vx_timer_getoverrun(timer_t id) { return sc(__NR_timer_getoverrun, id); }
long vx_timer_delete(timer_t id) { return sc(__NR_timer_delete, id); }

void vx_sigemptyset(sigset_t *set) { *set = {}; }
void vx_sigfillset(sigset_t *set)
{
	for (auto &w : set->sig)
		w = ~0u;
}
void vx_sigaddset(sigset_t *set, int sig) { set->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }
void vx_sigdelset(sigset_t *set, int sig) { set->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32)); }
int vx_sigismember(const sigset_t *set, int sig) { return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
long vx_sigmask_one(int how, int sig)
{
	sigset_t s;
	vx_sigemptyset(&s);
	vx_sigaddset(&s, sig);
	return vx_sigprocmask(how, &s, nullptr);
}

int64_t vx_ts_ns(const struct timespec *ts) { return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec; }
struct timespec vx_ns_ts(int64_t ns)
{
	struct timespec ts;
	ts.tv_sec = (long)(ns / 1000000000);
	ts.tv_nsec = (long)(ns % 1000000000);
	return ts;
}
int64_t vx_now_ns(void)
{
	struct timespec ts = {};
	vx_clock_gettime(CLOCK_MONOTONIC, &ts);
	return vx_ts_ns(&ts);
}
void vx_spin_ns(clockid_t clock, int64_t ns)
{
	struct timespec ts = {};
	if (vx_clock_gettime(clock, &ts) < 0)
		return;
	int64_t end = vx_ts_ns(&ts) + ns;
	do {
		vx_clock_gettime(clock, &ts);
	} while (vx_ts_ns(&ts) < end);
}

size_t vx_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

int vx_strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return (unsigned char)*a - (unsigned char)*b;
}

int vx_strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		if (*a != *b || !*a)
			return (unsigned char)*a - (unsigned char)*b;
	}
	return 0;
}

char *vx_strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (; *s; s++)
		if (*s == (char)c)
			last = s;
	return (char *)last;
}

void *memset(void *d, int c, size_t n)
{
	unsigned char *q = (unsigned char *)d;
	while (n--)
		*q++ = (unsigned char)c;
	return d;
}

void *memcpy(void *d, const void *s, size_t n)
{
	unsigned char *q = (unsigned char *)d;
	const unsigned char *r = (const unsigned char *)s;
	while (n--)
		*q++ = *r++;
	return d;
}

void *memmove(void *d, const void *s, size_t n)
{
	unsigned char *q = (unsigned char *)d;
	const unsigned char *r = (const unsigned char *)s;
	if (q < r || q >= r + n)
		return memcpy(d, s, n);
	while (n--)
		q[n] = r[n];
	return d;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

/* The compiler's 64-bit division helpers: shift and subtract. */
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem)
{
	uint64_t q = 0, r = 0;
	if (d == 0)
		__builtin_trap();
	for (int i = 63; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= (uint64_t)1 << i;
		}
	}
	if (rem)
		*rem = r;
	return q;
}
uint64_t __udivdi3(uint64_t n, uint64_t d) { return __udivmoddi4(n, d, nullptr); }
uint64_t __umoddi3(uint64_t n, uint64_t d)
{
	uint64_t r;
	__udivmoddi4(n, d, &r);
	return r;
}
int64_t __divdi3(int64_t n, int64_t d)
{
	uint64_t q = __udivmoddi4(n < 0 ? -(uint64_t)n : (uint64_t)n, d < 0 ? -(uint64_t)d : (uint64_t)d, nullptr);
	return (n < 0) != (d < 0) ? -(int64_t)q : (int64_t)q;
}
int64_t __moddi3(int64_t n, int64_t d)
{
	uint64_t r;
	__udivmoddi4(n < 0 ? -(uint64_t)n : (uint64_t)n, d < 0 ? -(uint64_t)d : (uint64_t)d, &r);
	return n < 0 ? -(int64_t)r : (int64_t)r;
}

int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	size_t len = 0;
	auto put = [&](char c) {
		if (len + 1 < size)
			buf[len] = c;
		len++;
	};
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(*fmt);
			continue;
		}
		fmt++;
		bool left = false, zero = false;
		for (;; fmt++) {
			if (*fmt == '-')
				left = true;
			else if (*fmt == '0')
				zero = true;
			else
				break;
		}
		int width = 0;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		int longs = 0;
		while (*fmt == 'l')
			longs++, fmt++;
		char tmp[24];
		int n = 0;
		const char *str = tmp;
		switch (*fmt) {
		case 's':
			str = va_arg(ap, const char *);
			if (!str)
				str = "(null)";
			n = (int)vx_strlen(str);
			break;
		case 'c':
			tmp[0] = (char)va_arg(ap, int);
			n = 1;
			break;
		case 'd':
		case 'i':
		case 'u':
		case 'x':
		case 'X':
		case 'p': {
			uint64_t v;
			bool neg = false;
			if (*fmt == 'p') {
				v = (uintptr_t)va_arg(ap, void *);
				zero = true;
				width = 8;
			} else if (*fmt == 'd' || *fmt == 'i') {
				int64_t sv = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
				neg = sv < 0;
				v = neg ? -(uint64_t)sv : (uint64_t)sv;
			} else {
				v = longs >= 2 ? va_arg(ap, unsigned long long)
						: longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
			}
			unsigned base = (*fmt == 'x' || *fmt == 'X' || *fmt == 'p') ? 16 : 10;
			const char *digits = *fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
			char rev[22];
			int k = 0;
			do {
				rev[k++] = digits[v % base];
				v /= base;
			} while (v);
			if (neg)
				tmp[n++] = '-';
			int pad = zero && !left ? width - k - n : 0;
			while (pad-- > 0)
				tmp[n++] = '0';
			while (k)
				tmp[n++] = rev[--k];
			break;
		}
		case '%':
			tmp[0] = '%';
			n = 1;
			break;
		default:
			tmp[0] = '%';
			tmp[1] = *fmt;
			n = 2;
			if (!*fmt)
				fmt--;
		}
		int fill = width > n ? width - n : 0;
		if (!left)
			while (fill-- > 0)
				put(' ');
		for (int i = 0; i < n; i++)
			put(str[i]);
		if (left)
			while (fill-- > 0)
				put(' ');
	}
	if (size)
		buf[len < size ? len : size - 1] = 0;
	return (int)len;
}

int vx_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vx_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

static int vdprintf(int fd, const char *fmt, va_list ap)
{
	char buf[512];
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	vx_write(fd, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
	return n;
}

int vx_dprintf(int fd, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(fd, fmt, ap);
	va_end(ap);
	return n;
}

int vx_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vdprintf(1, fmt, ap);
	va_end(ap);
	return n;
}

} // extern "C"
