// The kernel starting a user program of its own: opening a device number
// that no driver serves makes it request a module, which runs the module
// loader program (in the test image, a probe that records how it was
// started) and waits for it to exit.
#include "utest.h"
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

char record[2048];

bool has_line(const char *line)
{
	size_t n = vx_strlen(line);
	for (const char *p = record; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if ((size_t)(e - p) == n && !memcmp(p, line, n))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}

} // namespace

UTEST(an_unserved_device_runs_the_module_loader_with_its_request)
{
	vx_unlink("/tmp/modprobe.record");
	unsigned long dev = 240u << 8;
	UT_EQ(vx_syscall(__NR_mknod, (long)"/tmp/nodev", (long)(S_IFCHR | 0600), (long)dev, 0, 0, 0), 0);
	UT_EQ(vx_open("/tmp/nodev", O_RDONLY, 0), -ENXIO);
	vx_unlink("/tmp/nodev");

	long fd = vx_open("/tmp/modprobe.record", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	long n = vx_read((int)fd, record, sizeof(record) - 1);
	vx_close((int)fd);
	UT_EXPECT(n > 0);
	record[n > 0 ? n : 0] = '\0';

	/* The loader failed for the exact number, so the whole major was asked for last. */
	const char *lines[] = {
		"argc=4", "argv=/sbin/modprobe", "argv=-q", "argv=--", "argv=char-major-240",
		"env=HOME=/", "env=TERM=vexor", "env=PATH=/sbin:/usr/sbin:/bin:/usr/bin",
		"bset=38",
	};
	for (const char *l : lines)
		UT_EQ_ROW(l, has_line(l), true);
	/* Root, with every capability and none inheritable. */
	bool ids_root = false, caps_full = false;
	for (const char *p = record; *p; p++) {
		if (!memcmp(p, "ids=0 0 ", 8))
			ids_root = true;
		if (!memcmp(p, "caps=ffffffff,3f ffffffff,3f 0,0\n", 33))
			caps_full = true;
	}
	UT_EXPECT(ids_root);
	UT_EXPECT(caps_full);
}

int main(int argc, char **argv, char **)
{
	return utest_run("helper", argc, argv);
}
