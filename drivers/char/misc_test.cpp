/*
 * In-kernel tests of the misc devices: dynamic minors handed out from 63
 * down, reused after a deregistration, kept off minors that static
 * registrations hold, and exhausted with -EBUSY; taken static minors;
 * double deregistration; opens through the nodes devtmpfs makes (the
 * driver's open sees its record; an unknown minor gives -ENODEV); and the
 * /proc/misc listing, newest first.  Nodes and /proc are reached through
 * mounts on directories of process 1's rootfs.
 */
#include <vexor/dcache.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/miscdevice.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/path.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

extern "C" long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
			 void *data_page);

namespace {

int mkdir_k(const char *name)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, LK_DIRECTORY);
	if (IS_ERR(d))
		return PTR_ERR(d) == -EEXIST ? 0 : (int)PTR_ERR(d);
	int err = vfs_mkdir(d_inode(parent.dentry), d, 0755);
	done_path_create(&parent, d);
	return err;
}

/* type mounted on dir once per boot. */
bool mount_once(const char *type, const char *dir)
{
	if (mkdir_k(dir))
		return false;
	struct path p;
	if (kern_path(dir, LK_FOLLOW, &p))
		return false;
	const bool is_mounted = p.dentry == p.mnt->mnt_root && strcmp(p.mnt->mnt_sb->s_type->name, type) == 0;
	path_put(&p);
	return is_mounted || do_mount(type, dir, type, 0, nullptr) == 0;
}

struct miscdev make(int minor, const char *name)
{
	struct miscdev m = {};
	m.minor = minor;
	m.name = name;
	return m;
}

KTEST(misc, dynamic_minors_count_down_reuse_and_skip_static_ones, KTEST_STAGE_LATE)
{
	struct miscdev a = make(MISC_DYNAMIC_MINOR, "ktmisc_a");
	struct miscdev b = make(MISC_DYNAMIC_MINOR, "ktmisc_b");
	struct miscdev c = make(MISC_DYNAMIC_MINOR, "ktmisc_c");
	struct miscdev d = make(MISC_DYNAMIC_MINOR, "ktmisc_d");
	KT_ASSERT(t, misc_register(&a) == 0);
	KT_ASSERT(t, misc_register(&b) == 0);
	/* A static registration on the next dynamic minor: the dynamic ones step over it. */
	struct miscdev s = make(b.minor - 1, "ktmisc_static");
	KT_ASSERT(t, misc_register(&s) == 0);
	KT_ASSERT(t, misc_register(&c) == 0);
	KT_EXPECT_EQ(t, b.minor, a.minor - 1);
	KT_EXPECT_EQ(t, c.minor, s.minor - 1);
	const int freed = b.minor;
	KT_EXPECT_EQ(t, misc_deregister(&b), 0);
	KT_ASSERT(t, misc_register(&d) == 0);
	KT_EXPECT_EQ(t, d.minor, freed);
	struct miscdev *all[] = { &a, &s, &c, &d };
	for (struct miscdev *m : all)
		KT_EXPECT_EQ(t, misc_deregister(m), 0);
}

KTEST(misc, dynamic_minors_run_out_with_ebusy_and_static_minor_taken_twice, KTEST_STAGE_LATE)
{
	static struct miscdev many[65];
	static char names[65][16];
	unsigned int n = 0;
	int err = 0;
	for (; n < ARRAY_SIZE(many); n++) {
		snprintf(names[n], sizeof(names[n]), "ktmisc_m%u", n);
		many[n] = make(MISC_DYNAMIC_MINOR, names[n]);
		err = misc_register(&many[n]);
		if (err)
			break;
	}
	KT_EXPECT_EQ(t, err, -EBUSY);
	KT_EXPECT(t, n <= 64);
	KT_EXPECT_EQ(t, many[n].minor, MISC_DYNAMIC_MINOR);
	for (unsigned int i = 0; i < n; i++) {
		KT_EXPECT(t, many[i].minor >= 0 && many[i].minor < 64);
		KT_EXPECT_EQ(t, misc_deregister(&many[i]), 0);
	}

	struct miscdev first = make(HWRNG_MINOR, "ktmisc_rng");
	struct miscdev second = make(HWRNG_MINOR, "ktmisc_rng2");
	KT_ASSERT(t, misc_register(&first) == 0);
	KT_EXPECT_EQ(t, misc_register(&second), -EBUSY);
	KT_EXPECT_EQ(t, misc_deregister(&first), 0);
	/* Gone already: refused, not followed through a stale link. */
	KT_EXPECT_EQ(t, misc_deregister(&first), -EINVAL);
	KT_EXPECT_EQ(t, misc_deregister(&second), -EINVAL);
}

struct open_probe {
	struct miscdev misc;
	int opens;
	void *seen;
};

open_probe probe;

int probe_open(struct inode *, struct file *file)
{
	probe.opens++;
	probe.seen = file->private_data;
	return 0;
}

constexpr struct file_operations probe_fops = {
	.open = probe_open,
};

KTEST(misc, open_reaches_the_driver_and_nodes_take_name_and_mode, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mount_once("devtmpfs", "/ktmiscdev"));
	probe = {};
	probe.misc = make(MISC_DYNAMIC_MINOR, "ktmisc_probe");
	probe.misc.fops = &probe_fops;
	probe.misc.nodename = "ktmisc/probe";
	probe.misc.mode = 0640;
	KT_ASSERT(t, misc_register(&probe.misc) == 0);

	struct path p;
	KT_ASSERT(t, kern_path("/ktmiscdev/ktmisc/probe", 0, &p) == 0);
	struct file_stat st;
	KT_EXPECT(t, vfs_getattr(&p, &st) == 0);
	path_put(&p);
	KT_EXPECT(t, S_ISCHR(st.mode) && (st.mode & 07777) == 0640);
	KT_EXPECT(t, st.rdev == MKDEV(MISC_MAJOR, probe.misc.minor));

	struct file *f = filp_open("/ktmiscdev/ktmisc/probe", O_RDONLY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, probe.opens, 1);
	KT_EXPECT(t, probe.seen == &probe.misc);
	KT_EXPECT(t, f->f_op == &probe_fops);
	(void)filp_close(f, nullptr);

	/* With the device gone its node goes, and a node of its own for the minor finds no driver. */
	const unsigned int minor = (unsigned int)probe.misc.minor;
	KT_EXPECT_EQ(t, misc_deregister(&probe.misc), 0);
	KT_EXPECT_EQ(t, kern_path("/ktmiscdev/ktmisc", 0, &p), -ENOENT);
	KT_ASSERT(t, mkdir_k("/ktmisc_nodes") == 0);
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, "/ktmisc_nodes/gone", &parent, 0);
	KT_ASSERT(t, !IS_ERR(d));
	int err = vfs_mknod(d_inode(parent.dentry), d, S_IFCHR | 0600, MKDEV(MISC_MAJOR, minor));
	done_path_create(&parent, d);
	KT_ASSERT(t, err == 0 || err == -EEXIST);
	f = filp_open("/ktmisc_nodes/gone", O_RDONLY, 0);
	KT_EXPECT(t, f == ERR_PTR<struct file>(-ENODEV));
	if (!IS_ERR(f))
		(void)filp_close(f, nullptr);
}

constexpr unsigned long UPAGE = 0x2c500000;
u8 upage[4096] __aligned(4096);

KTEST(misc, proc_misc_lists_newest_first_in_three_columns, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mount_once("proc", "/ktmiscproc"));
	struct miscdev older = make(5, "ktmisc_five");
	struct miscdev newer = make(HWRNG_MINOR, "ktmisc_rng");
	KT_ASSERT(t, misc_register(&older) == 0);
	KT_ASSERT(t, misc_register(&newer) == 0);

	struct file *f = filp_open("/ktmiscproc/misc", O_RDONLY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	char text[512] = {};
	{
		ktest_pinned pin;
		ktest_user_pages window(UPAGE, upage, 1);
		loff_t pos = 0;
		size_t len = 0;
		for (;;) {
			ssize_t n = f->f_op->read(f, user_ptr<>(UPAGE), sizeof(upage), &pos);
			if (n <= 0 || len + (size_t)n >= sizeof(text))
				break;
			memcpy(text + len, upage, (size_t)n);
			len += (size_t)n;
		}
	}
	(void)filp_close(f, nullptr);
	KT_EXPECT(t, strncmp(text, "183 ktmisc_rng\n  5 ktmisc_five\n", 31) == 0);

	KT_EXPECT_EQ(t, misc_deregister(&newer), 0);
	KT_EXPECT_EQ(t, misc_deregister(&older), 0);
}

} // namespace
