// The views of program and kernel images under /proc: the exe link of a
// process and how it follows exec, fork and exit; the files a non-dumpable
// set-user-ID program closes to its own user; personality and syscall
// under the attach check; /proc/kcore as an ELF core file; and /proc/kmsg
// as the destructive log reader.
#include "utest.h"
#include <uapi/stat_o32.h>

namespace {

constexpr int USER_ID = 1000;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;

const char *self_path;	/* argv[0]: where the test image keeps this program */

long stat(const char *path, o32_stat64 *st) { return vx_syscall(__NR_stat64, (long)path, (long)st, 0, 0, 0, 0); }
long fstat(int fd, o32_stat64 *st) { return vx_syscall(__NR_fstat64, fd, (long)st, 0, 0, 0, 0); }

/* The link's text, NUL-terminated: its length or -errno. */
long readlink(const char *path, char *buf, size_t size)
{
	long n = vx_syscall(__NR_readlink, (long)path, (long)buf, (long)size - 1, 0, 0, 0);
	buf[n < 0 ? 0 : n] = 0;
	return n;
}

/* One read of a file from its start: the read's result (text NUL-terminated), or the open's error. */
long read_once(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_read((int)fd, buf, size - 1);
	buf[n < 0 ? 0 : n] = 0;
	vx_close((int)fd);
	return n;
}

/* Drops one capability from the effective, permitted and inheritable sets. */
long drop_cap(int cap)
{
	struct {
		unsigned version;
		int pid;
	} h = {0x20080522, 0};
	struct {
		unsigned eff, prm, inh;
	} d[2] = {};
	long r = vx_syscall(__NR_capget, (long)&h, (long)d, 0, 0, 0, 0);
	if (r)
		return r;
	unsigned bit = 1u << (cap & 31);
	d[cap / 32].eff &= ~bit;
	d[cap / 32].prm &= ~bit;
	d[cap / 32].inh &= ~bit;
	return vx_syscall(__NR_capset, (long)&h, (long)d, 0, 0, 0, 0);
}

/*
 * A held program: runs path (this program) as "hold", optionally as
 * uid first; it tells it is there by one byte on its standard output and
 * then blocks reading its standard input until that is closed.
 */
struct held {
	long pid = -1;
	int to = -1;	/* its standard input: closing it lets it go */
};

held hold(const char *path, int uid)
{
	held h;
	int in[2], out[2];
	if (vx_pipe2(in, 0) || vx_pipe2(out, 0))
		return h;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(in[0], 0);
		vx_dup2(out[1], 1);
		vx_close(in[1]);
		vx_close(out[0]);
		if (uid >= 0 && (vx_syscall(__NR_setgid, uid, 0, 0, 0, 0, 0) ||
				 vx_syscall(__NR_setuid, uid, 0, 0, 0, 0, 0)))
			vx_exit(2);
		char *argv[] = {(char *)path, (char *)"hold", nullptr};
		char *envp[] = {nullptr};
		vx_execve(path, argv, envp);
		vx_exit(3);
	}
	vx_close(in[0]);
	vx_close(out[1]);
	char c;
	if (pid > 0 && vx_read(out[0], &c, 1) == 1) {
		h.pid = pid;
		h.to = in[1];
	} else {
		vx_close(in[1]);
		if (pid > 0)
			vx_wait4((pid_t)pid, nullptr, 0, nullptr);
	}
	vx_close(out[0]);
	return h;
}

/* Lets a held program end and reaps it. */
void release(held &h)
{
	if (h.to >= 0)
		vx_close(h.to);
	if (h.pid > 0)
		vx_wait4((pid_t)h.pid, nullptr, 0, nullptr);
	h = held();
}

/* Runs fn in a child as uid (and its group), optionally without one capability; fn's result. */
long as_user(int uid, int drop, long (*fn)(void *), void *arg)
{
	int fds[2];
	if (vx_pipe2(fds, 0))
		return -EIO;
	long child = vx_fork();
	if (child == 0) {
		long r = -1000;
		if (drop >= 0 && drop_cap(drop))
			vx_exit(2);
		if (uid >= 0 && (vx_syscall(__NR_setgid, uid, 0, 0, 0, 0, 0) ||
				 vx_syscall(__NR_setuid, uid, 0, 0, 0, 0, 0)))
			vx_exit(2);
		r = fn(arg);
		vx_write(fds[1], &r, sizeof(r));
		vx_exit(0);
	}
	vx_close(fds[1]);
	long r = -1001;
	if (vx_read(fds[0], &r, sizeof(r)) != (long)sizeof(r))
		r = -1002;
	vx_close(fds[0]);
	vx_wait4((pid_t)child, nullptr, 0, nullptr);
	return r;
}

/* The state letter of /proc/PID/stat, or 0. */
char state_of(long pid)
{
	char path[48], buf[512];
	vx_snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	if (read_once(path, buf, sizeof(buf)) <= 0)
		return 0;
	const char *close = nullptr;
	for (const char *q = buf; *q; q++)
		if (*q == ')')
			close = q;
	return close && close[1] == ' ' ? close[2] : 0;
}

volatile int thread_go;
volatile int thread_tid;
volatile uint32_t thread_ctid;
alignas(16) char thread_stack[16384];

int thread_main(void *)
{
	thread_tid = (int)vx_gettid();
	while (!thread_go)
		vx_sched_yield();
	vx_exit_thread(0);
}

} // namespace

UTEST(exe_link_follows_exec_fork_threads_and_exit)
{
	UT_EXPECT(ut_proc_ready());
	char buf[256], path[64];
	UT_EQ(readlink("/proc/self/exe", buf, sizeof(buf)), (long)vx_strlen(self_path));
	UT_EQ(vx_strcmp(buf, self_path), 0);

	/* A thread shares the space and so the file. */
	thread_go = 0;
	thread_ctid = 1;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(thread_main, thread_stack + sizeof(thread_stack), flags, nullptr, nullptr, 0,
			    (int *)&thread_ctid);
	UT_EXPECT(tid > 0);
	while (tid > 0 && !thread_tid)
		vx_sched_yield();
	vx_snprintf(path, sizeof(path), "/proc/self/task/%ld/exe", tid);
	UT_EXPECT(readlink(path, buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, self_path), 0);
	thread_go = 1;
	for (int i = 0; i < 100000 && thread_ctid; i++)
		vx_sched_yield();

	/* A fork child keeps it. */
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	long child = vx_fork();
	if (child == 0) {
		char b[256];
		long n = readlink("/proc/self/exe", b, sizeof(b));
		vx_write(fds[1], b, n > 0 ? (size_t)n + 1 : 1);
		vx_exit(0);
	}
	vx_close(fds[1]);
	buf[0] = 0;
	UT_EXPECT(vx_read(fds[0], buf, sizeof(buf)) > 0);
	vx_close(fds[0]);
	vx_wait4((pid_t)child, nullptr, 0, nullptr);
	UT_EQ(vx_strcmp(buf, self_path), 0);

	/* Exec names the new program; its file stays held when unlinked, and goes with the space at exit. */
	constexpr const char *copy = "/tmp/procimage-copy";
	UT_EQ(ut_copy_file(self_path, copy, 0755, 0, 0), 0);
	held h = hold(copy, -1);
	UT_EXPECT(h.pid > 0);
	vx_snprintf(path, sizeof(path), "/proc/%ld/exe", h.pid);
	UT_EXPECT(readlink(path, buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, copy), 0);
	UT_EQ(vx_unlink(copy), 0);
	UT_EXPECT(readlink(path, buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, "/tmp/procimage-copy (deleted)"), 0);
	long pid = h.pid;
	vx_close(h.to);
	for (int i = 0; i < 100000 && state_of(pid) != 'Z'; i++)
		vx_sched_yield();
	UT_EQ(state_of(pid), 'Z');
	UT_EQ(readlink(path, buf, sizeof(buf)), -ENOENT);
	vx_wait4((pid_t)pid, nullptr, 0, nullptr);

	/* A kernel thread has no space to name a file. */
	UT_EXPECT(read_once("/proc/2/stat", buf, sizeof(buf)) > 0);
	UT_EXPECT(ut_contains(buf, "(kthreadd)"));
	UT_EQ(readlink("/proc/2/exe", buf, sizeof(buf)), -ENOENT);
}

namespace {

long target_pid;

long read_personality(void *)
{
	char path[48], buf[64];
	vx_snprintf(path, sizeof(path), "/proc/%ld/personality", target_pid);
	long n = read_once(path, buf, sizeof(buf));
	return n < 0 ? n : vx_strcmp(buf, "00000000\n") == 0 ? 0 : -1;
}

long read_syscall(void *)
{
	char path[48], buf[160], want[24];
	vx_snprintf(path, sizeof(path), "/proc/%ld/syscall", target_pid);
	long n = read_once(path, buf, sizeof(buf));
	/* Blocked reading its standard input. */
	vx_snprintf(want, sizeof(want), "%d 0x0 ", __NR_read);
	return n < 0 ? n : vx_strncmp(buf, want, vx_strlen(want)) == 0 ? 0 : -1;
}

long read_exe(void *)
{
	char path[48], buf[128];
	vx_snprintf(path, sizeof(path), "/proc/%ld/exe", target_pid);
	long n = readlink(path, buf, sizeof(buf));
	return n < 0 ? n : 0;
}

long open_environ(void *)
{
	char path[48], buf[64];
	vx_snprintf(path, sizeof(path), "/proc/%ld/environ", target_pid);
	long n = read_once(path, buf, sizeof(buf));
	return n < 0 ? n : 0;
}

long owner_of_status(void *)
{
	char path[48];
	vx_snprintf(path, sizeof(path), "/proc/%ld/status", target_pid);
	o32_stat64 st;
	long r = stat(path, &st);
	return r < 0 ? r : (long)st.st_uid;
}

} // namespace

UTEST(non_dumpable_set_user_id_program_closes_its_process_files)
{
	UT_EXPECT(ut_proc_ready());
	constexpr const char *suid = "/tmp/procimage-suid";
	UT_EQ(ut_copy_file(self_path, suid, 04755, 0, 0), 0);
	struct {
		const char *row;
		const char *program;
		int reader;		/* uid of the reader, -1 root */
		int drop;		/* capability the reader lacks, -1 none */
		long owner, personality, syscall, exe, environ;
	} rows[] = {
		/* The user's own plain program: everything open to the user. */
		{"plain program, its user", nullptr, USER_ID, -1, USER_ID, 0, 0, 0, 0},
		/* Set-user-ID root run by the user: not dumpable, so the files are root's and the checks refuse. */
		{"set-user-ID program, its user", suid, USER_ID, -1, 0, -EACCES, -EACCES, -EACCES, -EACCES},
		{"set-user-ID program, root", suid, -1, -1, 0, 0, 0, 0, 0},
		/* Root past the modes but without tracing rights meets the attach check itself. */
		{"set-user-ID program, root without tracing", suid, -1, CAP_SYS_PTRACE, 0, -EPERM, -EPERM, -EACCES,
		 -EACCES},
	};
	for (auto &r : rows) {
		held h = hold(r.program ? r.program : self_path, USER_ID);
		UT_EQ_ROW(r.row, h.pid > 0, 1);
		if (h.pid <= 0)
			continue;
		target_pid = h.pid;
		/* The held program is inside its read once it has written its byte; wait for it to sleep there. */
		for (int i = 0; i < 100000 && state_of(h.pid) != 'S'; i++)
			vx_sched_yield();
		UT_EQ_ROW(r.row, as_user(r.reader, r.drop, owner_of_status, nullptr), r.owner);
		UT_EQ_ROW(r.row, as_user(r.reader, r.drop, read_personality, nullptr), r.personality);
		UT_EQ_ROW(r.row, as_user(r.reader, r.drop, read_syscall, nullptr), r.syscall);
		UT_EQ_ROW(r.row, as_user(r.reader, r.drop, read_exe, nullptr), r.exe);
		UT_EQ_ROW(r.row, as_user(r.reader, r.drop, open_environ, nullptr), r.environ);
		release(h);
	}
	vx_unlink(suid);
}

namespace {

struct elf_header {
	uint8_t ident[16];
	uint16_t type, machine;
	uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct program_header {
	uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf_header) == 52 && sizeof(program_header) == 32);

long open_kcore(void *)
{
	long fd = vx_open("/proc/kcore", O_RDONLY, 0);
	if (fd >= 0)
		vx_close((int)fd);
	return fd < 0 ? fd : 0;
}

/* The length of the boot command line's first line in /proc/cmdline, text in buf. */
size_t boot_line(char *buf, size_t size)
{
	long n = read_once("/proc/cmdline", buf, size);
	size_t len = n > 0 ? (size_t)n : 0;
	while (len && (buf[len - 1] == '\n'))
		buf[--len] = 0;
	return len;
}

} // namespace

UTEST(kcore_is_an_elf_core_image_of_kernel_memory)
{
	UT_EXPECT(ut_proc_ready());
	long fd = vx_open("/proc/kcore", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char head[8192];
	UT_EQ(vx_pread((int)fd, head, sizeof(head), 0), (long)sizeof(head));
	auto *eh = (const elf_header *)head;
	UT_EQ(memcmp(eh->ident, "\177ELF\1\1\1\0\0\0\0\0\0\0\0\0", 16), 0);
	UT_EQ(eh->type, 4);
	UT_EQ(eh->machine, 8);
	UT_EQ(eh->version, 1u);
	UT_EQ(eh->phoff, 52u);
	UT_EQ(eh->ehsize, 52);
	UT_EQ(eh->phentsize, 32);
	UT_EQ(eh->shnum, 0);
	int nph = eh->phnum;
	UT_EXPECT(nph >= 3 && nph < 200);	/* notes, at least one RAM range, vmalloc */
	if (nph < 3 || nph >= 200)
		return;

	auto *ph = (const program_header *)(head + 52);
	constexpr uint32_t notes = 3 * 20 + 256 + 128 + 1392;
	UT_EQ(ph[0].type, 4u);
	UT_EQ(ph[0].offset, 52u + 32u * (uint32_t)nph);
	UT_EQ(ph[0].filesz, notes);
	uint32_t hdr = (52 + 32 * (uint32_t)(nph + 2) + notes + 4095) & ~4095u;
	uint64_t end = 0;
	int ram = 0;
	for (int i = 1; i < nph; i++) {
		UT_EQ_ROW("load", ph[i].type, 1u);
		UT_EQ_ROW("load", ph[i].offset, ph[i].vaddr - 0x80000000u + hdr);
		UT_EQ_ROW("load", ph[i].filesz, ph[i].memsz);
		UT_EQ_ROW("load", ph[i].flags, 7u);
		UT_EQ_ROW("load", ph[i].align, 4096u);
		if (ph[i].vaddr >= 0x80000000u && ph[i].vaddr + (uint64_t)ph[i].memsz <= 0xE0000000u)
			ram++;
		if (ph[i].vaddr - 0x80000000u + (uint64_t)ph[i].memsz > end)
			end = ph[i].vaddr - 0x80000000u + (uint64_t)ph[i].memsz;
	}
	UT_EQ(ram, nph - 2);
	int vmalloc = 0;
	for (int i = 1; i < nph; i++)
		vmalloc += ph[i].vaddr == 0xE0000000u && ph[i].memsz == 0x1F1ED000u;
	UT_EQ(vmalloc, 1);
	o32_stat64 st;
	UT_EQ(fstat((int)fd, &st), 0);
	uint64_t size = (uint64_t)st.st_size_hi << 32 | st.st_size_lo;
	UT_EQ(size, end + hdr);
	UT_EQ(size, 0xFF1ED000u - 0x80000000u + hdr);

	/* The notes: status (zero), process information and this task's own record. */
	const char *p = head + ph[0].offset;
	const uint32_t want_type[3] = {1, 3, 4}, want_size[3] = {256, 128, 1392};
	for (int i = 0; i < 3; i++) {
		auto *w = (const uint32_t *)p;
		UT_EQ_ROW("note", w[0], 5u);
		UT_EQ_ROW("note", w[1], want_size[i]);
		UT_EQ_ROW("note", w[2], want_type[i]);
		UT_EQ_ROW("note", memcmp(p + 12, "CORE\0\0\0\0", 8), 0);
		p += 20 + want_size[i];
	}
	const char *info = head + ph[0].offset + 20 + 256 + 20;
	UT_EQ(info[0], 0);
	UT_EQ(info[1], 'R');
	UT_EQ(vx_strcmp(info + 32, "vmvexor"), 0);
	char line[256];
	size_t len = boot_line(line, sizeof(line));
	if (len > 79)
		line[len = 79] = 0;
	UT_EQ(vx_strcmp(info + 48, line), 0);
	/* The reader's command name lies inside its task record. */
	const char *task = info + 128 + 20;
	bool named = false;
	for (int i = 0; i + 8 <= 1392 && !named; i++)
		named = !memcmp(task + i, "procimage", 10);
	UT_EXPECT(named);
	for (uint32_t i = ph[0].offset + notes; i < hdr && i < sizeof(head); i++)
		if (head[i]) {
			UT_EQ_ROW("header padding", head[i], 0);
			break;
		}

	/* Kernel memory: the RAM at the kernel's start is not all zero; memory no range covers reads as zeros. */
	static char page[4096];
	UT_EQ(vx_pread((int)fd, page, sizeof(page), (int64_t)(0x1000 + hdr)), (long)sizeof(page));
	bool any = false;
	for (char c : page)
		any |= c != 0;
	UT_EXPECT(any);
	uint32_t hole = 0xC0000000u;
	bool covered = false;
	for (int i = 1; i < nph; i++)
		covered |= hole >= ph[i].vaddr && hole - ph[i].vaddr < ph[i].memsz;
	UT_EXPECT(!covered);
	memset(page, 0x5A, sizeof(page));
	UT_EQ(vx_pread((int)fd, page, 100, (int64_t)(hole - 0x80000000u + hdr)), 100);
	any = false;
	for (int i = 0; i < 100; i++)
		any |= page[i] != 0;
	UT_EXPECT(!any);
	/* A read crossing the header's end continues into memory; reads stop at the end of the file. */
	UT_EQ(vx_pread((int)fd, page, 64, (int64_t)hdr - 32), 64);
	UT_EQ(vx_pread((int)fd, page, 64, (int64_t)size - 16), 16);
	UT_EQ(vx_pread((int)fd, page, 64, (int64_t)size), 0);
	vx_close((int)fd);

	/* Root without raw I/O is refused at open; other users meet the mode first. */
	UT_EQ(as_user(-1, CAP_SYS_RAWIO, open_kcore, nullptr), -EPERM);
	UT_EQ(as_user(USER_ID, -1, open_kcore, nullptr), -EACCES);
}

namespace {

long kmsg_as_user(void *)
{
	long fd = vx_open("/proc/kmsg", O_RDONLY, 0);
	if (fd >= 0)
		vx_close((int)fd);
	return fd < 0 ? fd : 0;
}

struct pollfd {
	int fd;
	short events, revents;
};

long poll_one(int fd, int timeout_ms)
{
	pollfd p = {fd, 0x41 /* POLLIN | POLLRDNORM */, 0};
	long r = vx_syscall(__NR_poll, (long)&p, 1, timeout_ms, 0, 0, 0);
	return r < 0 ? r : p.revents;
}

} // namespace

UTEST(kmsg_reads_the_log_once_and_polls)
{
	UT_EXPECT(ut_proc_ready());
	long fd = vx_open("/proc/kmsg", O_RDONLY | O_NONBLOCK, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char buf[8192];
	/* Whatever is unread goes first; then nothing is left. */
	long n;
	for (int i = 0; i < 10000 && (n = vx_read((int)fd, buf, sizeof(buf))) > 0; i++)
		;
	UT_EQ(vx_read((int)fd, buf, sizeof(buf)), -EAGAIN);
	UT_EQ(poll_one((int)fd, 0), 0);

	long dev = vx_open("/dev/kmsg", O_WRONLY, 0);
	UT_EXPECT(dev >= 0);
	const char msg[] = "<6>procimage: a line for the reader\n";
	UT_EQ(vx_write((int)dev, msg, sizeof(msg) - 1), (long)sizeof(msg) - 1);
	vx_close((int)dev);
	UT_EQ(poll_one((int)fd, 1000), 0x41);	/* readable, normal data */
	size_t got = 0;
	while (got + 1 < sizeof(buf) && (n = vx_read((int)fd, buf + got, sizeof(buf) - 1 - got)) > 0)
		got += (size_t)n;
	buf[got] = 0;
	/* Written from user space without a facility: the user facility (1), level 6. */
	UT_EXPECT(ut_contains(buf, "<14>procimage: a line for the reader\n"));
	UT_EQ(n, -EAGAIN);
	vx_close((int)fd);

	/* A blocking reader sleeps until a line comes. */
	fd = vx_open("/proc/kmsg", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	long child = vx_fork();
	if (child == 0) {
		for (int i = 0; i < 50; i++)
			vx_sched_yield();
		long d = vx_open("/dev/kmsg", O_WRONLY, 0);
		const char later[] = "<6>procimage: later\n";
		vx_write((int)d, later, sizeof(later) - 1);
		vx_exit(0);
	}
	n = vx_read((int)fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	UT_EXPECT(ut_contains(buf, "procimage: later"));
	vx_wait4((pid_t)child, nullptr, 0, nullptr);
	vx_close((int)fd);

	UT_EQ(as_user(USER_ID, -1, kmsg_as_user, nullptr), -EACCES);
}

int main(int argc, char **argv, char **)
{
	self_path = argv[0];
	if (argc > 1 && !vx_strcmp(argv[1], "hold")) {
		/* Held: say so, then wait until the standard input closes. */
		char c = 'h';
		vx_write(1, &c, 1);
		while (vx_read(0, &c, 1) > 0)
			;
		return 0;
	}
	return utest_run("procimage", argc, argv);
}
