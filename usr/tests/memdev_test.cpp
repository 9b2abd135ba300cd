// The memory devices of major 1: sinks, sources, the open dispatch and /dev/mem's bounds.
#include "utest.h"
#include <uapi/stat.h>

namespace {

long mknod(const char *path, unsigned int mode, unsigned int major, unsigned int minor)
{
	/* The call's 32-bit device number: major in bits 8-19, the minor's low byte below it, the rest above. */
	unsigned long dev = (major << 8) | (minor & 0xff) | ((minor & ~0xffu) << 12);
	return vx_syscall(__NR_mknod, (long)path, (long)mode, (long)dev, 0, 0, 0);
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

int main(int argc, char **argv, char **)
{
	return utest_run("memdev", argc, argv);
}
