// Running out of memory as user space meets it: a process that touches
// anonymous memory without bound is killed, and the processes beside it
// go on; the reclaim and killer settings of /proc/sys/vm read and refuse
// values out of range.
#include "utest.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t CHUNK = 1 << 20;
/* Far more than the box has: no reserve is taken, so only touching it uses memory. */
constexpr size_t HOG_SIZE = 512u << 20;

bool is_err(void *p) { return (unsigned long)p >= (unsigned long)-4095; }

/* Touches memory until it is killed; exits 3 if it cannot map it, 4 if it touched it all. */
[[noreturn]] void hog()
{
	void *p = vx_mmap(nullptr, HOG_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
			  0);
	if (is_err(p))
		vx_exit(3);
	for (size_t off = 0; off < HOG_SIZE; off += PAGE)
		static_cast<volatile char *>(p)[off] = 1;
	vx_exit(4);
}

long sys_mount(const char *dev, const char *dir, const char *type)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, 0, 0, 0);
}
long sys_mkdir(const char *dir) { return vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0); }
long sys_umount(const char *dir) { return vx_syscall(__NR_umount, (long)dir, 0, 0, 0, 0, 0); }

/* Reads a whole setting into buf (terminated); its length or -errno. */
long read_setting(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_read((int)fd, buf, size - 1);
	vx_close((int)fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

long write_setting(const char *path, const char *text)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	size_t len = 0;
	while (text[len])
		len++;
	long n = vx_write((int)fd, text, len);
	vx_close((int)fd);
	return n;
}

bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

} // namespace

UTEST(unbounded_allocation_is_killed_and_neighbours_survive)
{
	int gate[2];
	UT_EXPECT(vx_pipe2(gate, 0) == 0);
	/* A small neighbour that waits for the word to exit, and must still be there. */
	long neighbour = vx_fork();
	if (neighbour == 0) {
		char c;
		vx_close(gate[1]);
		vx_exit(vx_read(gate[0], &c, 1) == 1 ? 0 : 4);
	}
	UT_EXPECT(neighbour > 0);
	vx_close(gate[0]);

	long pid = vx_fork();
	if (pid == 0)
		hog();
	UT_EXPECT(pid > 0);
	int status = 0;
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EXPECT(WIFSIGNALED(status));
	UT_EQ(WTERMSIG(status), SIGKILL);
	if (!WIFSIGNALED(status))
		UT_EQ(WEXITSTATUS(status), 0);

	int nstatus = 0;
	UT_EQ(vx_waitpid((pid_t)neighbour, &nstatus, WNOHANG), 0L);
	UT_EQ(vx_write(gate[1], "x", 1), 1L);
	UT_EQ(vx_waitpid((pid_t)neighbour, &nstatus, 0), neighbour);
	UT_EXPECT(WIFEXITED(nstatus) && WEXITSTATUS(nstatus) == 0);
	vx_close(gate[1]);

	/* The system goes on: memory is there again for this process. */
	void *p = vx_mmap(nullptr, 4 * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UT_EXPECT(!is_err(p));
	if (!is_err(p)) {
		for (size_t off = 0; off < 4 * CHUNK; off += PAGE)
			static_cast<volatile char *>(p)[off] = 2;
		UT_EQ(vx_munmap(p, 4 * CHUNK), 0L);
	}
}

UTEST(vm_settings_defaults_and_ranges)
{
	(void)sys_mkdir("/oomproc");
	UT_EQ(sys_mount("proc", "/oomproc", "proc"), 0L);
	static const struct {
		const char *path;
		const char *initial;
		const char *bad;	/* refused, or nullptr */
	} rows[] = {
		{ "/oomproc/sys/vm/swappiness", "60\n", "101" },
		{ "/oomproc/sys/vm/panic_on_oom", "0\n", "3" },
		{ "/oomproc/sys/vm/oom_kill_allocating_task", "0\n", nullptr },
		{ "/oomproc/sys/vm/oom_dump_tasks", "1\n", nullptr },
	};
	for (const auto &r : rows) {
		char buf[32];
		UT_EXPECT(read_setting(r.path, buf, sizeof(buf)) > 0);
		UT_EXPECT(same(buf, r.initial));
		if (r.bad) {
			UT_EQ(write_setting(r.path, r.bad), -22L);
			UT_EXPECT(read_setting(r.path, buf, sizeof(buf)) > 0 && same(buf, r.initial));
		}
	}
	UT_EQ(write_setting("/oomproc/sys/vm/swappiness", "10"), 2L);
	char buf[32];
	UT_EXPECT(read_setting("/oomproc/sys/vm/swappiness", buf, sizeof(buf)) > 0 && same(buf, "10\n"));
	UT_EQ(write_setting("/oomproc/sys/vm/swappiness", "60"), 2L);
	UT_EQ(sys_umount("/oomproc"), 0L);
}

int main(int argc, char **argv, char **)
{
	return utest_run("oom", argc, argv);
}
