/*
 * The system information files read whole through the internal proc
 * mount, checked for the layout that user tools parse.
 */
#include <vexor/proc_fs.h>

#include <vexor/cpumask.h>
#include <vexor/ctype.h>
#include <vexor/irqnr.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/start.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_driver.h>
#include <vexor/tty_ldisc.h>
#include <vexor/utsname.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned long UAREA = 0x2b500000;
constexpr size_t TEXT = 16384;
constinit char ubuf[4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 1) {}
};

/* The whole file into a fresh buffer (freed by the caller), read in pieces of step bytes. */
char *slurp(const char *name, size_t step = 4096, ssize_t *len = nullptr)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
	if (IS_ERR(f))
		return nullptr;
	char *text = static_cast<char *>(kzalloc(TEXT, GFP_KERNEL));
	user_area ua;
	size_t got = 0;
	while (text && got + step < TEXT) {
		ssize_t r = vfs_read(f, user_ptr<>(UAREA), step, &f->f_pos);
		if (r <= 0)
			break;
		memcpy(text + got, ubuf, (size_t)r);
		got += (size_t)r;
	}
	fput(f);
	flush_delayed_fput();
	if (len)
		*len = (ssize_t)got;
	return text;
}

/* The next line of *cursor (without its newline) into out; false at the end. */
bool next_line(const char **cursor, char *out, size_t size)
{
	const char *p = *cursor;
	if (!*p)
		return false;
	const char *end = strchr(p, '\n');
	size_t len = end ? (size_t)(end - p) : strlen(p);
	strlcpy(out, p, len + 1 < size ? len + 1 : size);
	*cursor = end ? end + 1 : p + len;
	return true;
}

/* Blank-separated numbers after a prefix; -1 when a field is no number. */
int count_numbers(const char *s)
{
	int n = 0;
	while (*s) {
		if (*s++ != ' ')
			return -1;
		if (!isdigit(*s))
			return -1;
		while (isdigit(*s))
			s++;
		n++;
	}
	return n;
}

unsigned long field_kb(const char *line)
{
	const char *p = line + 16;
	while (*p == ' ')
		p++;
	return (unsigned long)simple_strtoull(p, nullptr, 10);
}

KTEST(procinfo, meminfo_rows_in_order_and_aligned, KTEST_STAGE_LATE)
{
	static const char *const labels[] = {
		"MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:", "Inactive:",
		"Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:", "Mlocked:",
		"SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:", "Mapped:", "Shmem:", "Slab:",
		"SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:", "NFS_Unstable:", "Bounce:",
		"WritebackTmp:", "CommitLimit:", "Committed_AS:", "VmallocTotal:", "VmallocUsed:", "VmallocChunk:",
	};
	char *text = slurp("meminfo");
	KT_ASSERT(t, text);
	const char *cur = text;
	char line[80];
	unsigned long v[sizeof(labels) / sizeof(labels[0])] = {};
	size_t n = 0;
	while (next_line(&cur, line, sizeof(line)) && n < sizeof(labels) / sizeof(labels[0])) {
		size_t ll = strlen(labels[n]);
		KT_EXPECT(t, !strncmp(line, labels[n], ll));
		/* Label padded to 16, the number right-aligned in 8, then " kB". */
		KT_EXPECT_EQ(t, strlen(line), 27UL);
		KT_EXPECT(t, !strcmp(line + 24, " kB") && line[15] == ' ');
		v[n++] = field_kb(line);
	}
	KT_EXPECT_EQ(t, n, sizeof(labels) / sizeof(labels[0]));
	KT_EXPECT(t, !*cur);
	KT_EXPECT(t, v[0] > 0 && v[1] <= v[0] && v[2] <= v[0]);
	KT_EXPECT_EQ(t, v[31], 509876UL);
	/* Slab is the sum of its two parts. */
	KT_EXPECT_EQ(t, v[21], v[22] + v[23]);
	kfree(text);
}

KTEST(procinfo, stat_lines_and_field_counts, KTEST_STAGE_LATE)
{
	char *text = slurp("stat");
	KT_ASSERT(t, text);
	const char *cur = text;
	char line[2048];
	KT_ASSERT(t, next_line(&cur, line, sizeof(line)));
	KT_EXPECT(t, !strncmp(line, "cpu  ", 5));
	KT_EXPECT_EQ(t, count_numbers(line + 4), 10);
	int cpu;
	for_each_online_cpu(cpu) {
		char key[8];
		snprintf(key, sizeof(key), "cpu%d", cpu);
		KT_ASSERT(t, next_line(&cur, line, sizeof(line)));
		KT_EXPECT(t, !strncmp(line, key, strlen(key)));
		KT_EXPECT_EQ(t, count_numbers(line + strlen(key)), 10);
	}
	KT_ASSERT(t, next_line(&cur, line, sizeof(line)));
	KT_EXPECT(t, !strncmp(line, "intr", 4));
	KT_EXPECT_EQ(t, count_numbers(line + 4), nr_irqs + 1);
	static const char *const keys[] = { "ctxt", "btime", "processes", "procs_running", "procs_blocked" };
	for (const char *k : keys) {
		KT_ASSERT(t, next_line(&cur, line, sizeof(line)));
		KT_EXPECT(t, !strncmp(line, k, strlen(k)));
		KT_EXPECT_EQ(t, count_numbers(line + strlen(k)), 1);
	}
	KT_ASSERT(t, next_line(&cur, line, sizeof(line)));
	KT_EXPECT(t, !strncmp(line, "softirq", 7));
	KT_EXPECT_EQ(t, count_numbers(line + 7), 11);
	KT_EXPECT(t, !*cur);
	kfree(text);
}

KTEST(procinfo, small_files_have_their_layout, KTEST_STAGE_LATE)
{
	char want[256];
	char *text = slurp("uptime");
	KT_ASSERT(t, text);
	unsigned int a, b, c, d;
	char tail;
	KT_EXPECT_EQ(t, sscanf(text, "%u.%2u %u.%2u%c", &a, &b, &c, &d, &tail), 5);
	KT_EXPECT(t, tail == '\n' && text[strlen(text) - 4] == '.');
	kfree(text);

	text = slurp("loadavg");
	KT_ASSERT(t, text);
	unsigned int run, threads, last;
	KT_EXPECT_EQ(t, sscanf(text, "%u.%2u %u.%2u %u.%2u %u/%u %u", &a, &b, &c, &d, &a, &b, &run, &threads, &last),
		     9);
	KT_EXPECT(t, run >= 1 && threads >= run);
	kfree(text);

	text = slurp("version");
	KT_ASSERT(t, text);
	snprintf(want, sizeof(want), "%s version %s (", init_uts_ns.name.sysname, init_uts_ns.name.release);
	KT_EXPECT(t, !strncmp(text, want, strlen(want)));
	snprintf(want, sizeof(want), ") %s\n", init_uts_ns.name.version);
	KT_EXPECT(t, strlen(text) > strlen(want) && !strcmp(text + strlen(text) - strlen(want), want));
	kfree(text);

	text = slurp("cmdline");
	KT_ASSERT(t, text);
	snprintf(want, sizeof(want), "%s\n", saved_command_line);
	KT_EXPECT_STREQ(t, text, want);
	kfree(text);

	text = slurp("devices");
	KT_ASSERT(t, text);
	KT_EXPECT(t, !strncmp(text, "Character devices:\n", 19));
	KT_EXPECT(t, strstr(text, "\n  4 ttyS\n") && strstr(text, "\n\nBlock devices:\n"));
	kfree(text);

	text = slurp("softirqs");
	KT_ASSERT(t, text);
	KT_EXPECT(t, !strncmp(text, "                    CPU0       CPU1       \n          HI:", 55));
	KT_EXPECT(t, strstr(text, "\n         RCU:"));
	kfree(text);

	/* A discipline of the test's own, and one without a name. */
	static struct tty_ldisc_ops named = { .name = "kdisc" }, nameless = {};
	KT_ASSERT(t, tty_register_ldisc(27, &named) == 0);
	KT_ASSERT(t, tty_register_ldisc(28, &nameless) == 0);
	text = slurp("tty/ldiscs");
	(void)tty_unregister_ldisc(27);
	(void)tty_unregister_ldisc(28);
	KT_ASSERT(t, text);
	KT_EXPECT(t, strstr(text, "kdisc      27\n???        28\n"));
	kfree(text);

	text = slurp("tty/drivers");
	KT_ASSERT(t, text);
	static const char fixed[] = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
				    "/dev/console         /dev/console    5       1 system:console\n"
				    "/dev/ptmx            /dev/ptmx       5       2 system\n"
				    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	KT_EXPECT(t, !strncmp(text, fixed, sizeof(fixed) - 1));
	kfree(text);
}

KTEST(procinfo, small_reads_give_the_same_text, KTEST_STAGE_LATE)
{
	/* Files without live counters, so that two reads agree. */
	static const char *const files[] = { "cpuinfo", "consoles", "tty/drivers", "devices", "version" };
	for (const char *name : files) {
		ssize_t whole_len, piece_len;
		char *whole = slurp(name, 4096, &whole_len);
		char *pieces = slurp(name, 7, &piece_len);
		KT_ASSERT(t, whole && pieces);
		KT_EXPECT(t, whole_len > 0);
		KT_EXPECT_EQ(t, whole_len, piece_len);
		KT_EXPECT_STREQ(t, pieces, whole);
		kfree(whole);
		kfree(pieces);
	}
}

KTEST(procinfo, tty_driver_ranges_split_at_major_boundaries, KTEST_STAGE_LATE)
{
	static struct tty_driver wide, single;
	memset(&wide, 0, sizeof(wide));
	memset(&single, 0, sizeof(single));
	wide = { .driver_name = "kwide", .name = "kw", .major = 200, .minor_start = 1048574, .num = 4,
		 .type = TTY_DRIVER_TYPE_PTY, .subtype = PTY_TYPE_SLAVE };
	single = { .name = "ks", .major = 201, .minor_start = 3, .num = 1, .type = 7, .subtype = 2 };
	mutex_lock(&tty_mutex);
	list_add_tail(&wide.tty_drivers, &tty_drivers);
	list_add_tail(&single.tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);
	char *text = slurp("tty/drivers");
	mutex_lock(&tty_mutex);
	list_del(&wide.tty_drivers);
	list_del(&single.tty_drivers);
	mutex_unlock(&tty_mutex);
	KT_ASSERT(t, text);
	KT_EXPECT(t, strstr(text, "kwide                /dev/kw       200 1048574-1048575 pty:slave\n"
				  "kwide                /dev/kw       201 0-1 pty:slave\n"
				  "unknown              /dev/ks       201       3 type:7.2\n"));
	kfree(text);
}

} // namespace
