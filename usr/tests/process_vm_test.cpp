// Copies between this process and another one's memory: the vectors on
// both sides, copy-on-write of the target's private pages, a hole in the
// target's range, and the refusals.
#include "utest.h"

namespace {

constexpr size_t PAGE = 4096;

bool is_err(void *p) { return (unsigned long)p >= (unsigned long)-4095; }

void *anon(size_t len, int prot = PROT_READ | PROT_WRITE)
{
	return vx_mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

struct iov {
	void *base;
	size_t len;
};

long vm_readv(pid_t pid, const iov *local, unsigned long nl, const iov *remote, unsigned long nr,
	      unsigned long flags = 0)
{
	return vx_syscall(__NR_process_vm_readv, pid, (long)local, (long)nl, (long)remote, (long)nr, (long)flags);
}

long vm_writev(pid_t pid, const iov *local, unsigned long nl, const iov *remote, unsigned long nr,
	       unsigned long flags = 0)
{
	return vx_syscall(__NR_process_vm_writev, pid, (long)local, (long)nl, (long)remote, (long)nr,
			  (long)flags);
}

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts((int64_t)ms * 1000000);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

/* A child that sleeps with a copy of this process's memory until it is killed. */
pid_t spawn_sleeper()
{
	long pid = vx_fork();
	if (pid == 0) {
		for (;;)
			sleep_ms(1000);
	}
	return (pid_t)pid;
}

void reap(pid_t pid)
{
	int status;
	vx_kill(pid, SIGKILL);
	while (vx_wait4(pid, &status, 0, nullptr) == -EINTR)
		;
}

unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + 3); }

} // namespace

/* Two local pieces against two remote ranges that cross page edges; the bytes land in order. */
UTEST(readv_gathers_remote_ranges_into_local_pieces)
{
	auto *p = (unsigned char *)anon(4 * PAGE);
	UT_EXPECT(!is_err(p));
	if (is_err(p))
		return;
	for (size_t i = 0; i < 4 * PAGE; i++)
		p[i] = pattern(i);
	pid_t child = spawn_sleeper();
	UT_EXPECT(child > 0);
	/* The parent's copy changes after the fork; the child keeps the pattern. */
	for (size_t i = 0; i < 4 * PAGE; i++)
		p[i] = 0;

	static unsigned char a[3000], b[6000];
	iov local[] = {{a, sizeof(a)}, {b, sizeof(b)}};
	iov remote[] = {{p + PAGE - 100, 5000}, {p + 3 * PAGE + 10, 4000}};
	UT_EQ(vm_readv(child, local, 2, remote, 2), 9000);
	bool same = true;
	for (size_t i = 0; i < 9000; i++) {
		unsigned char got = i < sizeof(a) ? a[i] : b[i - sizeof(a)];
		size_t at = i < 5000 ? PAGE - 100 + i : 3 * PAGE + 10 + (i - 5000);
		same &= got == pattern(at);
	}
	UT_EXPECT(same);
	reap(child);
	vx_munmap(p, 4 * PAGE);
}

/* A write goes to the target's own private copy, not to the page it shares with us copy-on-write. */
UTEST(writev_reaches_the_target_only)
{
	auto *p = (unsigned char *)anon(2 * PAGE);
	UT_EXPECT(!is_err(p));
	if (is_err(p))
		return;
	for (size_t i = 0; i < 2 * PAGE; i++)
		p[i] = pattern(i);
	pid_t child = spawn_sleeper();
	UT_EXPECT(child > 0);

	static unsigned char msg[64], back[64];
	for (size_t i = 0; i < sizeof(msg); i++)
		msg[i] = (unsigned char)(0xa0 + i);
	iov local = {msg, sizeof(msg)};
	iov remote = {p + PAGE - 32, sizeof(msg)};
	UT_EQ(vm_writev(child, &local, 1, &remote, 1), (long)sizeof(msg));
	iov into = {back, sizeof(back)};
	UT_EQ(vm_readv(child, &into, 1, &remote, 1), (long)sizeof(back));
	UT_EQ(memcmp(back, msg, sizeof(msg)), 0);
	bool ours = true;
	for (size_t i = PAGE - 32; i < PAGE + 32; i++)
		ours &= p[i] == pattern(i);
	UT_EXPECT(ours);

	/* A read-only page of the target is not written: there is no forced write here. */
	UT_EQ(vx_mprotect(p, PAGE, PROT_READ), 0);
	pid_t ro = spawn_sleeper();
	iov first = {p, sizeof(msg)};
	UT_EQ(vm_writev(ro, &local, 1, &first, 1), -EFAULT);
	reap(ro);
	reap(child);
	vx_munmap(p, 2 * PAGE);
}

/* A range running into a hole gives the bytes before it; a range that starts in one gives -EFAULT. */
UTEST(a_hole_ends_the_copy_with_what_came_before)
{
	auto *p = (unsigned char *)anon(3 * PAGE);
	UT_EXPECT(!is_err(p));
	if (is_err(p))
		return;
	for (size_t i = 0; i < 3 * PAGE; i++)
		p[i] = pattern(i);
	UT_EQ(vx_munmap(p + 2 * PAGE, PAGE), 0);
	pid_t child = spawn_sleeper();

	static unsigned char buf[3 * PAGE];
	iov local = {buf, sizeof(buf)};
	iov remote = {p + 100, 3 * PAGE - 100};
	UT_EQ(vm_readv(child, &local, 1, &remote, 1), (long)(2 * PAGE - 100));
	UT_EQ(buf[0], pattern(100));
	UT_EQ(buf[2 * PAGE - 101], pattern(2 * PAGE - 1));
	iov hole = {p + 2 * PAGE, 10};
	UT_EQ(vm_readv(child, &local, 1, &hole, 1), -EFAULT);
	/* Two remote ranges, the second in the hole: the first one's bytes count. */
	iov both[] = {{p, 16}, {p + 2 * PAGE, 16}};
	UT_EQ(vm_readv(child, &local, 1, both, 2), 16);
	reap(child);
	vx_munmap(p, 2 * PAGE);
}

namespace {

/* In a child that gave up root: reading its parent is refused. */
int read_parent_unprivileged(void *arg)
{
	if (vx_syscall(__NR_setresuid, 1000, 1000, 1000, 0, 0, 0))
		return 99;
	static char c;
	iov local = {&c, 1};
	iov remote = {arg, 1};
	long r = vm_readv((pid_t)vx_getppid(), &local, 1, &remote, 1);
	return r < 0 ? (int)-r : 98;
}

} // namespace

UTEST(bad_requests_are_refused)
{
	static char word[8] = "remote";
	static char out[8];
	iov local = {out, sizeof(out)};
	iov remote = {word, sizeof(word)};
	const pid_t self = (pid_t)vx_getpid();
	/* Our own space needs no permission. */
	UT_EQ(vm_readv(self, &local, 1, &remote, 1), (long)sizeof(word));
	UT_EQ(memcmp(out, word, sizeof(word)), 0);

	iov empty = {out, 0};
	iov far = {(void *)0x7ffff000, 0x2000};
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"flags", vm_readv(self, &local, 1, &remote, 1, 1), -EINVAL},
		{"no such process", vm_readv(0x7ffffff0, &local, 1, &remote, 1), -ESRCH},
		{"empty local side", vm_readv(0x7ffffff0, &empty, 1, &remote, 1), 0},
		{"bad local vector", vm_readv(self, (const iov *)8, 1, &remote, 1), -EFAULT},
		{"bad remote vector", vm_readv(self, &local, 1, (const iov *)8, 1), -EFAULT},
		{"too many remote entries", vm_readv(self, &local, 1, &remote, 1025), -EINVAL},
		{"remote range past the user limit", vm_readv(self, &local, 1, &far, 1), -EFAULT},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);

	int status = ut_in_child(read_parent_unprivileged, word, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, EPERM);
}

int main(int argc, char **argv, char **)
{
	return utest_run("process_vm", argc, argv);
}
