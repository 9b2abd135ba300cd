// The dirty-memory settings under /proc/sys/vm as user space sees them:
// their start values, the ratio and byte forms of each limit cancelling
// each other, the bounds that refuse a write, and the obsolete thread
// count that reads as "0".
#include "utest.h"

namespace {

constexpr const char *vm = "/tmp/proc/sys/vm/";

/* The path of a vm setting. */
const char *vm_path(const char *name)
{
	static char path[96];
	size_t n = 0;
	for (const char *s = vm; *s; s++)
		path[n++] = *s;
	for (const char *s = name; *s && n < sizeof(path) - 1; s++)
		path[n++] = *s;
	path[n] = 0;
	return path;
}

/* A small /proc file whole, or an error. */
long read_setting(const char *name, char *buf, size_t size)
{
	long fd = vx_open(vm_path(name), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_read((int)fd, buf, size - 1);
	vx_close((int)fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

long write_setting(const char *name, const char *text)
{
	long fd = vx_open(vm_path(name), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = vx_write((int)fd, text, vx_strlen(text));
	vx_close((int)fd);
	return n;
}

/* Whether the setting reads as text; a failed read never does. */
bool reads(const char *name, const char *text)
{
	char buf[32];
	return read_setting(name, buf, sizeof(buf)) >= 0 && vx_strcmp(buf, text) == 0;
}

/* Mounts proc once; later cases find it there. */
bool proc_mounted()
{
	static int state;	/* 0 not tried, 1 mounted, -1 failed */
	if (!state) {
		vx_syscall(__NR_mkdir, (long)"/tmp/proc", 0755, 0, 0, 0, 0);
		state = vx_syscall(__NR_mount, (long)"proc", (long)"/tmp/proc", (long)"proc", 0, 0, 0) == 0 ? 1 : -1;
	}
	return state > 0;
}

} // namespace

UTEST(settings_start_at_their_defaults)
{
	UT_EXPECT(proc_mounted());
	struct {
		const char *name, *value;
	} rows[] = {
		{"dirty_ratio", "20\n"},
		{"dirty_bytes", "0\n"},
		{"dirty_background_ratio", "10\n"},
		{"dirty_background_bytes", "0\n"},
		{"dirty_writeback_centisecs", "500\n"},
		{"dirty_expire_centisecs", "3000\n"},
		{"dirtytime_expire_seconds", "43200\n"},
		{"nr_pdflush_threads", "0\n"},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.name, reads(r.name, r.value), true);
}

// Setting one form of a limit clears the other; writing the ratio back
// restores the start state.
UTEST(ratio_and_bytes_cancel_each_other)
{
	UT_EXPECT(proc_mounted());
	UT_EQ(write_setting("dirty_bytes", "1048576"), 7);
	UT_EXPECT(reads("dirty_bytes", "1048576\n"));
	UT_EXPECT(reads("dirty_ratio", "0\n"));
	UT_EQ(write_setting("dirty_ratio", "25"), 2);
	UT_EXPECT(reads("dirty_ratio", "25\n"));
	UT_EXPECT(reads("dirty_bytes", "0\n"));
	UT_EQ(write_setting("dirty_ratio", "20"), 2);

	UT_EQ(write_setting("dirty_background_bytes", "65536"), 5);
	UT_EXPECT(reads("dirty_background_ratio", "0\n"));
	UT_EQ(write_setting("dirty_background_ratio", "10"), 2);
	UT_EXPECT(reads("dirty_background_bytes", "0\n"));
}

UTEST(writes_out_of_bounds_are_refused)
{
	UT_EXPECT(proc_mounted());
	struct {
		const char *name, *value, *kept;
	} rows[] = {
		{"dirty_ratio", "101", "20\n"},
		{"dirty_bytes", "4096", "0\n"},
		{"dirty_background_ratio", "101", "10\n"},
		{"dirty_background_bytes", "0", "0\n"},
		{"dirty_expire_centisecs", "-1", "3000\n"},
		{"dirtytime_expire_seconds", "-1", "43200\n"},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.name, write_setting(r.name, r.value), -EINVAL);
		UT_EQ_ROW(r.name, reads(r.name, r.kept), true);
	}
	UT_EQ(write_setting("nr_pdflush_threads", "1"), -EACCES);
}

int main(int argc, char **argv, char **)
{
	return utest_run("writeback", argc, argv);
}
