// The system benchmarks of the benchmark image, run as its first user
// program after the kernel's own: each figure is guest instructions per
// operation under QEMU's instruction counting, read from the processor's
// cycle counter (rdhwr) and scaled by a loop of known length.  The figures
// go to the console as "bench: <name>: <value> insns", then the run ends
// with "bench: done" and a power-off.
#include "vxuser.h"

namespace {

constexpr size_t PAGE = 4096, KIB = 1024;
constexpr const char *self_path = "/init";

uint32_t count()
{
	uint32_t v;
	__asm__ __volatile__(".set push\n.set mips32r2\nrdhwr %0, $2\n.set pop" : "=r"(v));
	return v;
}

uint64_t calib_ticks;
constexpr uint32_t calib_loops = 1u << 18;

/* Ticks of a loop of exactly 2 * calib_loops instructions. */
void calibrate()
{
	uint32_t n = calib_loops;
	uint32_t start = count();
	__asm__ __volatile__(".set push\n.set noreorder\n1:\tbnez %0, 1b\n\t addiu %0, %0, -1\n.set pop" : "+r"(n));
	calib_ticks = count() - start;
}

uint64_t insns(uint64_t ticks)
{
	return calib_ticks ? ticks * 2 * calib_loops / calib_ticks : 0;
}

void report(const char *name, uint64_t ticks, uint64_t ops)
{
	vx_printf("bench: %s: %llu insns\n", name, (unsigned long long)(insns(ticks) / (ops ? ops : 1)));
}

long sys(long nr, long a0 = 0, long a1 = 0, long a2 = 0)
{
	return vx_syscall(nr, a0, a1, a2, 0, 0, 0);
}

void wait_child(long pid)
{
	int status;
	while (vx_waitpid((pid_t)pid, &status, 0) == -EINTR)
		;
}

void null_syscall()
{
	constexpr int n = 2000;
	uint32_t t = count();
	for (int i = 0; i < n; i++)
		(void)vx_getppid();
	report("null_syscall", count() - t, n);
}

void null_syscall_getpid()
{
	constexpr int n = 2000;
	uint32_t t = count();
	for (int i = 0; i < n; i++)
		(void)vx_getpid();
	report("null_syscall_getpid", count() - t, n);
}

/*
 * From the execve call in the child to the first thing the new program
 * does in main (the start-up code before it is a few instructions): the
 * child stores the counter in a shared page before the call, the new
 * program sends its own reading through a pipe.
 */
void execve_to_first_instruction()
{
	constexpr int n = 10;
	auto *t0 = (volatile uint32_t *)vx_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
						0);
	int fds[2];
	if ((unsigned long)t0 >= (unsigned long)-4095 || vx_pipe2(fds, 0) < 0)
		return;
	char fd_arg[12];
	vx_snprintf(fd_arg, sizeof(fd_arg), "%d", fds[1]);
	char *const argv[] = {(char *)self_path, (char *)"exectime", fd_arg, nullptr};
	char *const envp[] = {nullptr};
	uint64_t total = 0;
	for (int i = 0; i < n; i++) {
		long pid = vx_fork();
		if (pid == 0) {
			*t0 = count();
			vx_execve(self_path, argv, envp);
			vx_exit(127);
		}
		uint32_t t1 = 0;
		if (vx_read(fds[0], &t1, sizeof(t1)) == sizeof(t1))
			total += t1 - *t0;
		wait_child(pid);
	}
	report("execve_to_first_instruction", total, n);
	vx_close(fds[0]);
	vx_close(fds[1]);
	vx_munmap((void *)t0, PAGE);
}

void fork_exit_wait()
{
	constexpr int n = 20;
	uint32_t t = count();
	for (int i = 0; i < n; i++) {
		long pid = vx_fork();
		if (pid == 0)
			vx_exit(0);
		wait_child(pid);
	}
	report("fork_exit_wait", count() - t, n);
}

void fork_execve_wait()
{
	constexpr int n = 10;
	char *const argv[] = {(char *)self_path, (char *)"exit", nullptr};
	char *const envp[] = {nullptr};
	uint32_t t = count();
	for (int i = 0; i < n; i++) {
		long pid = vx_fork();
		if (pid == 0) {
			vx_execve(self_path, argv, envp);
			vx_exit(127);
		}
		wait_child(pid);
	}
	report("fork_execve_exit_wait", count() - t, n);
}

void page_faults()
{
	constexpr size_t pages = 64;
	auto *p = (volatile char *)vx_mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
					   -1, 0);
	if ((unsigned long)p >= (unsigned long)-4095)
		return;
	uint32_t t = count();
	for (size_t i = 0; i < pages; i++)
		p[i * PAGE] = 1;
	report("anonymous_page_fault", count() - t, pages);
	/* Beside it: clearing a page in user space. */
	t = count();
	for (size_t i = 0; i < pages; i++)
		memset((void *)(p + i * PAGE), 0, PAGE);
	report("page_clear_in_user_space", count() - t, pages);
	vx_munmap((void *)p, pages * PAGE);
}

void pipe_round_trip()
{
	int a[2], b[2];
	if (vx_pipe2(a, 0) < 0 || vx_pipe2(b, 0) < 0)
		return;
	constexpr int n = 200;
	long pid = vx_fork();
	char c = 0;
	if (pid == 0) {
		for (int i = 0; i < n; i++) {
			vx_read(a[0], &c, 1);
			vx_write(b[1], &c, 1);
		}
		vx_exit(0);
	}
	uint32_t t = count();
	for (int i = 0; i < n; i++) {
		vx_write(a[1], &c, 1);
		vx_read(b[0], &c, 1);
	}
	uint32_t ticks = count() - t;
	wait_child(pid);
	report("pipe_round_trip", ticks, n);
	/* One CPU: each round trip is two switches between the processes. */
	report("context_switch_through_pipe", ticks, 2 * n);
	const int fds[] = {a[0], a[1], b[0], b[1]};
	for (int fd : fds)
		vx_close(fd);
}

char buf[64 * KIB], dst[64 * KIB];

void pipe_throughput()
{
	int p[2];
	if (vx_pipe2(p, 0) < 0)
		return;
	constexpr size_t total = 1024 * KIB, chunk = 16 * KIB;
	long pid = vx_fork();
	if (pid == 0) {
		vx_close(p[1]);
		size_t got = 0;
		while (got < total) {
			long r = vx_read(p[0], dst, chunk);
			if (r <= 0)
				break;
			got += (size_t)r;
		}
		vx_exit(0);
	}
	vx_close(p[0]);
	uint32_t t = count();
	for (size_t sent = 0; sent < total; sent += chunk)
		vx_write(p[1], buf, chunk);
	vx_close(p[1]);
	wait_child(pid);
	report("pipe_throughput_per_kib", count() - t, total / KIB);
	t = count();
	for (size_t done = 0; done < total; done += sizeof(buf))
		memcpy(dst, buf, sizeof(buf));
	report("memcpy_per_kib", count() - t, total / KIB);
}

void cached_file_read()
{
	long fd = vx_open("/tmp/bench-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return;
	vx_write((int)fd, buf, sizeof(buf));
	constexpr int rounds = 16;
	(void)vx_pread((int)fd, dst, sizeof(dst), 0);
	uint32_t t = count();
	for (int i = 0; i < rounds; i++)
		(void)vx_pread((int)fd, dst, sizeof(dst), 0);
	report("cached_file_read_per_kib", count() - t, rounds * sizeof(buf) / KIB);
	vx_close((int)fd);
	vx_unlink("/tmp/bench-file");
}

void open_close_path()
{
	sys(__NR_mkdir, (long)"/tmp/b1", 0755);
	sys(__NR_mkdir, (long)"/tmp/b1/b2", 0755);
	long fd = vx_open("/tmp/b1/b2/f", O_RDWR | O_CREAT, 0600);
	if (fd < 0)
		return;
	vx_close((int)fd);
	constexpr int n = 500;
	uint32_t t = count();
	for (int i = 0; i < n; i++)
		vx_close((int)vx_open("/tmp/b1/b2/f", O_RDONLY, 0));
	report("open_close_three_component_path", count() - t, n);
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc > 2 && !vx_strcmp(argv[1], "exectime")) {
		uint32_t t1 = count();	/* first: the exec benchmark's end mark */
		int fd = 0;
		for (const char *p = argv[2]; *p; p++)
			fd = fd * 10 + (*p - '0');
		vx_write(fd, &t1, sizeof(t1));
		return 0;
	}
	if (argc > 1)
		return 0;	/* the exec benchmark's child */
	sys(__NR_mkdir, (long)"/tmp", 01777);
	(void)vx_syscall(__NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0, 0);
	calibrate();
	null_syscall();
	null_syscall_getpid();
	fork_exit_wait();
	fork_execve_wait();
	execve_to_first_instruction();
	page_faults();
	pipe_round_trip();
	pipe_throughput();
	cached_file_read();
	open_close_path();
	vx_printf("bench: done\n");
	vx_reboot(RB_MAGIC1, RB_MAGIC2, RB_POWER_OFF, nullptr);
	return 0;
}
