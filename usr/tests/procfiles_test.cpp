// The system-wide /proc files as user programs read them: Debian's busybox
// free, uptime, sysctl -a and cat /proc/interrupts run and their output is
// parsed against the files they read; every row of /proc/sys/kernel that
// may be written takes its own value back unchanged.
#include "utest.h"
#include <uapi/stat.h>
#include <uapi/stat_o32.h>

namespace {

long sys_stat(const char *path, o32_stat64 *st) { return vx_syscall(__NR_stat64, (long)path, (long)st, 0, 0, 0, 0); }

/* Writes text to path in one call: the call's result, or the open's error. */
long put(const char *path, const char *text, size_t len)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vx_write((int)fd, text, len);
	vx_close((int)fd);
	return r;
}

/* Runs argv with its standard output (only) into buf; its wait status, or -errno. */
int run_program(const char *const argv[], char *buf, size_t size)
{
	int fds[2];
	long r = vx_pipe2(fds, O_CLOEXEC);
	if (r < 0)
		return (int)r;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		char *envp[] = {(char *)"PATH=/bin:/usr/bin", nullptr};
		vx_execve(argv[0], (char *const *)argv, envp);
		vx_exit(127);
	}
	vx_close(fds[1]);
	size_t len = 0;
	long n;
	while (len + 1 < size && (n = vx_read(fds[0], buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	buf[len] = 0;
	/* Whatever did not fit is read and dropped, so the program is never stuck on a full pipe. */
	char sink[256];
	while (vx_read(fds[0], sink, sizeof(sink)) > 0)
		;
	vx_close(fds[0]);
	if (pid < 0)
		return (int)pid;
	int status = 0;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return status;
}

bool starts_with(const char *s, const char *prefix)
{
	while (*prefix && *s == *prefix)
		s++, prefix++;
	return !*prefix;
}

const char *find(const char *s, const char *part)
{
	size_t n = vx_strlen(part);
	for (; *s; s++)
		if (!vx_strncmp(s, part, n))
			return s;
	return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Reads an unsigned decimal at *p, skipping leading blanks; false when there is none. */
bool number(const char *&p, unsigned long long *v)
{
	while (*p == ' ' || *p == '\t')
		p++;
	if (!is_digit(*p))
		return false;
	unsigned long long x = 0;
	while (is_digit(*p))
		x = x * 10 + (unsigned)(*p++ - '0');
	*v = x;
	return true;
}

/* The kB value of a /proc/meminfo row ("MemTotal:"), or -1. */
long long meminfo_kb(const char *text, const char *row)
{
	const char *p = find(text, row);
	if (!p)
		return -1;
	p += vx_strlen(row);
	unsigned long long v;
	if (!number(p, &v) || !starts_with(p, " kB\n"))
		return -1;
	return (long long)v;
}

const char *next_line(const char *p)
{
	while (*p && *p != '\n')
		p++;
	return *p ? p + 1 : p;
}

char out[65536];
char text[8192];

} // namespace

UTEST(busybox_free_reads_the_memory_counts)
{
	UT_EXPECT(ut_proc_ready());
	const char *argv[] = {"/bin/busybox", "free", nullptr};
	UT_EQ(run_program(argv, out, sizeof(out)), 0);
	UT_EXPECT(ut_slurp("/proc/meminfo", text, sizeof(text)) > 0);
	long long total = meminfo_kb(text, "MemTotal:");
	UT_EXPECT(total > 0);
	UT_EXPECT(meminfo_kb(text, "MemAvailable:") >= 0);

	/* Header, then "Mem:" with total used free shared buff/cache available in KiB. */
	UT_EXPECT(find(out, "total") && find(out, "buff/cache") && find(out, "available"));
	const char *mem = find(out, "\nMem:");
	UT_EXPECT(mem != nullptr);
	if (!mem)
		return;
	const char *p = mem + 5;
	unsigned long long v[6];
	int n = 0;
	while (n < 6 && number(p, &v[n]))
		n++;
	UT_EQ(n, 6);
	if (n != 6)
		return;
	UT_EQ(v[0], total);
	UT_EXPECT(v[1] <= v[0] && v[2] <= v[0] && v[4] <= v[0] && v[5] <= v[0]);
	UT_EXPECT(v[2] > 0 && v[5] > 0);
	UT_EXPECT(find(out, "\nSwap:") != nullptr);
}

UTEST(busybox_uptime_reads_uptime_and_loadavg)
{
	UT_EXPECT(ut_proc_ready());
	const char *argv[] = {"/bin/busybox", "uptime", nullptr};
	UT_EQ(run_program(argv, out, sizeof(out)), 0);
	/* " HH:MM:SS up ..., load average: a.bb, c.dd, e.ff" */
	UT_EXPECT(find(out, " up ") != nullptr);
	const char *la = find(out, "load average: ");
	UT_EXPECT(la != nullptr);
	if (la) {
		const char *p = la + 14;
		for (int i = 0; i < 3; i++) {
			unsigned long long whole, frac;
			bool ok = number(p, &whole) && *p == '.' && (p++, true) && number(p, &frac);
			UT_EQ_ROW("load figure", ok, true);
			if (i < 2 && *p == ',')
				p++;
		}
		UT_EQ(*p, '\n');
	}
	/* The file busybox reads: three loads, runnable/total, the last pid. */
	UT_EXPECT(ut_slurp("/proc/loadavg", text, sizeof(text)) > 0);
	const char *p = text;
	unsigned long long a, b;
	for (int i = 0; i < 3; i++) {
		UT_EXPECT(number(p, &a) && *p == '.');
		p++;
		UT_EXPECT(number(p, &b));
	}
	UT_EXPECT(number(p, &a) && *p == '/' && (p++, number(p, &b)) && a >= 1 && a <= b);
	UT_EXPECT(number(p, &a) && a > 1 && *p == '\n');
	UT_EXPECT(ut_slurp("/proc/uptime", text, sizeof(text)) > 0);
	p = text;
	UT_EXPECT(number(p, &a) && *p == '.' && (p++, number(p, &b)) && *p == ' ');
}

UTEST(busybox_sysctl_lists_every_readable_row)
{
	UT_EXPECT(ut_proc_ready());
	const char *argv[] = {"/bin/busybox", "sysctl", "-a", nullptr};
	int status = run_program(argv, out, sizeof(out));
	/* Write-only rows give an error on standard error and a status of 1; nothing worse. */
	UT_EXPECT(status == 0 || status == (1 << 8));
	int rows = 0, bad = 0;
	for (const char *l = out; *l; l = next_line(l)) {
		const char *eq = find(l, " = ");
		const char *nl = l;
		while (*nl && *nl != '\n')
			nl++;
		const char *dot = l;
		while (dot < nl && *dot != '.')
			dot++;
		if (!eq || eq > nl || dot >= eq) {
			if (bad++ < 3) {
				char shown[64];
				size_t k = 0;
				while (k + 1 < sizeof(shown) && l + k < nl)
					shown[k] = l[k], k++;
				shown[k] = 0;
				vx_printf("utest:   not a sysctl row: %s\n", shown);
			}
			continue;
		}
		rows++;
	}
	UT_EQ(bad, 0);
	UT_EXPECT(rows > 40);
	static const char *const want[] = {
		"\nkernel.ostype = ", "\nkernel.pid_max = ", "\nfs.file-max = ", "\nvm.overcommit_memory = ",
		"\nkernel.random.boot_id = ", "\nkernel.hotplug = ", "\nfs.epoll.max_user_watches = ",
		"\nfs.inode-nr = ", "\nfs.dentry-state = ", "\nvm.min_free_kbytes = ", "\nkernel.timer_migration = ",
	};
	for (const char *w : want)
		UT_EQ_ROW(w + 1, find(out, w) != nullptr, true);
	/* The value shown is the file's. */
	UT_EXPECT(ut_slurp("/proc/sys/kernel/pid_max", text, sizeof(text)) > 0);
	char line[64];
	vx_snprintf(line, sizeof(line), "\nkernel.pid_max = %s", text);
	UT_EXPECT(find(out, line) != nullptr);
}

UTEST(busybox_cat_of_proc_interrupts_has_one_column_per_cpu)
{
	UT_EXPECT(ut_proc_ready());
	const char *argv[] = {"/bin/busybox", "cat", "/proc/interrupts", nullptr};
	UT_EQ(run_program(argv, out, sizeof(out)), 0);
	UT_EXPECT(ut_slurp("/proc/interrupts", text, sizeof(text)) > 0);
	/* The header names the online CPUs: CPU0 CPU1. */
	int cpus = 0;
	const char *p = out;
	while (*p == ' ')
		p++;
	while (starts_with(p, "CPU")) {
		p += 3;
		unsigned long long n;
		UT_EXPECT(number(p, &n) && n == (unsigned long long)cpus);
		cpus++;
		while (*p == ' ')
			p++;
	}
	UT_EQ(cpus, 2);
	UT_EQ(*p, '\n');
	int irq_rows = 0, bad = 0;
	bool timer = false;
	for (const char *l = next_line(out); *l; l = next_line(l)) {
		const char *q = l;
		while (*q == ' ')
			q++;
		const char *label = q;
		while (*q && *q != ':' && *q != '\n')
			q++;
		if (*q != ':') {
			bad++;
			continue;
		}
		q++;
		unsigned long long c;
		if (is_digit(*label)) {
			/* A numbered line: one count per CPU, then its controller and action names. */
			int counts = 0;
			while (counts < cpus && number(q, &c))
				counts++;
			if (counts != cpus || *q != ' ')
				bad++;
			irq_rows++;
			const char *nl = next_line(l);
			for (const char *s = q; s < nl; s++)
				if (starts_with(s, "timer"))
					timer = true;
		} else if (!number(q, &c)) {
			bad++;
		}
	}
	UT_EQ(bad, 0);
	UT_EXPECT(irq_rows >= 1);
	UT_EXPECT(timer);
}

/* One registered type a line: "nodev" or nothing, a tab, the name. */
UTEST(filesystems_lists_the_registered_types)
{
	UT_EXPECT(ut_proc_ready());
	UT_EXPECT(ut_slurp("/proc/filesystems", text, sizeof(text)) > 0);
	int bad = 0;
	for (const char *l = text; *l; l = next_line(l)) {
		const char *p = l;
		if (starts_with(p, "nodev"))
			p += 5;
		if (*p != '\t' || p[1] == '\n' || p[1] == '\t')
			bad++;
	}
	UT_EQ(bad, 0);
	static const char *const want[] = {"nodev\tsysfs\n", "nodev\tramfs\n", "nodev\tproc\n", "nodev\tdevtmpfs\n"};
	for (const char *w : want)
		UT_EQ_ROW(w + 6, find(text, w) != nullptr, true);
}

namespace {

/* Rows whose value is a live count or a one-way switch: written back, they mean something else. */
bool skipped_row(const char *path)
{
	static const char *const rows[] = {
		"/proc/sys/kernel/ns_last_pid",
		"/proc/sys/kernel/random/entropy_avail",
	};
	for (const char *r : rows)
		if (!vx_strcmp(path, r))
			return true;
	return false;
}

int written_back, mismatched;

void round_trip_dir(const char *dir, int *failures, int depth)
{
	long fd = vx_open(dir, O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0 || depth > 4)
		return;
	char buf[2048];
	long n;
	while ((n = vx_getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			auto *d = (vx_dirent64 *)(buf + off);
			off += d->d_reclen;
			if (!vx_strcmp(d->d_name, ".") || !vx_strcmp(d->d_name, ".."))
				continue;
			char path[192];
			vx_snprintf(path, sizeof(path), "%s/%s", dir, d->d_name);
			o32_stat64 st;
			if (sys_stat(path, &st)) {
				UT_EQ_ROW(path, 0, 1);
				continue;
			}
			if (S_ISDIR(st.st_mode)) {
				round_trip_dir(path, failures, depth + 1);
				continue;
			}
			if (!(st.st_mode & 0200) || !(st.st_mode & 0400) || skipped_row(path))
				continue;
			static char before[4096], after[4096];
			long len = ut_slurp(path, before, sizeof(before));
			if (len < 0) {
				UT_EQ_ROW(path, len, 0);
				continue;
			}
			long w = put(path, before, (size_t)len);
			long again = ut_slurp(path, after, sizeof(after));
			written_back++;
			if (w != len || again != len || vx_strcmp(before, after)) {
				vx_printf("utest:   %s: wrote \"%s\" (%ld), read back \"%s\"\n", path, before, w, after);
				mismatched++;
			}
		}
	}
	vx_close((int)fd);
}

} // namespace

UTEST(every_writable_kernel_row_takes_its_own_value_back)
{
	UT_EXPECT(ut_proc_ready());
	written_back = mismatched = 0;
	round_trip_dir("/proc/sys/kernel", failures, 0);
	UT_EQ(mismatched, 0);
	UT_EXPECT(written_back > 20);
}

namespace {

/* Writes text to a row and reads back another row (or the same one). */
struct vm_step {
	const char *row;
	const char *write;
	long result;
	const char *read_row;
	const char *want;
};

} // namespace

/*
 * The two forms of the strict overcommit limit replace each other; the
 * commit policy takes 0 to 2 only; the page-set fraction refuses 1 to 7
 * and keeps its value.
 */
UTEST(vm_rows_that_replace_or_refuse_values)
{
	UT_EXPECT(ut_proc_ready());
	char ratio[32], kbytes[32], fraction[32];
	UT_EXPECT(ut_slurp("/proc/sys/vm/overcommit_ratio", ratio, sizeof(ratio)) > 0);
	UT_EXPECT(ut_slurp("/proc/sys/vm/overcommit_kbytes", kbytes, sizeof(kbytes)) > 0);
	UT_EXPECT(ut_slurp("/proc/sys/vm/percpu_pagelist_fraction", fraction, sizeof(fraction)) > 0);
	const vm_step steps[] = {
		{"/proc/sys/vm/overcommit_kbytes", "4096\n", 5, "/proc/sys/vm/overcommit_ratio", "0\n"},
		{"/proc/sys/vm/overcommit_ratio", "60\n", 3, "/proc/sys/vm/overcommit_kbytes", "0\n"},
		{"/proc/sys/vm/overcommit_memory", "3\n", -EINVAL, "/proc/sys/vm/overcommit_memory", "0\n"},
		{"/proc/sys/vm/percpu_pagelist_fraction", "5\n", -EINVAL, "/proc/sys/vm/percpu_pagelist_fraction", fraction},
		{"/proc/sys/vm/percpu_pagelist_fraction", "8\n", 2, "/proc/sys/vm/percpu_pagelist_fraction", "8\n"},
		{"/proc/sys/vm/percpu_pagelist_fraction", "0\n", 2, "/proc/sys/vm/percpu_pagelist_fraction", "0\n"},
	};
	for (const vm_step &s : steps) {
		UT_EQ_ROW(s.write, put(s.row, s.write, vx_strlen(s.write)), s.result);
		char got[32];
		UT_EXPECT(ut_slurp(s.read_row, got, sizeof(got)) > 0);
		if (vx_strcmp(got, s.want)) {
			vx_printf("utest:   after %s to %s: %s reads %s", s.write, s.row, s.read_row, got);
			++*failures;
		}
	}
	/* Back as they were: the ratio is the limit in force. */
	UT_EQ(put("/proc/sys/vm/overcommit_kbytes", kbytes, vx_strlen(kbytes)), (long)vx_strlen(kbytes));
	UT_EQ(put("/proc/sys/vm/overcommit_ratio", ratio, vx_strlen(ratio)), (long)vx_strlen(ratio));
	UT_EQ(put("/proc/sys/vm/percpu_pagelist_fraction", fraction, vx_strlen(fraction)), (long)vx_strlen(fraction));
}

int main(int argc, char **argv, char **)
{
	return utest_run("procfiles", argc, argv);
}
