/*
 * Tests of the root options and of root names: the options go through the
 * boot-option table as the command line's parser finds them, and
 * name_to_dev_t is run over a table of names.  No block device exists
 * here, so names that need a disk resolve to nothing.
 */
#include "do_mounts.h"

#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/string.h>

namespace {

/* Hands one command-line word to the normal options, as the parser does; whether one consumed it. */
bool boot_option(const char *word)
{
	static char line[128];
	strlcpy(line, word, sizeof(line));
	for (const setup_option *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (p->early || !p->setup_func || strncmp(line, p->str, n))
			continue;
		if (p->setup_func(line + n))
			return true;
	}
	return false;
}

/* The root options as they were, put back when the test ends. */
struct saved_options {
	char name[64];
	int flags = root_mountflags, wait = root_wait, doload = rd_doload;
	unsigned int delay = root_delay;
	char *fs_names = root_fs_names, *data = root_mount_data;
	saved_options() { memcpy(name, saved_root_name, sizeof(name)); }
	~saved_options()
	{
		memcpy(saved_root_name, name, sizeof(name));
		root_mountflags = flags;
		root_wait = wait;
		rd_doload = doload;
		root_delay = delay;
		root_fs_names = fs_names;
		root_mount_data = data;
	}
};

} // namespace

KTEST(do_mounts, name_to_dev_t_table, KTEST_STAGE_LATE)
{
	static constexpr struct {
		const char *name;
		dev_t dev;
	} rows[] = {
		{ "8:1", MKDEV(8, 1) },
		{ "801", MKDEV(8, 1) },
		{ "8:1:3", MKDEV(8, 1) },
		{ "4095:1048575", MKDEV(4095, 1048575) },
		{ "12345678", MKDEV(0x456, 0x12378) },
		{ "8:1x", 0 },
		{ "8:", 0 },
		{ ":1", 0 },
		{ "8:1:2:3", 0 },
		{ "4096:0", 0 },
		{ "0:1048576", 0 },
		{ "80g", 0 },
		{ "", 0 },
		{ "/dev/nfs", MKDEV(0, 255) },
		{ "/dev/ram", MKDEV(1, 0) },
		{ "/dev/sda1", 0 },
		{ "/dev/sda0", 0 },
		{ "/dev/mmcblk0p2", 0 },
		{ "/dev/a-name-much-longer-than-31-characters", 0 },
		{ "PARTUUID=00112233-01/PARTNROFF=1", 0 },
	};
	for (const auto &r : rows) {
		dev_t got = name_to_dev_t(r.name);
		if (got != r.dev)
			ktest_fail(t, __FILE__, __LINE__, "name_to_dev_t(\"%s\") = %u:%u, not %u:%u", r.name, MAJOR(got),
				   MINOR(got), MAJOR(r.dev), MINOR(r.dev));
	}
}

/* A malformed PARTUUID= switches rootwait off; a well-formed one leaves it. */
KTEST(do_mounts, malformed_partuuid_disables_rootwait, KTEST_STAGE_LATE)
{
	saved_options keep;
	static constexpr struct {
		const char *name;
		bool keeps_wait;
	} rows[] = {
		{ "PARTUUID=abc/foo", false },
		{ "PARTUUID=", false },
		{ "PARTUUID=abc/PARTNROFF=", false },
		{ "PARTUUID=abc/PARTNROFF=1x", false },
		{ "PARTUUID=abc/PARTNROFF=-1", true },
		{ "PARTUUID=abc", true },
	};
	for (const auto &r : rows) {
		root_wait = 1;
		KT_EXPECT_EQ(t, name_to_dev_t(r.name), (dev_t)0);
		KT_EXPECT_EQ(t, root_wait, r.keeps_wait ? 1 : 0);
	}
}

/*
 * The options set their variables; the bare-word ones refuse text after
 * the word, which then goes on to the unknown-option handling; later
 * options override earlier ones.
 */
KTEST(do_mounts, root_options, KTEST_STAGE_LATE)
{
	saved_options keep;
	root_wait = 0;
	root_mountflags = (int)MS_SILENT;

	KT_EXPECT(t, boot_option("root=/dev/sda2"));
	KT_EXPECT_STREQ(t, saved_root_name, "/dev/sda2");
	KT_EXPECT(t, boot_option("root=ubi0:rootfs"));
	KT_EXPECT_STREQ(t, saved_root_name, "ubi0:rootfs");
	/* Bounded to 63 characters. */
	KT_EXPECT(t, boot_option("root=0123456789012345678901234567890123456789012345678901234567890123456789"));
	KT_EXPECT_EQ(t, strlen(saved_root_name), 63ul);

	KT_EXPECT(t, !boot_option("rootwait=1"));
	KT_EXPECT_EQ(t, root_wait, 0);
	KT_EXPECT(t, boot_option("rootwait"));
	KT_EXPECT_EQ(t, root_wait, 1);

	KT_EXPECT(t, boot_option("ro"));
	KT_EXPECT_EQ(t, root_mountflags, (int)(MS_SILENT | MS_RDONLY));
	KT_EXPECT(t, !boot_option("rw=yes"));
	KT_EXPECT_EQ(t, root_mountflags, (int)(MS_SILENT | MS_RDONLY));
	KT_EXPECT(t, boot_option("rw"));
	KT_EXPECT_EQ(t, root_mountflags, (int)MS_SILENT);
	KT_EXPECT(t, !boot_option("roo"));

	KT_EXPECT(t, boot_option("rootdelay=0x10"));
	KT_EXPECT_EQ(t, root_delay, 16u);
	KT_EXPECT(t, boot_option("rootdelay=010"));
	KT_EXPECT_EQ(t, root_delay, 8u);
	KT_EXPECT(t, boot_option("load_ramdisk=7"));
	KT_EXPECT_EQ(t, rd_doload, 3);

	KT_EXPECT(t, boot_option("rootfstype=ext4,vfat"));
	KT_EXPECT_STREQ(t, root_fs_names, "ext4,vfat");
	KT_EXPECT(t, boot_option("rootflags=data=journal"));
	KT_EXPECT_STREQ(t, root_mount_data, "data=journal");
}
