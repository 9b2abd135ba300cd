// The per-process part of /proc as user space reads it: the process and
// thread directories, their names and listings, the status files, the
// descriptor directories, the memory maps and pagemap, the write rules of
// the small control files, and the hidepid mount option.
#include "utest.h"
#include <uapi/stat_o32.h>

namespace {

constexpr int SETUID_ID = 1000;

long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data = nullptr)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}
long sys_mkdir(const char *dir) { return vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0); }
long lstat(const char *path, o32_stat64 *st) { return vx_syscall(__NR_lstat64, (long)path, (long)st, 0, 0, 0, 0); }
long stat(const char *path, o32_stat64 *st) { return vx_syscall(__NR_stat64, (long)path, (long)st, 0, 0, 0, 0); }
long sys_chmod(const char *path, int mode) { return vx_syscall(__NR_chmod, (long)path, mode, 0, 0, 0, 0); }

/* Writes text to path in one call: the call's result, or the open's error. */
long put(const char *path, const char *text, size_t len = (size_t)-1)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vx_write((int)fd, text, len == (size_t)-1 ? vx_strlen(text) : len);
	vx_close((int)fd);
	return r;
}

/* The names of a directory, in listing order, each followed by one space. */
long list(const char *path, char *out, size_t size)
{
	long fd = vx_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return fd;
	char buf[2048];
	size_t used = 0;
	out[0] = 0;
	long n;
	while ((n = vx_getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			auto *d = (vx_dirent64 *)(buf + off);
			size_t l = vx_strlen(d->d_name);
			if (used + l + 2 < size) {
				for (size_t i = 0; i < l; i++)
					out[used++] = d->d_name[i];
				out[used++] = ' ';
				out[used] = 0;
			}
			off += d->d_reclen;
		}
	}
	vx_close((int)fd);
	return n < 0 ? n : 0;
}

bool f_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool contains(const char *s, const char *part)
{
	size_t n = vx_strlen(part);
	for (; *s; s++)
		if (!vx_strncmp(s, part, n))
			return true;
	return false;
}

/* The n-th (from 1) space-separated field of a stat line, after the command in parentheses. */
long stat_field(const char *line, int n, long long *value)
{
	if (n < 3)
		return -1;
	const char *p = line;
	const char *close = nullptr;
	for (const char *q = line; *q; q++)
		if (*q == ')')
			close = q;
	if (!close)
		return -1;
	p = close + 2;
	for (int f = 3; f < n; f++) {
		while (*p && *p != ' ')
			p++;
		if (!*p)
			return -1;
		p++;
	}
	if (f_is_letter(*p))
		return -1;
	bool neg = *p == '-';
	if (neg)
		p++;
	long long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	*value = neg ? -v : v;
	return 0;
}

int count_fields(const char *line)
{
	int n = 0;
	bool in = false;
	for (const char *p = line; *p && *p != '\n'; p++) {
		if (*p == ' ') {
			in = false;
		} else if (!in) {
			in = true;
			n++;
		}
	}
	return n;
}

/* A second thread that waits until told to go. */
constexpr size_t STACK = 16384;
alignas(16) char thread_stack[STACK];
volatile int thread_go;
volatile int thread_tid;
volatile uint32_t thread_ctid;

int thread_main(void *)
{
	thread_tid = (int)vx_gettid();
	while (!thread_go)
		vx_sched_yield();
	vx_exit_thread(0);
}

long start_thread()
{
	thread_go = 0;
	thread_tid = 0;
	thread_ctid = 1;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(thread_main, thread_stack + STACK, flags, nullptr, nullptr, 0, (int *)&thread_ctid);
	while (tid > 0 && !thread_tid)
		vx_sched_yield();
	return tid;
}

/* Lets the thread end and waits until its directory is gone: its exit is complete then. */
void stop_thread(long tid)
{
	thread_go = 1;
	for (int i = 0; i < 100000 && thread_ctid; i++)
		vx_sched_yield();
	char path[48];
	vx_snprintf(path, sizeof(path), "/proc/self/task/%ld", tid);
	o32_stat64 st;
	for (int i = 0; i < 100000 && stat(path, &st) == 0; i++)
		vx_sched_yield();
}

} // namespace

UTEST(process_and_thread_directories_list_their_tables_in_order)
{
	UT_EXPECT(ut_proc_ready());
	char path[64], names[2048];
	long pid = vx_getpid();
	vx_snprintf(path, sizeof(path), "/proc/%ld", pid);
	UT_EQ(list(path, names, sizeof(names)), 0);
	UT_EQ(vx_strcmp(names, ". .. task fd fdinfo ns net environ auxv status personality limits comm syscall "
			       "cmdline stat statm maps mem cwd root exe mounts mountinfo mountstats clear_refs "
			       "smaps pagemap wchan oom_score oom_adj oom_score_adj coredump_filter "),
	      0);
	vx_snprintf(path, sizeof(path), "/proc/%ld/task/%ld", pid, pid);
	UT_EQ(list(path, names, sizeof(names)), 0);
	UT_EQ(vx_strcmp(names, ". .. fd fdinfo ns net environ auxv status personality limits comm syscall "
			       "cmdline stat statm maps mem cwd root exe mounts mountinfo clear_refs "
			       "smaps pagemap wchan oom_score oom_adj oom_score_adj "),
	      0);

	o32_stat64 st;
	vx_snprintf(path, sizeof(path), "/proc/%ld", pid);
	UT_EQ(stat(path, &st), 0);
	UT_EQ(st.st_nlink, 7u);
	vx_snprintf(path, sizeof(path), "/proc/%ld/task/%ld", pid, pid);
	UT_EQ(stat(path, &st), 0);
	UT_EQ(st.st_nlink, 6u);
	UT_EQ(sys_chmod("/proc/self/status", 0777), -EPERM);
}

UTEST(process_names_threads_and_the_root_listing)
{
	UT_EXPECT(ut_proc_ready());
	o32_stat64 st;
	struct {
		const char *row;
		const char *path;
		long want;
	} rows[] = {
		{"leading zero", "/proc/01", -ENOENT},
		{"trailing letter", "/proc/1x", -ENOENT},
		{"too large", "/proc/4294967296", -ENOENT},
		{"process 1", "/proc/1", 0},
		{"self", "/proc/self/stat", 0},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, stat(r.path, &st), r.want);

	long tid = start_thread();
	UT_EXPECT(tid > 0);
	char path[64], names[8192];
	long pid = vx_getpid();
	/* A thread's id resolves at the root and in task/, but only the leader is listed at the root. */
	vx_snprintf(path, sizeof(path), "/proc/%ld", tid);
	UT_EQ(stat(path, &st), 0);
	vx_snprintf(path, sizeof(path), "/proc/%ld/task/%ld/stat", pid, tid);
	UT_EQ(stat(path, &st), 0);
	vx_snprintf(path, sizeof(path), "/proc/%ld/task", pid);
	UT_EQ(list(path, names, sizeof(names)), 0);
	char want[64];
	vx_snprintf(want, sizeof(want), ". .. %ld %ld ", pid, tid);
	UT_EQ(vx_strcmp(names, want), 0);
	UT_EQ(stat(path, &st), 0);
	UT_EQ(st.st_nlink, 4u);
	UT_EQ(list("/proc", names, sizeof(names)), 0);
	vx_snprintf(want, sizeof(want), " %ld ", pid);
	UT_EXPECT(contains(names, " self thread-self "));
	UT_EXPECT(contains(names, want));
	vx_snprintf(want, sizeof(want), " %ld ", tid);
	UT_EXPECT(!contains(names, want));

	/* The whole process's stat counts both threads and hides the sleep address. */
	char line[1024];
	UT_EXPECT(ut_slurp("/proc/self/stat", line, sizeof(line)) > 0);
	long long v = 0;
	UT_EQ(stat_field(line, 20, &v), 0);
	UT_EQ(v, 2);
	UT_EQ(stat_field(line, 35, &v), 0);
	UT_EQ(v, 4294967295LL);
	stop_thread(tid);
	UT_EQ(thread_ctid, 0u);
	/* The dead thread's directory is gone at once, though its dentry was cached. */
	vx_snprintf(path, sizeof(path), "/proc/%ld/task/%ld", pid, tid);
	UT_EQ(stat(path, &st), -ENOENT);
	vx_snprintf(path, sizeof(path), "/proc/%ld", tid);
	UT_EQ(stat(path, &st), -ENOENT);
}

UTEST(stat_statm_and_status_have_their_layouts)
{
	UT_EXPECT(ut_proc_ready());
	static char line[8192];
	UT_EXPECT(ut_slurp("/proc/self/stat", line, sizeof(line)) > 0);
	UT_EQ(count_fields(line), 52);
	long long v = 0;
	char head[32];
	vx_snprintf(head, sizeof(head), "%ld (procpid) R ", vx_getpid());
	UT_EQ(vx_strncmp(line, head, vx_strlen(head)), 0);
	struct {
		int field;
		long long want;
	} rows[] = {
		{4, vx_getppid()}, {20, 1}, {21, 0}, {36, 0}, {37, 0}, {38, 18},
	};
	for (auto &r : rows) {
		UT_EQ(stat_field(line, r.field, &v), 0);
		UT_EQ(v, r.want);
	}
	UT_EQ(stat_field(line, 25, &v), 0);
	UT_EQ(v, 2147483647LL);

	UT_EXPECT(ut_slurp("/proc/self/statm", line, sizeof(line)) > 0);
	int spaces = 0;
	for (const char *p = line; *p; p++)
		spaces += *p == ' ';
	UT_EQ(spaces, 6);
	UT_EXPECT(line[vx_strlen(line) - 1] == '\n');

	UT_EXPECT(ut_slurp("/proc/self/status", line, sizeof(line)) > 0);
	const char *want[] = {"Name:\tprocpid\n", "State:\tR (running)\n", "Ngid:\t0\n", "VmRSS:\t", "Threads:\t1\n",
			      "SigQ:\t", "CapBnd:\t", "Seccomp:\t0\n", "voluntary_ctxt_switches:\t"};
	for (const char *w : want)
		UT_EQ_ROW(w, contains(line, w), true);

	/* Blocking signal 1 ends SigBlk in 1; signal 64 is the top bit of the 16th digit from the right. */
	sigset_t old, set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, 1);
	vx_sigaddset(&set, 64);
	UT_EQ(vx_sigprocmask(SIG_BLOCK, &set, &old), 0);
	UT_EXPECT(ut_slurp("/proc/self/status", line, sizeof(line)) > 0);
	vx_sigprocmask(SIG_SETMASK, &old, nullptr);
	if (!contains(line, "SigBlk:\t00000000000000008000000000000001\n")) {
		const char *at = line;
		while (*at && vx_strncmp(at, "SigBlk:", 7))
			at++;
		vx_printf("utest:   status shows %.41s\n", at);
		++*failures;
	}
}

UTEST(control_files_take_what_their_rules_allow)
{
	UT_EXPECT(ut_proc_ready());
	char buf[256];
	struct {
		const char *row;
		const char *file;
		const char *text;
		long result;
		const char *adj_back;	/* oom_score_adj afterwards, or none */
		const char *old_back;	/* oom_adj afterwards, or none */
	} rows[] = {
		{"oom_adj 15 is the top", "/proc/self/oom_adj", "15", 2, "1000\n", "15\n"},
		{"oom_adj -17 is the bottom", "/proc/self/oom_adj", "-17", 3, "-1000\n", "-17\n"},
		{"oom_adj 16 is refused", "/proc/self/oom_adj", "16", -EINVAL, nullptr, nullptr},
		{"oom_adj 8 scales", "/proc/self/oom_adj", "8\n", 2, "470\n", "7\n"},
		{"oom_score_adj out of range", "/proc/self/oom_score_adj", "1001", -EINVAL, nullptr, nullptr},
		{"oom_score_adj hex", "/proc/self/oom_score_adj", " 0x10 ", 6, "16\n", "0\n"},
		{"oom_score_adj not a number", "/proc/self/oom_score_adj", "x", -EINVAL, nullptr, nullptr},
		{"oom_score_adj back to 0", "/proc/self/oom_score_adj", "0", 1, "0\n", "0\n"},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, put(r.file, r.text), r.result);
		if (r.adj_back) {
			UT_EXPECT(ut_slurp("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
			UT_EQ_ROW(r.row, vx_strcmp(buf, r.adj_back), 0);
			UT_EXPECT(ut_slurp("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
			UT_EQ_ROW(r.row, vx_strcmp(buf, r.old_back), 0);
		}
	}

	UT_EQ(put("/proc/self/coredump_filter", "0x23\n"), 5);
	UT_EXPECT(ut_slurp("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, "00000023\n"), 0);
	UT_EQ(put("/proc/self/coredump_filter", "0x23 and more"), 4);
	UT_EQ(put("/proc/self/coredump_filter", "zz"), -EINVAL);

	UT_EQ(put("/proc/self/comm", "foo\n"), 4);
	UT_EXPECT(ut_slurp("/proc/self/comm", buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, "foo\n\n"), 0);
	UT_EXPECT(ut_slurp("/proc/self/status", buf, sizeof(buf)) > 0);
	UT_EXPECT(contains(buf, "Name:\tfoo\\n\n"));
	UT_EQ(put("/proc/self/comm", "procpid"), 7);
	UT_EQ(put("/proc/1/comm", "x"), -EINVAL);

	UT_EQ(put("/proc/self/clear_refs", "6"), -EINVAL);
	UT_EQ(put("/proc/self/clear_refs", "0"), -EINVAL);
	UT_EQ(put("/proc/self/clear_refs", "1"), 1);
	UT_EQ(put("/proc/self/clear_refs", "5\n"), 2);

	UT_EXPECT(ut_slurp("/proc/self/limits", buf, sizeof(buf)) > 0);
	UT_EQ(vx_strncmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n",
			 79),
	      0);
	UT_EXPECT(ut_slurp("/proc/self/personality", buf, sizeof(buf)) > 0);
	UT_EQ(vx_strcmp(buf, "00000000\n"), 0);
}

UTEST(descriptor_directories_show_modes_and_flags)
{
	UT_EXPECT(ut_proc_ready());
	struct {
		const char *row;
		int flags;
		unsigned mode;
		bool cloexec;
	} rows[] = {
		{"read-only", O_RDONLY, 0120500, false},
		{"write-only", O_WRONLY, 0120300, false},
		{"read-write with close-on-exec", O_RDWR | O_CLOEXEC, 0120700, true},
	};
	for (auto &r : rows) {
		long fd = vx_open("/dev/null", r.flags, 0);
		UT_EXPECT(fd >= 0);
		char path[64], buf[256];
		vx_snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
		o32_stat64 st;
		UT_EQ_ROW(r.row, lstat(path, &st), 0);
		UT_EQ_ROW(r.row, st.st_mode, r.mode);
		long n = vx_syscall(__NR_readlink, (long)path, (long)buf, sizeof(buf), 0, 0, 0);
		UT_EQ_ROW(r.row, n, 9);
		UT_EQ_ROW(r.row, vx_strncmp(buf, "/dev/null", 9), 0);
		vx_snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
		UT_EXPECT(ut_slurp(path, buf, sizeof(buf)) > 0);
		UT_EQ_ROW(r.row, vx_strncmp(buf, "pos:\t0\nflags:\t0", 15), 0);
		unsigned long flags = 0;
		for (const char *p = buf + 15; *p >= '0' && *p <= '7'; p++)
			flags = flags * 8 + (unsigned long)(*p - '0');
		UT_EQ_ROW(r.row, flags & 3, (unsigned long)(r.flags & 3));
		UT_EQ_ROW(r.row, (flags & 02000000) != 0, r.cloexec);
		UT_EQ_ROW(r.row, contains(buf, "\nmnt_id:\t"), true);
		vx_close((int)fd);
		vx_snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
		UT_EQ_ROW(r.row, lstat(path, &st), -ENOENT);
	}

	/* A listing shows exactly the open descriptors. */
	long hi = vx_dup2(0, 40);
	UT_EQ(hi, 40);
	char names[1024];
	UT_EQ(list("/proc/self/fd", names, sizeof(names)), 0);
	UT_EXPECT(contains(names, ". .. 0 ") && contains(names, " 40 "));
	UT_EXPECT(!contains(names, " 39 "));
	vx_close(40);
}

UTEST(maps_smaps_and_pagemap_describe_the_address_space)
{
	UT_EXPECT(ut_proc_ready());
	static char buf[16384];
	UT_EXPECT(ut_slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
	UT_EXPECT(contains(buf, " [stack]\n"));
	/* The name column starts at 49 (after the padding to 48 and a space). */
	const char *stack_line = buf;
	for (const char *p = buf; *p; p++)
		if (p == buf || p[-1] == '\n') {
			if (!vx_strncmp(p + 49, "[stack]", 7)) {
				stack_line = p;
				break;
			}
		}
	UT_EXPECT(!vx_strncmp(stack_line + 49, "[stack]", 7));

	/* Two private pages touched: Rss 8 kB and Pss equal to it. */
	char *area = (char *)vx_mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UT_EXPECT((unsigned long)area < (unsigned long)-4095);
	area[0] = 1;
	area[4096] = 1;
	UT_EXPECT(ut_slurp("/proc/self/smaps", buf, sizeof(buf)) > 0);
	char head[32];
	vx_snprintf(head, sizeof(head), "%08lx-%08lx rw-p", (unsigned long)area, (unsigned long)area + 8192);
	const char *rec = nullptr;
	for (const char *p = buf; *p; p++)
		if ((p == buf || p[-1] == '\n') && !vx_strncmp(p, head, vx_strlen(head))) {
			rec = p;
			break;
		}
	UT_EXPECT(rec != nullptr);
	if (rec) {
		UT_EXPECT(contains(rec, "Size:                  8 kB\nRss:                   8 kB\nPss:                   8 kB\n"));
		UT_EXPECT(contains(rec, "VmFlags: rd wr mr mw me "));
	}

	/* Shared with a child after fork: each page is mapped twice, so Pss is half of Rss. */
	long child = vx_fork();
	if (child == 0) {
		while (true)
			vx_pause();
	}
	UT_EXPECT(ut_slurp("/proc/self/smaps", buf, sizeof(buf)) > 0);
	rec = nullptr;
	for (const char *p = buf; *p; p++)
		if ((p == buf || p[-1] == '\n') && !vx_strncmp(p, head, vx_strlen(head))) {
			rec = p;
			break;
		}
	UT_EXPECT(rec && contains(rec, "Rss:                   8 kB\nPss:                   4 kB\n"));
	vx_kill((pid_t)child, 9);
	vx_wait4((pid_t)child, nullptr, 0, nullptr);

	long fd = vx_open("/proc/self/pagemap", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	uint64_t e = 0;
	struct {
		const char *row;
		int64_t offset;
		size_t count;
		long want;
	} rows[] = {
		{"misaligned position", 4, 8, -EINVAL},
		{"misaligned count", 8, 4, -EINVAL},
		{"nothing asked", 8, 0, 0},
		{"past the user space", (int64_t)(0x7fff8000UL / 4096 + 1) * 8, 8, 0},
		{"the touched page", (int64_t)((unsigned long)area / 4096) * 8, 8, 8},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, vx_pread((int)fd, &e, r.count, r.offset), r.want);
	UT_EQ(e >> 63, 1u);
	UT_EQ((e >> 55) & 0x3f, 12u);
	vx_munmap(area, 2 * 4096);
	UT_EQ(vx_pread((int)fd, &e, 8, (int64_t)((unsigned long)area / 4096) * 8), 8);
	UT_EQ(e, 12ull << 55);
	vx_close((int)fd);
}

UTEST(page_frame_tables_give_one_value_per_frame)
{
	UT_EXPECT(ut_proc_ready());
	long count = vx_open("/proc/kpagecount", O_RDONLY, 0);
	long flags = vx_open("/proc/kpageflags", O_RDONLY, 0);
	UT_EXPECT(count >= 0 && flags >= 0);
	uint64_t v[2] = {7, 7};
	/* A frame number far above memory has no descriptor: no count, only the no-page bit. */
	const int64_t none = (int64_t)0xFFFFF * 8;
	struct {
		const char *row;
		long fd;
		int64_t offset;
		size_t len;
		long want;
	} rows[] = {
		{"count misaligned", count, 4, 8, -EINVAL},
		{"flags misaligned count", flags, 8, 12, -EINVAL},
		{"count of frame 0 and 1", count, 0, 16, 16},
		{"flags of frame 0", flags, 0, 8, 8},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, vx_pread((int)r.fd, v, r.len, r.offset), r.want);
	UT_EQ(vx_pread((int)count, v, 8, none), 8);
	UT_EQ(v[0], 0u);
	UT_EQ(vx_pread((int)flags, v, 8, none), 8);
	UT_EQ(v[0], 1ull << 20);
	vx_close((int)count);
	vx_close((int)flags);
}

UTEST(cmdline_and_environ_read_the_process_strings)
{
	UT_EXPECT(ut_proc_ready());
	char buf[1024];
	long n = ut_slurp("/proc/self/cmdline", buf, sizeof(buf));
	UT_EXPECT(n > 0);
	UT_EQ(buf[n - 1], 0);
	UT_EXPECT(contains(buf, "procpid"));
	/* environ in small pieces: every piece is a count of bytes, and the pieces add up. */
	long fd = vx_open("/proc/self/environ", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	long total = 0;
	char piece[7];
	while ((n = vx_read((int)fd, piece, sizeof(piece))) > 0)
		total += n;
	UT_EQ(n, 0);
	vx_close((int)fd);
	UT_EQ(total, ut_slurp("/proc/self/environ", buf, sizeof(buf)));
	n = ut_slurp("/proc/1/cmdline", buf, sizeof(buf));
	UT_EXPECT(n > 0);
}

UTEST(hidepid_closes_and_hides_other_users_processes)
{
	UT_EXPECT(ut_proc_ready());
	(void)sys_mkdir("/tmp/hp");
	struct {
		const char *row;
		const char *options;
		long enter;	/* opening /proc/1/status as another user */
		long stat_1;	/* stat of /tmp/hp/1 */
		bool listed;
	} rows[] = {
		{"hidepid=0", "hidepid=0", 0, 0, true},
		{"hidepid=1", "hidepid=1", -EPERM, 0, true},
		{"hidepid=2", "hidepid=2", -ENOENT, -ENOENT, false},
		{"hidepid=2 with the group", "hidepid=2,gid=1000", 0, 0, true},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, sys_mount("proc", "/tmp/hp", "proc", 0, r.options), 0);
		int fds[2];
		UT_EQ(vx_pipe2(fds, 0), 0);
		long child = vx_fork();
		if (child == 0) {
			long res[3] = {0, 0, 0};
			/* Group 1000 only as a supplementary group, for the gid= row. */
			unsigned gid = SETUID_ID;
			vx_syscall(__NR_setgroups, 1, (long)&gid, 0, 0, 0, 0);
			if (vx_syscall(__NR_setgid, SETUID_ID + 1, 0, 0, 0, 0, 0) ||
			    vx_syscall(__NR_setuid, SETUID_ID, 0, 0, 0, 0, 0))
				vx_exit(2);
			long fd = vx_open("/tmp/hp/1/status", O_RDONLY, 0);
			res[0] = fd < 0 ? fd : 0;
			o32_stat64 st;
			res[1] = stat("/tmp/hp/1", &st);
			char names[4096];
			res[2] = list("/tmp/hp", names, sizeof(names)) == 0 && contains(names, " 1 ");
			vx_write(fds[1], res, sizeof(res));
			vx_exit(0);
		}
		vx_close(fds[1]);
		long res[3] = {1, 1, 1};
		UT_EQ_ROW(r.row, vx_read(fds[0], res, sizeof(res)), (long)sizeof(res));
		vx_close(fds[0]);
		vx_wait4((pid_t)child, nullptr, 0, nullptr);
		UT_EQ_ROW(r.row, res[0], r.enter);
		UT_EQ_ROW(r.row, res[1], r.stat_1);
		UT_EQ_ROW(r.row, res[2], (long)r.listed);
		vx_syscall(__NR_umount, (long)"/tmp/hp", 0, 0, 0, 0, 0);
	}
	/* The options belong to the namespace: put back the defaults for every other mount. */
	UT_EQ(sys_mount("proc", "/tmp/hp", "proc", 0, "hidepid=0,gid=0"), 0);
	vx_syscall(__NR_umount, (long)"/tmp/hp", 0, 0, 0, 0, 0);
}

/* Debian's busybox reads the per-process files as its ps and top. */
UTEST(busybox_ps_and_top_read_the_process_files)
{
	UT_EXPECT(ut_proc_ready());
	static char out[16384];
	struct {
		const char *row;
		const char *argv[6];
		const char *want[3];
	} rows[] = {
		{"ps", {"/bin/busybox", "ps", nullptr}, {"PID", "USER", "/tests/procpid"}},
		{"ps -o", {"/bin/busybox", "ps", "-o", "pid,ppid,vsz,rss,comm", nullptr}, {"PPID", "procpid", " 1 "}},
		{"top", {"/bin/busybox", "top", "-b", "-n", "1", nullptr}, {"Mem:", "Load average:", "procpid"}},
	};
	for (auto &r : rows) {
		int status = ut_run_output((char *const *)r.argv, out, sizeof(out));
		UT_EQ_ROW(r.row, status, 0);
		for (const char *w : r.want) {
			if (!ut_contains(out, w)) {
				vx_printf("utest:   %s: no \"%s\" in \"%s\"\n", r.row, w, out);
				++*failures;
			}
		}
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("procpid", argc, argv);
}
