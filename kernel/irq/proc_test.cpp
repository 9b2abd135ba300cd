/*
 * The interrupt files in /proc on a line of the test's own: its line in
 * /proc/interrupts with two sharers, the handler directories, the
 * affinity writes and the read-only files.
 */
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/interrupt.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/pid_namespace.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned int LINE = 150;
constexpr unsigned long UAREA = 0x2b600000;
constinit char ubuf[4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 1) {}
};

struct file *open_proc(const char *name, int flags)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, name, flags);
}

/* The whole text of a /proc file into a fresh buffer (the caller frees it). */
char *read_file(const char *name)
{
	struct file *f = open_proc(name, O_RDONLY);
	if (IS_ERR(f))
		return nullptr;
	char *text = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	user_area ua;
	size_t got = 0;
	while (text && got + 512 < 8192) {
		ssize_t r = vfs_read(f, user_ptr<>(UAREA), 512, &f->f_pos);
		if (r <= 0)
			break;
		memcpy(text + got, ubuf, (size_t)r);
		got += (size_t)r;
	}
	fput(f);
	flush_delayed_fput();
	return text;
}

ssize_t write_file(const char *name, const char *s)
{
	struct file *f = open_proc(name, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	user_area ua;
	size_t len = strlen(s);
	memcpy(ubuf, s, len);
	loff_t pos = 0;
	ssize_t r = vfs_write(f, user_ptr<const void>(UAREA), len, &pos);
	fput(f);
	flush_delayed_fput();
	return r;
}

/* The line of /proc/interrupts that starts with "150:", newline included, or "". */
void interrupts_line(char *out, size_t size)
{
	out[0] = 0;
	char *text = read_file("interrupts");
	if (!text)
		return;
	char key[8];
	snprintf(key, sizeof(key), "%3u:", LINE);
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		size_t len = end ? (size_t)(end - line + 1) : strlen(line);
		if (!strncmp(line, key, strlen(key))) {
			strlcpy(out, line, len + 1 < size ? len + 1 : size);
			break;
		}
		line += len;
	}
	kfree(text);
}

struct cpumask chip_mask;
int chip_sets;

int t_set_affinity(struct irq_data *, const struct cpumask *dest, bool)
{
	cpumask_copy(&chip_mask, dest);
	chip_sets++;
	return CHIP_SET_OK;
}

void t_nop(struct irq_data *) {}

constexpr struct irq_chip proc_chip = {
	.name = "pchip",
	.irq_mask = t_nop,
	.irq_unmask = t_nop,
	.irq_set_affinity = t_set_affinity,
};

irqreturn_t t_handler(int, void *) { return IRQ_CLAIMED; }

int cookie_a, cookie_b;
struct irqaction act_a = { .handler = t_handler, .dev_id = &cookie_a, .flags = IRQ_REQ_SHARED, .name = "pdev" };
struct irqaction act_b = { .handler = t_handler, .dev_id = &cookie_b, .flags = IRQ_REQ_SHARED, .name = "pdev" };

KTEST(irq_proc, line_files_and_interrupts_row, KTEST_STAGE_LATE)
{
	struct irq_desc *desc = irq_to_desc(LINE);
	KT_ASSERT(t, desc && !desc->action);
	irq_set_chip_and_handler_name(LINE, &proc_chip, handle_simple_irq, "simple");
	KT_ASSERT(t, setup_irq(LINE, &act_a) == 0);
	KT_ASSERT(t, setup_irq(LINE, &act_b) == 0);

	/* Listed with zero counts as soon as it has a handler. */
	char line[160], want[160];
	interrupts_line(line, sizeof(line));
	snprintf(want, sizeof(want), "%3u: %10u %10u  %8s-%-8s  pdev, pdev\n", LINE, 0u, 0u, "pchip", "simple");
	KT_EXPECT_STREQ(t, line, want);

	/* Two handlers of one name share one directory. */
	KT_EXPECT(t, act_a.dir && !act_b.dir);
	struct file *d = open_proc("irq/150/pdev", O_RDONLY | O_DIRECTORY);
	KT_EXPECT(t, !IS_ERR(d));
	if (!IS_ERR(d)) {
		fput(d);
		flush_delayed_fput();
	}

	struct {
		const char *file;
		const char *text;
		ssize_t result;
		unsigned long mask_after;	/* bits of the chip's last mask; 0: not asked */
	} writes[] = {
		{ "irq/150/smp_affinity", "2\n", 2, 0x2 },
		{ "irq/150/smp_affinity_list", "0-1\n", 4, 0x3 },
		{ "irq/150/smp_affinity", "zz\n", -EINVAL, 0 },
		{ "irq/150/smp_affinity", "0\n", 2, 0 },	/* no online CPU: the default, not a failure */
		{ "irq/default_smp_affinity", "0\n", -EINVAL, 0 },
	};
	for (auto &w : writes) {
		chip_sets = 0;
		cpumask_clear(&chip_mask);
		KT_EXPECT_EQ(t, write_file(w.file, w.text), w.result);
		if (w.mask_after) {
			KT_EXPECT_EQ(t, chip_sets, 1);
			KT_EXPECT_EQ(t, cpumask_bits(&chip_mask)[0], w.mask_after);
		}
	}
	char *text = read_file("irq/150/smp_affinity_list");
	KT_EXPECT(t, text && isdigit(text[0]));
	kfree(text);
	text = read_file("irq/150/affinity_hint");
	KT_EXPECT(t, text && !strcmp(text, "0\n"));
	kfree(text);
	text = read_file("irq/150/spurious");
	KT_EXPECT(t, text && !strcmp(text, "count 0\nunhandled 0\nlast_unhandled 0 ms\n"));
	kfree(text);

	/* Counted once, then freed: still listed, without handlers. */
	unsigned long flags;
	local_irq_save(flags);
	(void)generic_handle_irq(LINE);
	local_irq_restore(flags);
	remove_irq(LINE, &act_b);
	remove_irq(LINE, &act_a);
	KT_EXPECT(t, !act_a.dir);
	KT_EXPECT(t, IS_ERR(open_proc("irq/150/pdev", O_RDONLY | O_DIRECTORY)));
	interrupts_line(line, sizeof(line));
	KT_EXPECT(t, strstr(line, "    pchip-simple  \n") != nullptr);
	irq_set_chip_and_handler(LINE, nullptr, nullptr);
}

} // namespace
