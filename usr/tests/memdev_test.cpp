// The memory devices of major 1: sinks, sources, the open dispatch, /dev/mem's bounds and
// mappings; the random devices with their ioctls, getrandom and kernel.random; /proc/misc.
#include "utest.h"
#include <uapi/random.h>
#include <uapi/stat.h>
#include <uapi/stat_o32.h>

namespace {

long mknod(const char *path, unsigned int mode, unsigned int major, unsigned int minor)
{
	/* The call's 32-bit device number: major in bits 8-19, the minor's low byte below it, the rest above. */
	unsigned long dev = (major << 8) | (minor & 0xff) | ((minor & ~0xffu) << 12);
	return vx_syscall(__NR_mknod, (long)path, (long)mode, (long)dev, 0, 0, 0);
}

long ioctl(long fd, unsigned int cmd, void *arg)
{
	return vx_syscall(__NR_ioctl, fd, (long)cmd, (long)arg, 0, 0, 0);
}

long getrandom(void *buf, size_t n, unsigned int flags)
{
	return vx_syscall(__NR_getrandom, (long)buf, (long)n, (long)flags, 0, 0, 0);
}

/* The input pool's estimate in bits, through fd (a random device). */
int entropy(long fd)
{
	int bits = -1;
	return ioctl(fd, RNDGETENTCNT, &bits) == 0 ? bits : -1;
}

/* /proc for the sysctl and misc files, mounted once. */
bool proc_mounted()
{
	long fd = vx_open("/proc/sys/kernel/random/poolsize", O_RDONLY, 0);
	if (fd >= 0) {
		vx_close((int)fd);
		return true;
	}
	return vx_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0) == 0;
}

/* The text of a small file (NUL-terminated), or its open or read error. */
long read_text(const char *path, char *buf, size_t n)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long len = vx_read((int)fd, buf, n - 1);
	vx_close((int)fd);
	buf[len > 0 ? len : 0] = 0;
	return len;
}

long write_text(const char *path, const char *text)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vx_write((int)fd, text, vx_strlen(text));
	vx_close((int)fd);
	return r;
}

bool all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

} // namespace

UTEST(sinks_and_sources_behave_as_their_names_say)
{
	static unsigned char buf[10000];
	struct row {
		const char *path;
		long read_result;	/* of a 10000-byte read */
		long write_result;	/* of a 100-byte write */
	} rows[] = {
		{ "/dev/null", 0, 100 },
		{ "/dev/zero", 10000, 100 },
		{ "/dev/full", 10000, -ENOSPC },
	};
	for (const row &r : rows) {
		long fd = vx_open(r.path, O_RDWR, 0);
		UT_EXPECT(fd >= 0);
		if (fd < 0)
			continue;
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = 0xa5;
		UT_EQ_ROW(r.path, vx_read((int)fd, buf, sizeof(buf)), r.read_result);
		if (r.read_result > 0)
			UT_EXPECT(all_zero(buf, (size_t)r.read_result));
		UT_EQ_ROW(r.path, vx_write((int)fd, buf, 100), r.write_result);
		/* Seeking these never moves anywhere. */
		UT_EQ_ROW(r.path, vx_lseek((int)fd, 12345, SEEK_SET), 0);
		UT_EQ_ROW(r.path, vx_lseek((int)fd, -5, SEEK_END), 0);
		vx_close((int)fd);
	}
}

UTEST(minors_without_a_device_do_not_open)
{
	const unsigned int minors[] = { 0, 4, 6, 10, 12, 200 };
	for (unsigned int m : minors) {
		UT_EQ(mknod("/tmp/memdev", S_IFCHR | 0600, 1, m), 0);
		UT_EQ_ROW("minor", vx_open("/tmp/memdev", O_RDONLY, 0), -ENXIO);
		vx_unlink("/tmp/memdev");
	}
}

UTEST(physical_memory_reads_stop_at_the_end_of_the_direct_map)
{
	UT_EQ(mknod("/tmp/mem", S_IFCHR | 0600, 1, 1), 0);
	long fd = vx_open("/tmp/mem", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		UT_EQ(fd, 0);
	if (fd >= 0) {
		char word[4];
		/* The first page of RAM is there; far beyond the system's RAM is not. */
		UT_EQ(vx_read((int)fd, word, sizeof(word)), 4);
		UT_EQ(vx_lseek((int)fd, 0x1fff0000, SEEK_SET), 0x1fff0000);
		UT_EQ(vx_read((int)fd, word, sizeof(word)), -EFAULT);
		/* Positions up to 0xfffff000 are accepted, none beyond. */
		UT_EQ(vx_lseek((int)fd, 0, SEEK_SET), 0);
		UT_EQ(vx_lseek((int)fd, -1, SEEK_SET), -EOVERFLOW);
		vx_close((int)fd);
	}
	vx_unlink("/tmp/mem");
}

UTEST(devtmpfs_gives_the_memory_devices_their_nodes_and_modes)
{
	struct row {
		const char *path;
		unsigned int minor;
		unsigned int mode;
	} rows[] = {
		{ "/dev/mem", 1, 0600 }, { "/dev/null", 3, 0666 }, { "/dev/zero", 5, 0666 },
		{ "/dev/full", 7, 0666 }, { "/dev/random", 8, 0666 }, { "/dev/urandom", 9, 0666 },
		{ "/dev/kmsg", 11, 0644 },
	};
	for (const row &r : rows) {
		struct o32_stat64 st = {};
		UT_EQ_ROW(r.path, vx_syscall(__NR_stat64, (long)r.path, (long)&st, 0, 0, 0, 0), 0);
		UT_EQ_ROW(r.path, st.st_mode, S_IFCHR | r.mode);
		UT_EQ_ROW(r.path, st.st_rdev, (1u << 8) | r.minor);
	}
}

UTEST(physical_memory_maps_the_frames_it_reads)
{
	long fd = vx_open("/dev/mem", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	/* The kernel's first code page: the same bytes through read and through a mapping. */
	static unsigned char by_read[4096];
	UT_EQ(vx_lseek((int)fd, 0x1000, SEEK_SET), 0x1000);
	UT_EQ(vx_read((int)fd, by_read, sizeof(by_read)), 4096);
	auto *map = static_cast<unsigned char *>(vx_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0x1000));
	UT_EXPECT((long)map > 0);
	if ((long)map > 0) {
		UT_EQ(memcmp(map, by_read, sizeof(by_read)), 0);
		UT_EQ(vx_munmap(map, 4096), 0);
	}
	vx_close((int)fd);

	/* Kernel virtual memory: the same page at its direct-map address; a page offset below it has no frame. */
	fd = vx_open("/dev/kmem", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	map = (unsigned char *)vx_syscall(__NR_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 0x80001);
	UT_EXPECT((long)map > 0);
	if ((long)map > 0) {
		UT_EQ(memcmp(map, by_read, sizeof(by_read)), 0);
		UT_EQ(vx_munmap(map, 4096), 0);
	}
	UT_EQ(vx_syscall(__NR_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 0x1), -EIO);
	vx_close((int)fd);
}

/*
 * Sets a kernel.random tunable for a test's scope.  A full input pool
 * pushes to the output pools later, from a work item; a write threshold
 * at the pool's size keeps those pushes from changing the estimates a
 * test compares.
 */
struct tunable {
	const char *path;
	const char *restore;
	tunable(int *failures, const char *name, const char *value, const char *old) : path(name), restore(old)
	{
		UT_EQ_ROW(name, write_text(name, value), (long)vx_strlen(value));
	}
	~tunable() { write_text(path, restore); }
};

constexpr const char *write_threshold = "/proc/sys/kernel/random/write_wakeup_threshold";
constexpr const char *reseed_secs = "/proc/sys/kernel/random/urandom_min_reseed_secs";

UTEST(random_device_blocks_credits_and_clamps_through_its_ioctls)
{
	UT_EXPECT(proc_mounted());
	tunable no_push(failures, write_threshold, "4096", "896");
	long fd = vx_open("/dev/random", O_RDWR | O_NONBLOCK, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static unsigned char buf[4096];
	/* Empty estimates: the blocking pool has nothing to give and says so at once. */
	UT_EQ(ioctl(fd, RNDZAPENTCNT, nullptr), 0);
	UT_EQ(vx_read((int)fd, buf, sizeof(buf)), -EAGAIN);
	UT_EQ(getrandom(buf, 16, GRND_RANDOM | GRND_NONBLOCK), -EAGAIN);
	UT_EXPECT(entropy(fd) < 8);

	/* Written data is mixed, never credited. */
	UT_EQ(vx_write((int)fd, buf, 512), 512);
	UT_EXPECT(entropy(fd) < 8);

	/* 4096 bits into an empty pool are worth 2496 of its 4096; a debit takes away exactly. */
	UT_EQ(ioctl(fd, RNDZAPENTCNT, nullptr), 0);
	int bits = 4096;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	int got = entropy(fd);
	UT_EXPECT(got >= 2496 && got < 2496 + 8);
	bits = -100;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	UT_EXPECT(entropy(fd) >= got - 100 && entropy(fd) < got - 100 + 8);
	/* A huge credit is clamped, not wrapped: the pool ends (nearly) full, never above its size. */
	bits = 0x7fffffff;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	got = entropy(fd);
	UT_EXPECT(got >= 4095 && got <= 4096);

	/* Now there is entropy: one read gives at most 512 bytes. */
	long n = vx_read((int)fd, buf, sizeof(buf));
	UT_EXPECT(n > 0 && n <= 512);

	struct {
		int entropy_count;
		int buf_size;
		unsigned char bytes[8];
	} add = { -1, 8, {} };
	UT_EQ(ioctl(fd, RNDADDENTROPY, &add), -EINVAL);
	add.entropy_count = 16;
	UT_EQ(ioctl(fd, RNDZAPENTCNT, nullptr), 0);
	UT_EQ(ioctl(fd, RNDADDENTROPY, &add), 0);
	got = entropy(fd);
	UT_EXPECT(got >= 11 && got < 11 + 8);
	UT_EQ(ioctl(fd, 0x5200, nullptr), -EINVAL);
	UT_EQ(ioctl(fd, RNDGETENTCNT, (void *)0x90000000), -EFAULT);
	vx_close((int)fd);
}

volatile int sigio_seen;

void on_sigio(int) { sigio_seen = sigio_seen + 1; }

UTEST(random_device_tells_its_async_owner_when_entropy_arrives)
{
	/* The o32 ABI's fcntl requests. */
	constexpr long F_SETFL_ = 4, F_SETOWN_ = 24;
	long fd = vx_open("/dev/random", O_RDONLY | O_NONBLOCK, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	vx_signal(SIGIO, on_sigio, 0);
	UT_EQ(vx_syscall(__NR_fcntl, fd, F_SETOWN_, vx_getpid(), 0, 0, 0), 0);
	UT_EQ(vx_syscall(__NR_fcntl, fd, F_SETFL_, O_NONBLOCK | FASYNC, 0, 0, 0), 0);
	sigio_seen = 0;
	int bits = 128;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	UT_EXPECT(sigio_seen > 0);

	/* Off again: the owner hears no more. */
	UT_EQ(vx_syscall(__NR_fcntl, fd, F_SETFL_, O_NONBLOCK, 0, 0, 0), 0);
	sigio_seen = 0;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	UT_EQ(sigio_seen, 0);
	vx_signal(SIGIO, SIG_IGN, 0);
	vx_close((int)fd);
}

UTEST(urandom_and_getrandom_never_run_dry)
{
	UT_EXPECT(proc_mounted());
	static unsigned char buf[1000];
	UT_EQ(getrandom(buf, 16, 0x4), -EINVAL);
	UT_EQ(getrandom(buf, 0, GRND_RANDOM), 0);

	/*
	 * A full input pool and no wait between pulls: the first urandom read
	 * pulls enough to seed the non-blocking pool, so getrandom does not wait.
	 */
	tunable no_wait(failures, reseed_secs, "0", "60");
	long fd = vx_open("/dev/urandom", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int bits = 4096;
	UT_EQ(ioctl(fd, RNDADDTOENTCNT, &bits), 0);
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = 0;
	UT_EQ(vx_read((int)fd, buf, sizeof(buf)), (long)sizeof(buf));
	UT_EXPECT(!all_zero(buf, sizeof(buf)));
	vx_close((int)fd);

	UT_EQ(getrandom(buf, 100, 0), 100);
	UT_EQ(getrandom(buf, 100, GRND_NONBLOCK), 100);
}

UTEST(kernel_random_sysctls_show_and_bound_their_values)
{
	UT_EXPECT(proc_mounted());
	char text[128];
	UT_EQ(read_text("/proc/sys/kernel/random/poolsize", text, sizeof(text)), 5);
	UT_EQ(vx_strcmp(text, "4096\n"), 0);
	UT_EXPECT(read_text("/proc/sys/kernel/random/entropy_avail", text, sizeof(text)) > 1);

	/* Outside 8..1024 the threshold keeps its value. */
	const char *th = "/proc/sys/kernel/random/read_wakeup_threshold";
	UT_EQ(read_text(th, text, sizeof(text)), 3);
	UT_EQ(vx_strcmp(text, "64\n"), 0);
	const char *refused[] = { "2000", "4" };
	for (const char *v : refused) {
		UT_EQ_ROW(v, write_text(th, v), -EINVAL);
		UT_EQ_ROW(v, read_text(th, text, sizeof(text)), 3);
	}
	UT_EQ(write_text(th, "128"), 3);
	UT_EQ(read_text(th, text, sizeof(text)), 4);
	UT_EQ(vx_strcmp(text, "128\n"), 0);
	UT_EQ(write_text(th, "64"), 2);

	/* boot_id is made once; uuid is new on every read, a version-4 UUID. */
	char a[64], b[64];
	UT_EQ(read_text("/proc/sys/kernel/random/boot_id", a, sizeof(a)), 37);
	UT_EQ(read_text("/proc/sys/kernel/random/boot_id", b, sizeof(b)), 37);
	UT_EQ(vx_strcmp(a, b), 0);
	UT_EQ(read_text("/proc/sys/kernel/random/uuid", a, sizeof(a)), 37);
	UT_EQ(read_text("/proc/sys/kernel/random/uuid", b, sizeof(b)), 37);
	UT_EXPECT(vx_strcmp(a, b) != 0);
	UT_EXPECT(a[8] == '-' && a[13] == '-' && a[14] == '4' && a[18] == '-' && a[23] == '-');
	UT_EXPECT(b[14] == '4');
}

UTEST(proc_misc_and_unknown_misc_minors)
{
	UT_EXPECT(proc_mounted());
	char text[256];
	UT_EXPECT(read_text("/proc/misc", text, sizeof(text)) >= 0);
	/* Nobody registered this minor: the open asks the module loader, then gives up. */
	UT_EQ(mknod("/tmp/misc", S_IFCHR | 0600, 10, 77), 0);
	UT_EQ(vx_open("/tmp/misc", O_RDONLY, 0), -ENODEV);
	vx_unlink("/tmp/misc");
}

int main(int argc, char **argv, char **)
{
	return utest_run("memdev", argc, argv);
}
