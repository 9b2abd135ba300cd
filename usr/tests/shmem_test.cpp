// tmpfs as user space meets it: memfd names and seals, shared anonymous
// memory across fork, sparse files and seeking, hole punching racing
// faults on the other CPU, links and renames in the tmpfs root, and a
// mount's options, remount and size limit.
#include "utest.h"
#include <uapi/stat_o32.h>
#include <uapi/statfs.h>

namespace {

constexpr size_t PAGE = 4096;
constexpr unsigned MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2;
constexpr int F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr int SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2;
constexpr int SEEK_DATA_ = 3, SEEK_HOLE_ = 4;
constexpr unsigned RENAME_EXCHANGE_ = 2, RENAME_WHITEOUT_ = 4;

bool is_err(void *p) { return (unsigned long)p >= (unsigned long)-4095; }

long memfd(const char *name, unsigned flags) { return vx_syscall(__NR_memfd_create, (long)name, flags, 0, 0, 0, 0); }
long fcntl(int fd, int cmd, long arg) { return vx_syscall(__NR_fcntl, fd, cmd, arg, 0, 0, 0); }
long ftruncate(int fd, long len) { return vx_syscall(__NR_ftruncate64, fd, 0, len, 0, 0, 0); }
long fallocate(int fd, int mode, long off, long len)
{
	return vx_syscall(__NR_fallocate, fd, mode, off, 0, len, 0);
}
long pin_to_cpu(int cpu)
{
	unsigned long mask = 1UL << cpu;
	return vx_syscall(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask, 0, 0, 0);
}
long lstat(const char *path, o32_stat64 *st) { return vx_syscall(__NR_lstat64, (long)path, (long)st, 0, 0, 0, 0); }

void *map_shared(int fd, size_t len, int prot = PROT_READ | PROT_WRITE)
{
	return vx_mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
}

} // namespace

UTEST(memfd_names_up_to_249_characters)
{
	static char name[260];
	static const struct {
		size_t len;
		unsigned flags;
		long result;	/* 0: a descriptor */
	} cases[] = {
		{249, 0, 0}, {250, 0, -EINVAL}, {0, MFD_CLOEXEC, 0}, {5, 4, -EINVAL},
	};
	for (auto &c : cases) {
		for (size_t i = 0; i < c.len; i++)
			name[i] = 'm';
		name[c.len] = 0;
		long fd = memfd(name, c.flags);
		if (c.result) {
			UT_EQ_ROW("len", fd, c.result);
			continue;
		}
		UT_EXPECT(fd >= 0);
		if (fd < 0)
			continue;
		UT_EQ(vx_syscall(__NR_fcntl, fd, 1 /* F_GETFD */, 0, 0, 0, 0), (c.flags & MFD_CLOEXEC) ? 1 : 0);
		UT_EQ(vx_pwrite((int)fd, "abc", 3, 10), 3);
		char back[4] = {};
		UT_EQ(vx_pread((int)fd, back, 3, 10), 3);
		UT_EXPECT(back[0] == 'a' && back[2] == 'c');
		vx_close((int)fd);
	}
	UT_EQ(memfd((const char *)8, 0), -EFAULT);
}

UTEST(seal_table)
{
	long plain = memfd("plain", 0);
	UT_EXPECT(plain >= 0);
	UT_EQ(fcntl((int)plain, F_GET_SEALS, 0), SEAL_SEAL);
	UT_EQ(fcntl((int)plain, F_ADD_SEALS, SEAL_WRITE), -EPERM);
	vx_close((int)plain);

	int fd = (int)memfd("sealed", MFD_ALLOW_SEALING);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char buf[PAGE];
	UT_EQ(vx_pwrite(fd, buf, PAGE, 0), (long)PAGE);
	UT_EQ(fcntl(fd, F_GET_SEALS, 0), 0);
	UT_EQ(fcntl(fd, F_ADD_SEALS, 0x20), -EINVAL);

	UT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_GROW), 0);
	UT_EQ(vx_pwrite(fd, buf, 1, PAGE), -EPERM);
	UT_EQ(ftruncate(fd, 2 * PAGE), -EPERM);
	UT_EQ(vx_pwrite(fd, buf, 1, PAGE - 1), 1);
	UT_EQ(ftruncate(fd, PAGE / 2), 0);

	UT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_SHRINK), 0);
	UT_EQ(ftruncate(fd, 10), -EPERM);

	/* The write seal waits for no writable shared mapping. */
	void *p = map_shared(fd, PAGE);
	UT_EXPECT(!is_err(p));
	UT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), -EBUSY);
	UT_EQ(vx_munmap(p, PAGE), 0);
	UT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), 0);
	UT_EQ((long)map_shared(fd, PAGE), -EPERM);
	/* Every shared mapping counts as a writable one of the page cache, so a read-only one is refused too. */
	UT_EQ((long)map_shared(fd, PAGE, PROT_READ), -EPERM);
	UT_EQ(vx_pwrite(fd, buf, 1, 0), -EPERM);
	UT_EQ(fallocate(fd, FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE, 0, 100), -EPERM);

	UT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_SEAL), 0);
	UT_EQ(fcntl(fd, F_ADD_SEALS, 0), -EPERM);
	UT_EQ(fcntl(fd, F_GET_SEALS, 0), SEAL_SEAL | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE);
	vx_close(fd);

	/* Seals are tmpfs's (a plain tmpfs file has the seal seal): a device has none. */
	int rd = (int)vx_open("/dev/null", O_RDONLY, 0);
	UT_EXPECT(rd >= 0);
	UT_EQ(fcntl(rd, F_GET_SEALS, 0), -EINVAL);
	vx_close(rd);
}

UTEST(shared_anonymous_memory_is_shared_across_fork)
{
	auto *p = (volatile unsigned *)vx_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
					       -1, 0);
	UT_EXPECT(!is_err((void *)p));
	if (is_err((void *)p))
		return;
	p[0] = 1;
	long pid = vx_fork();
	if (pid == 0) {
		p[PAGE / 4] = p[0] + 41;
		vx_exit(0);
	}
	int status = 0;
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EQ(p[PAGE / 4], 42u);
	vx_munmap((void *)p, 2 * PAGE);
}

UTEST(sparse_file_reads_zeros_and_seeks_data_and_holes)
{
	int fd = (int)memfd("sparse", 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char buf[PAGE];
	for (auto &b : buf)
		b = 7;
	UT_EQ(vx_pwrite(fd, buf, PAGE, 2 * PAGE), (long)PAGE);
	UT_EQ(vx_pwrite(fd, buf, 10, 5 * PAGE), 10);
	static char back[PAGE];
	UT_EQ(vx_pread(fd, back, PAGE, PAGE), (long)PAGE);
	bool zero = true;
	for (char c : back)
		zero &= c == 0;
	UT_EXPECT(zero);
	const long size = 5 * PAGE + 10;
	static const struct {
		long offset;
		int whence;
		long result;
	} cases[] = {
		{0, SEEK_DATA_, 2 * PAGE}, {0, SEEK_HOLE_, 0}, {2 * PAGE + 5, SEEK_HOLE_, 3 * PAGE},
		{3 * PAGE, SEEK_DATA_, 5 * PAGE}, {5 * PAGE, SEEK_HOLE_, size}, {size, SEEK_DATA_, -ENXIO},
	};
	for (auto &c : cases)
		UT_EQ_ROW("seek", vx_lseek(fd, c.offset, c.whence), c.result);
	vx_close(fd);
}

namespace {

constexpr size_t RACE_PAGES = 16;

struct race {
	volatile unsigned *map;
	volatile int *stop;
};

/* Reads every page of the mapping until told to stop: each read faults a punched page back in. */
int fault_loop(void *arg)
{
	auto *r = (race *)arg;
	(void)pin_to_cpu(1);
	unsigned long rounds = 0;
	while (!*r->stop) {
		for (size_t i = 0; i < RACE_PAGES; i++) {
			unsigned v = r->map[i * PAGE / 4];
			/* A page holds its index + 1, or 0 while punched. */
			if (v != 0 && v != i + 1)
				return 2;
		}
		rounds++;
	}
	return rounds ? 0 : 3;
}

} // namespace

UTEST(hole_punch_races_faults_on_the_other_cpu)
{
	int fd = (int)memfd("race", 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	UT_EQ(ftruncate(fd, RACE_PAGES * PAGE), 0);
	auto *map = (volatile unsigned *)map_shared(fd, RACE_PAGES * PAGE);
	auto *stop = (volatile int *)vx_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	UT_EXPECT(!is_err((void *)map) && !is_err((void *)stop));
	if (is_err((void *)map) || is_err((void *)stop))
		return;
	*stop = 0;
	race r = {map, stop};
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(fault_loop(&r));
	(void)pin_to_cpu(0);
	bool all_ok = true;
	for (int round = 0; round < 200; round++) {
		for (unsigned i = 0; i < RACE_PAGES; i++) {
			unsigned v = i + 1;
			all_ok &= vx_pwrite(fd, &v, sizeof(v), (long)(i * PAGE)) == (long)sizeof(v);
		}
		all_ok &= fallocate(fd, FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE, 0, RACE_PAGES * PAGE) == 0;
	}
	UT_EXPECT(all_ok);
	*stop = 1;
	int status = 0;
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* After the last punch every page reads as zero again. */
	bool zero = true;
	for (size_t i = 0; i < RACE_PAGES; i++)
		zero &= map[i * PAGE / 4] == 0;
	UT_EXPECT(zero);
	vx_munmap((void *)map, RACE_PAGES * PAGE);
	vx_munmap((void *)stop, PAGE);
	vx_close(fd);
}

UTEST(symlink_targets_of_127_and_128_characters)
{
	static char target[PAGE + 1];
	static char back[PAGE + 1];
	static const struct {
		size_t len;
		long result;
		uint32_t blocks;
	} cases[] = {{127, 0, 0}, {128, 0, 8}, {4095, 0, 8}, {4096, -ENAMETOOLONG, 0}};
	for (auto &c : cases) {
		for (size_t i = 0; i < c.len; i++)
			target[i] = (char)('a' + i % 26);
		target[c.len] = 0;
		UT_EQ_ROW("symlink", vx_syscall(__NR_symlink, (long)target, (long)"/tmp/sl", 0, 0, 0, 0), c.result);
		if (c.result)
			continue;
		UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/sl", (long)back, sizeof(back), 0, 0, 0), (long)c.len);
		bool same = true;
		for (size_t i = 0; i < c.len; i++)
			same &= back[i] == target[i];
		UT_EXPECT(same);
		o32_stat64 st = {};
		UT_EQ(lstat("/tmp/sl", &st), 0);
		UT_EQ_ROW("blocks", st.st_blocks_lo, c.blocks);
		UT_EQ(vx_unlink("/tmp/sl"), 0);
	}
}

UTEST(rename_whiteout_and_exchange)
{
	int fd = (int)vx_open("/tmp/wa", O_CREAT | O_RDWR, 0644);
	UT_EXPECT(fd >= 0);
	vx_close(fd);
	UT_EQ(vx_syscall(__NR_renameat2, AT_FDCWD, (long)"/tmp/wa", AT_FDCWD, (long)"/tmp/wb", RENAME_WHITEOUT_, 0), 0);
	o32_stat64 st = {};
	UT_EQ(lstat("/tmp/wa", &st), 0);
	UT_EXPECT((st.st_mode & 0170000) == 0020000 && st.st_rdev == 0);
	UT_EQ(vx_syscall(__NR_renameat2, AT_FDCWD, (long)"/tmp/wa", AT_FDCWD, (long)"/tmp/wb", RENAME_EXCHANGE_, 0), 0);
	UT_EQ(lstat("/tmp/wa", &st), 0);
	UT_EXPECT((st.st_mode & 0170000) == 0100000);
	UT_EQ(vx_syscall(__NR_renameat2, AT_FDCWD, (long)"/tmp/wa", AT_FDCWD, (long)"/tmp/wb", 0x40, 0), -EINVAL);
	UT_EQ(vx_unlink("/tmp/wa"), 0);
	UT_EQ(vx_unlink("/tmp/wb"), 0);
}

namespace {

constexpr unsigned long MS_REMOUNT_ = 32;

const char *find(const char *hay, const char *needle)
{
	size_t n = vx_strlen(needle);
	for (; *hay; hay++)
		if (!vx_strncmp(hay, needle, n))
			return hay;
	return nullptr;
}

long mount(const char *dir, unsigned long flags, const char *data)
{
	return vx_syscall(__NR_mount, (long)"tmpfs", (long)dir, (long)"tmpfs", (long)flags, (long)data, 0);
}

/* Whether the line of /proc/self/mounts for dir holds text. */
bool mount_line_has(const char *dir, const char *text)
{
	static char buf[8192];
	long fd = vx_open("/proc/self/mounts", O_RDONLY, 0);
	if (fd < 0)
		return false;
	long n = 0, r;
	while ((r = vx_read((int)fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	vx_close((int)fd);
	buf[n] = 0;
	char want[64];
	vx_snprintf(want, sizeof(want), "tmpfs %s tmpfs ", dir);
	for (char *line = buf; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		if (!*end)
			end = nullptr;
		else
			*end = 0;
		bool match = !vx_strncmp(line, want, vx_strlen(want)) && find(line, text);
		if (match)
			return true;
		if (!end)
			break;
		line = end + 1;
	}
	return false;
}

} // namespace

UTEST(mount_options_remount_and_the_size_limit)
{
	const char *dir = "/tmp/lim";
	long r = vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0);
	UT_EXPECT(r == 0 || r == -EEXIST);
	const char *bad[] = {"size=12q", "bogus=1", "mode", "mode=9", "nr_inodes=1x", "mpol=default", "uid=-1"};
	for (const char *b : bad)
		UT_EQ_ROW(b, mount(dir, 0, b), -EINVAL);

	UT_EQ(mount(dir, 0, "size=64k,nr_inodes=8,mode=0711,uid=5,gid=6"), 0);
	o32_stat64 st = {};
	UT_EQ(lstat(dir, &st), 0);
	UT_EQ(st.st_mode, 040711u);
	UT_EQ(st.st_uid, 5u);
	UT_EQ(st.st_gid, 6u);
	UT_EXPECT(mount_line_has(dir, ",size=64k,nr_inodes=8,mode=711,uid=5,gid=6"));
	o32_statfs64 sf = {};
	UT_EQ(vx_syscall(__NR_statfs64, (long)dir, sizeof(sf), (long)&sf, 0, 0, 0), 0);
	UT_EQ(sf.f_blocks[0], 16u);
	UT_EQ(sf.f_files[0], 8u);
	UT_EQ(sf.f_ffree[0], 7u);	/* the root takes one */

	/* Filled to its size: a short write, then ENOSPC. */
	static char chunk[128 * 1024];
	memset(chunk, 'x', sizeof(chunk));
	long fd = vx_open("/tmp/lim/big", O_RDWR | O_CREAT, 0600);
	UT_EXPECT(fd >= 0);
	UT_EQ(vx_write((int)fd, chunk, sizeof(chunk)), 65536L);
	UT_EQ(vx_write((int)fd, chunk, 1), (long)-ENOSPC);

	/* Remounting below what is used is refused; growing lets the file grow. */
	UT_EQ(mount(dir, MS_REMOUNT_, "size=32k"), -EINVAL);
	UT_EQ(mount(dir, MS_REMOUNT_, "size=128k,mode=0700,uid=9"), 0);
	UT_EQ(vx_write((int)fd, chunk, 4096), 4096L);
	vx_close((int)fd);
	UT_EXPECT(mount_line_has(dir, ",size=128k,nr_inodes=8,mode=711,uid=5,gid=6"));	/* mode and ids stay */

	/* Inodes: the root and the file use two of eight. */
	char name[32];
	int made = 0;
	for (int i = 0; i < 8; i++) {
		vx_snprintf(name, sizeof(name), "/tmp/lim/f%d", i);
		long f = vx_open(name, O_RDWR | O_CREAT, 0600);
		if (f < 0) {
			UT_EQ(f, (long)-ENOSPC);
			break;
		}
		vx_close((int)f);
		made++;
	}
	UT_EQ(made, 6);
	UT_EQ(mount(dir, MS_REMOUNT_, "nr_inodes=4"), -EINVAL);	/* fewer than are in use */
	UT_EQ(vx_syscall(__NR_umount, (long)dir, 0, 0, 0, 0, 0), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("shmem", argc, argv);
}
