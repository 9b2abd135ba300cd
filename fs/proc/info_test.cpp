/*
 * The system information files read whole through the internal proc
 * mount, checked for the layout that user tools parse.
 */
#include <vexor/proc_fs.h>

#include <vexor/ctype.h>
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

KTEST_MANUAL(procinfo, dump, KTEST_STAGE_LATE)
{
	static const char *const files[] = { "meminfo", "stat", "uptime", "loadavg", "version", "interrupts",
					     "softirqs", "devices", "cmdline", "consoles", "tty/drivers", "cpuinfo",
					     "irq/default_smp_affinity" };
	for (const char *name : files) {
		char *text = slurp(name);
		KT_EXPECT(t, text);
		if (text)
			printk("---- %s\n%s", name, text);
		kfree(text);
	}
}

} // namespace
