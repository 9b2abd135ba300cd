// Anonymous mappings, protections, the break and the fork copy.
#include "utest.h"

namespace {

constexpr size_t PAGE = 4096;

bool is_err(void *p) { return (unsigned long)p >= (unsigned long)-4095; }

void *anon(size_t len, int prot = PROT_READ | PROT_WRITE)
{
	return vx_mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

volatile char *fault_at;

/* A fault's handler in a child: exits with 100 + the fault's code, or 99 for a wrong address. */
void on_segv(int, siginfo_t *info, void *)
{
	if (info->si_addr != (void *)fault_at)
		vx_exit(99);
	vx_exit(100 + VX_SI(info->si_code));
}

struct touch {
	volatile char *addr;
	bool write;
};

/* A user access to the kernel's segments is an address error, not a page fault. */
void on_bus(int, siginfo_t *, void *)
{
	vx_exit(200);
}

int touch_in_child(void *arg)
{
	auto *t = (touch *)arg;
	fault_at = t->addr;
	vx_siginfo_handler(SIGSEGV, on_segv, 0);
	vx_siginfo_handler(SIGBUS, on_bus, 0);
	if (t->write)
		*t->addr = 1;
	else
		(void)*t->addr;
	return 0;
}

/* 0 if the access went through; 100 + si_code of its SIGSEGV, or 200 for a SIGBUS, otherwise. */
int access_code(volatile char *addr, bool write)
{
	touch t = {addr, write};
	int status = ut_in_child(touch_in_child, &t, 10000);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A small /proc file whole, or an error. */
long read_file(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_read((int)fd, buf, size - 1);
	vx_close((int)fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

long write_file(const char *path, const char *text)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_write((int)fd, text, vx_strlen(text));
	vx_close((int)fd);
	return n;
}

/* Drops CAP_SYS_RAWIO (17) from this process's effective and permitted sets. */
long drop_rawio()
{
	struct {
		uint32_t version;
		int pid;
	} header = {0x20080522, 0};
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2] = {};
	long r = vx_syscall(__NR_capget, (long)&header, (long)data, 0, 0, 0, 0);
	if (r)
		return r;
	data[0].effective &= ~(1u << 17);
	data[0].permitted &= ~(1u << 17);
	return vx_syscall(__NR_capset, (long)&header, (long)data, 0, 0, 0, 0);
}

struct low_map {
	unsigned long addr;
	bool fixed;
};

/* In a child without CAP_SYS_RAWIO: 0 when the mapping landed where asked (or, unfixed, at or above 64 KiB), else 100 + errno. */
int low_map_in_child(void *arg)
{
	auto *m = (low_map *)arg;
	if (drop_rawio())
		return 99;
	void *p = vx_mmap((void *)m->addr, PAGE, PROT_READ | PROT_WRITE,
			  MAP_PRIVATE | MAP_ANONYMOUS | (m->fixed ? MAP_FIXED : 0), -1, 0);
	if (is_err(p))
		return 100 + (int)-(long)p;
	if (m->fixed ? (unsigned long)p != m->addr : (unsigned long)p < 0x10000)
		return 98;
	return 0;
}

} // namespace

UTEST(anonymous_memory_is_zero_and_keeps_what_is_written)
{
	auto *p = (unsigned char *)anon(3 * PAGE);
	UT_EXPECT(!is_err(p));
	if (is_err(p))
		return;
	bool zero = true;
	for (size_t i = 0; i < 3 * PAGE; i++)
		zero &= p[i] == 0;
	UT_EXPECT(zero);
	for (size_t i = 0; i < 3 * PAGE; i += 512)
		p[i] = (unsigned char)(i / 512 + 1);
	bool kept = true;
	for (size_t i = 0; i < 3 * PAGE; i += 512)
		kept &= p[i] == (unsigned char)(i / 512 + 1);
	UT_EXPECT(kept);
	UT_EQ(vx_munmap(p, 3 * PAGE), 0);
}

UTEST(access_follows_the_mapping_and_its_protection)
{
	auto *p = (volatile char *)anon(4 * PAGE);
	UT_EXPECT(!is_err((void *)p));
	if (is_err((void *)p))
		return;
	p[0] = 'a';
	p[3 * PAGE] = 'd';
	UT_EQ(vx_munmap((void *)(p + PAGE), PAGE), 0);		/* a hole at page 1 */
	UT_EQ(vx_mprotect((void *)(p + 2 * PAGE), PAGE, PROT_READ), 0);
	UT_EQ(vx_mprotect((void *)(p + 3 * PAGE), PAGE, PROT_NONE), 0);
	struct {
		const char *row;
		volatile char *addr;
		bool write;
		int want;
	} rows[] = {
		{"read of a mapped page", p, false, 0},
		{"write of a mapped page", p + 17, true, 0},
		{"read in the hole", p + PAGE + 5, false, 100 + VX_SI(SEGV_MAPERR)},
		{"write to read-only", p + 2 * PAGE + 8, true, 100 + VX_SI(SEGV_ACCERR)},
		{"read of read-only", p + 2 * PAGE, false, 0},
		{"read of PROT_NONE", p + 3 * PAGE, false, 100 + VX_SI(SEGV_ACCERR)},
		{"kernel address", (volatile char *)0x80000010, false, 200},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, access_code(r.addr, r.write), r.want);
	/* The protection came back whole, with the page's contents. */
	UT_EQ(vx_mprotect((void *)(p + 3 * PAGE), PAGE, PROT_READ | PROT_WRITE), 0);
	UT_EQ(p[3 * PAGE], 'd');
	UT_EQ(p[0], 'a');
	vx_munmap((void *)p, 4 * PAGE);
}

UTEST(map_fixed_replaces_what_was_there)
{
	auto *p = (volatile char *)anon(2 * PAGE);
	UT_EXPECT(!is_err((void *)p));
	if (is_err((void *)p))
		return;
	p[PAGE] = 'x';
	p[0] = 'y';
	void *q = vx_mmap((void *)(p + PAGE), PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	UT_EXPECT(q == (void *)(p + PAGE));
	UT_EQ(p[PAGE], 0);
	UT_EQ(p[0], 'y');
	vx_munmap((void *)p, 2 * PAGE);
}

UTEST(bad_mapping_requests_are_refused)
{
	auto *p = (char *)anon(PAGE);
	auto *gone = (char *)anon(PAGE);
	vx_munmap(gone, PAGE);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"length 0", (long)vx_mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), -EINVAL},
		{"neither shared nor private", (long)vx_mmap(nullptr, PAGE, PROT_READ, MAP_ANONYMOUS, -1, 0), -EINVAL},
		{"fixed at an unaligned address", (long)vx_mmap((void *)0x10000123, PAGE, PROT_READ,
								 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), -EINVAL},
		{"file mapping of a bad descriptor", (long)vx_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, 77, 0), -EBADF},
		{"munmap unaligned", vx_munmap(p + 1, PAGE), -EINVAL},
		{"munmap of kernel space", vx_munmap((void *)0x80000000, PAGE), -EINVAL},
		{"mprotect unaligned", vx_mprotect(p + 1, PAGE, PROT_READ), -EINVAL},
		{"mprotect of unmapped space", vx_mprotect(gone, PAGE, PROT_READ), -ENOMEM},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	vx_munmap(p, PAGE);
}

UTEST(break_grows_zeroed_and_stays_above_its_floor)
{
	unsigned long start = (unsigned long)vx_brk(0);
	UT_EXPECT(start > 0x00400000);
	unsigned long want = start + 3 * PAGE;
	UT_EQ(vx_brk(want), want);
	auto *b = (volatile char *)start;
	bool zero = true;
	for (unsigned long i = 0; i < 3 * PAGE; i += 256)
		zero &= b[i] == 0;
	UT_EXPECT(zero);
	b[2 * PAGE] = 'z';
	/* Below the program's own data it does not go: the old break stays. */
	UT_EQ(vx_brk(0x00400000), want);
	/* Shrinking gives the pages back: touching them faults. */
	unsigned long top = (start + PAGE - 1) & ~(PAGE - 1);
	UT_EQ(vx_brk(start), start);
	UT_EQ(access_code((volatile char *)top + PAGE, false), 100 + VX_SI(SEGV_MAPERR));
	/* Growing again brings zeroed pages, not the old ones. */
	UT_EQ(vx_brk(want), want);
	UT_EQ(b[2 * PAGE], 0);
	vx_brk(start);
}

namespace {
volatile int cow_value;
int cow_child(void *)
{
	int seen = cow_value;
	cow_value = 2;
	return seen * 10 + cow_value;
}
} // namespace

namespace {

/* A bus error's handler in a child: exits with 150 + the fault's code, or 99 for a wrong address. */
void on_bus_code(int, siginfo_t *info, void *)
{
	if (info->si_addr != (void *)fault_at)
		vx_exit(99);
	vx_exit(150 + VX_SI(info->si_code));
}

int touch_file_in_child(void *arg)
{
	auto *t = (touch *)arg;
	fault_at = t->addr;
	vx_siginfo_handler(SIGBUS, on_bus_code, 0);
	vx_siginfo_handler(SIGSEGV, on_segv, 0);
	if (t->write)
		*t->addr = 1;
	else
		(void)*t->addr;
	return 0;
}

} // namespace

/* A file mapping reaches to the file's last page; the pages after it give SIGBUS, shared or private. */
UTEST(a_file_mappings_last_page_works_and_the_next_gives_sigbus)
{
	const char path[] = "/tmp/utest-mm-bus";
	vx_unlink(path);
	long fd = vx_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	/* One and a half pages: the second page is the last, half of it past the end. */
	static char buf[PAGE + PAGE / 2];
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (char)('a' + i % 26);
	UT_EQ(vx_write((int)fd, buf, sizeof(buf)), (long)sizeof(buf));
	const int kinds[] = {MAP_SHARED, MAP_PRIVATE};
	for (int kind : kinds) {
		auto *p = (volatile char *)vx_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, kind, (int)fd, 0);
		UT_EXPECT(!is_err((void *)p));
		if (is_err((void *)p))
			continue;
		UT_EQ(p[PAGE + PAGE / 2 - 1], buf[sizeof(buf) - 1]);
		/* The rest of the last page reads as zeros. */
		UT_EQ(p[2 * PAGE - 1], 0);
		struct {
			const char *row;
			volatile char *addr;
			bool write;
			int want;
		} rows[] = {
			{"write in the last page", p + PAGE + 5, true, 0},
			{"write past the end in the last page", p + 2 * PAGE - 2, true, 0},
			{"read of the next page", p + 2 * PAGE, false, 150 + VX_SI(BUS_ADRERR)},
			{"write to the next page", p + 2 * PAGE + 100, true, 150 + VX_SI(BUS_ADRERR)},
		};
		for (auto &r : rows) {
			touch t = {r.addr, r.write};
			int status = ut_in_child(touch_file_in_child, &t, 10000);
			UT_EQ_ROW(r.row, WIFEXITED(status) ? WEXITSTATUS(status) : -1, r.want);
		}
		vx_munmap((void *)p, 3 * PAGE);
	}
	vx_close((int)fd);
	vx_unlink(path);
}

namespace {

/* The line of a maps listing that starts with prefix, or null. */
const char *maps_line(const char *maps, const char *prefix)
{
	size_t n = vx_strlen(prefix);
	for (const char *p = maps; *p; p++)
		if ((p == maps || p[-1] == '\n') && !vx_strncmp(p, prefix, n))
			return p;
	return nullptr;
}

/* Whether the line at l (up to its newline) is exactly want. */
bool line_is(const char *l, const char *want)
{
	size_t n = vx_strlen(want);
	return l && !vx_strncmp(l, want, n) && l[n] == '\n';
}

} // namespace

/* /proc/self/maps lists what this program mapped: each piece with its rights, offset and file. */
UTEST(proc_self_maps_matches_what_was_mapped)
{
	const char path[] = "/tmp/utest-mm-maps";
	vx_unlink(path);
	long fd = vx_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char page[PAGE];
	for (int i = 0; i < 4; i++)
		UT_EQ(vx_write((int)fd, page, PAGE), (long)PAGE);
	auto *a = (char *)anon(3 * PAGE);
	auto *f = (char *)vx_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, (int)fd, PAGE);
	UT_EXPECT(!is_err(a) && !is_err(f));
	if (is_err(a) || is_err(f))
		return;
	/* Three pieces of one mapping, with rights no neighbour shares. */
	UT_EQ(vx_mprotect(a, PAGE, PROT_READ | PROT_EXEC), 0);
	UT_EQ(vx_mprotect(a + PAGE, PAGE, PROT_READ), 0);
	UT_EQ(vx_mprotect(a + 2 * PAGE, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC), 0);

	vx_syscall(__NR_mkdir, (long)"/tmp/proc", 0755, 0, 0, 0, 0);
	UT_EQ(vx_syscall(__NR_mount, (long)"proc", (long)"/tmp/proc", (long)"proc", 0, 0, 0), 0);
	static char maps[16384];
	UT_EXPECT(read_file("/tmp/proc/self/maps", maps, sizeof(maps)) > 0);
	char want[128];
	const char *perms[] = {"r-xp", "r--p", "rwxp"};
	for (int i = 0; i < 3; i++) {
		vx_snprintf(want, sizeof(want), "%08lx-%08lx %s 00000000 00:00 0 ", (unsigned long)a + i * PAGE,
			    (unsigned long)a + (i + 1) * PAGE, perms[i]);
		UT_EXPECT(line_is(maps_line(maps, want), want));
	}
	/* The file's line: offset in bytes, a device and inode, and the path in the column after 48. */
	vx_snprintf(want, sizeof(want), "%08lx-%08lx r--s 00001000 ", (unsigned long)f, (unsigned long)f + 2 * PAGE);
	const char *l = maps_line(maps, want);
	UT_EXPECT(l != nullptr);
	if (l) {
		UT_EXPECT(!vx_strncmp(l + 49, "/tmp/utest-mm-maps\n", 19));
		/* After the two-digit device numbers, the file's inode, which is not 0. */
		UT_EXPECT(l[34] == ':' && vx_strncmp(l + 38, "0 ", 2) != 0);
	}

	/* Unmapped pieces leave the listing. */
	UT_EQ(vx_munmap(a + PAGE, PAGE), 0);
	UT_EQ(vx_munmap(f, 2 * PAGE), 0);
	UT_EXPECT(read_file("/tmp/proc/self/maps", maps, sizeof(maps)) > 0);
	vx_snprintf(want, sizeof(want), "%08lx-", (unsigned long)a + PAGE);
	UT_EXPECT(!maps_line(maps, want));
	vx_snprintf(want, sizeof(want), "%08lx-", (unsigned long)f);
	UT_EXPECT(!maps_line(maps, want));
	vx_snprintf(want, sizeof(want), "%08lx-%08lx r-xp ", (unsigned long)a, (unsigned long)a + PAGE);
	UT_EXPECT(maps_line(maps, want));
	vx_syscall(__NR_umount, (long)"/tmp/proc", 2 /* MNT_DETACH */, 0, 0, 0, 0);
	vx_munmap(a, 3 * PAGE);
	vx_close((int)fd);
	vx_unlink(path);
}

UTEST(fork_copies_memory_on_write_both_ways)
{
	cow_value = 1;
	auto *p = (volatile int *)anon(PAGE);
	*p = 5;
	int status = ut_in_child(cow_child, nullptr, 10000);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 12);		/* saw 1, wrote its own 2 */
	UT_EQ(cow_value, 1);			/* the parent's copy is untouched */
	UT_EQ(*p, 5);
	vx_munmap((void *)p, PAGE);
}

// vm.mmap_min_addr is the lowest address a task without CAP_SYS_RAWIO may
// map: a fixed mapping below it is refused, a hint below it is raised to
// it, and the limit follows what is written to the file.
UTEST(mmap_min_addr_file_sets_the_lowest_mappable_address)
{
	vx_syscall(__NR_mkdir, (long)"/tmp/proc", 0755, 0, 0, 0, 0);
	UT_EQ(vx_syscall(__NR_mount, (long)"proc", (long)"/tmp/proc", (long)"proc", 0, 0, 0), 0);
	char buf[32];
	UT_EQ(read_file("/tmp/proc/sys/vm/mmap_min_addr", buf, sizeof(buf)), 5);
	UT_EQ(vx_strcmp(buf, "4096\n"), 0);
	UT_EQ(read_file("/tmp/proc/sys/kernel/cap_last_cap", buf, sizeof(buf)), 3);
	UT_EQ(vx_strcmp(buf, "37\n"), 0);
	UT_EQ(write_file("/tmp/proc/sys/kernel/cap_last_cap", "5"), -EACCES);

	UT_EQ(write_file("/tmp/proc/sys/vm/mmap_min_addr", "65536"), 5);
	UT_EQ(read_file("/tmp/proc/sys/vm/mmap_min_addr", buf, sizeof(buf)), 6);
	UT_EQ(vx_strcmp(buf, "65536\n"), 0);
	struct {
		const char *row;
		low_map map;
		int want;
	} rows[] = {
		{"fixed at 0", {0, true}, 100 + EPERM},
		{"fixed just below", {0xf000, true}, 100 + EPERM},
		{"fixed at the limit", {0x10000, true}, 0},
		{"hint below is raised", {0x2000, false}, 0},
	};
	for (auto &r : rows) {
		low_map m = r.map;
		int status = ut_in_child(low_map_in_child, &m, 10000);
		UT_EQ_ROW(r.row, WIFEXITED(status) ? WEXITSTATUS(status) : -1, r.want);
	}
	UT_EQ(write_file("/tmp/proc/sys/vm/mmap_min_addr", "4096"), 4);
	low_map at_page = {0x1000, true};
	int status = ut_in_child(low_map_in_child, &at_page, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
	vx_syscall(__NR_umount, (long)"/tmp/proc", 2 /* MNT_DETACH */, 0, 0, 0, 0);
}

// The commit settings under /proc/sys/vm: the policy takes 0 to 2, the
// strict limit's RAM part is a ratio or a size (setting one clears the
// other), and the mapping-count limit applies to the next mapping.
UTEST(commit_and_map_count_files_steer_the_mapping_calls)
{
	vx_syscall(__NR_mkdir, (long)"/tmp/proc", 0755, 0, 0, 0, 0);
	UT_EQ(vx_syscall(__NR_mount, (long)"proc", (long)"/tmp/proc", (long)"proc", 0, 0, 0), 0);
	const char *policy = "/tmp/proc/sys/vm/overcommit_memory", *ratio = "/tmp/proc/sys/vm/overcommit_ratio",
		   *kbytes = "/tmp/proc/sys/vm/overcommit_kbytes", *count = "/tmp/proc/sys/vm/max_map_count";
	char buf[32];
	struct {
		const char *file, *text;
	} defaults[] = {
		{policy, "0\n"}, {ratio, "50\n"}, {kbytes, "0\n"}, {count, "65530\n"},
	};
	for (auto &d : defaults) {
		UT_EXPECT(read_file(d.file, buf, sizeof(buf)) > 0);
		UT_EQ_ROW(d.file, vx_strcmp(buf, d.text), 0);
	}
	UT_EXPECT(read_file("/tmp/proc/sys/vm/user_reserve_kbytes", buf, sizeof(buf)) > 1);
	UT_EXPECT(read_file("/tmp/proc/sys/vm/admin_reserve_kbytes", buf, sizeof(buf)) > 1);
	UT_EQ(write_file(policy, "3"), -EINVAL);

	/* A one-MiB strict limit refuses a large charged mapping; an uncharged one still goes. */
	UT_EQ(write_file(kbytes, "1024"), 4);
	UT_EQ(read_file(ratio, buf, sizeof(buf)), 2);
	UT_EQ(vx_strcmp(buf, "0\n"), 0);
	UT_EQ(write_file(policy, "2"), 1);
	void *charged = anon(64 << 20);
	void *uncharged = anon(64 << 20, PROT_READ);
	UT_EQ(write_file(policy, "0"), 1);
	UT_EQ(write_file(ratio, "50"), 2);
	UT_EQ(read_file(kbytes, buf, sizeof(buf)), 2);
	UT_EQ(vx_strcmp(buf, "0\n"), 0);
	UT_EQ((long)charged, -ENOMEM);
	UT_EXPECT(!is_err(uncharged));
	if (!is_err(charged))
		vx_munmap(charged, 64 << 20);
	if (!is_err(uncharged))
		vx_munmap(uncharged, 64 << 20);

	/* A limit below the present count refuses the next mapping. */
	UT_EQ(write_file(count, "1"), 1);
	void *over = anon(PAGE);
	UT_EQ(write_file(count, "65530"), 5);
	UT_EQ((long)over, -ENOMEM);
	if (!is_err(over))
		vx_munmap(over, PAGE);
	void *fine = anon(PAGE);
	UT_EXPECT(!is_err(fine));
	vx_munmap(fine, PAGE);
	vx_syscall(__NR_umount, (long)"/tmp/proc", 2 /* MNT_DETACH */, 0, 0, 0, 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("mm", argc, argv);
}
