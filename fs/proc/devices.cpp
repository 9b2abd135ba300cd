/*
 * /proc/devices: the character-device majors by hash bucket (positions 0
 * to 254), then the block-device majors (positions 255 to 509).
 */
#include <vexor/proc_fs.h>

#include <vexor/cdev.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/seq_file.h>

namespace {

constexpr loff_t BLKDEV_MAJOR_HASH_SIZE = 255;
constexpr loff_t DEVICES_END = CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE;

int devinfo_show(struct seq_file *f, void *v)
{
	loff_t i = *static_cast<loff_t *>(v);
	if (i < CHRDEV_MAJOR_HASH_SIZE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, (unsigned int)i);
	} else {
		/* No block majors are registered in this system: only the header. */
		if (i == CHRDEV_MAJOR_HASH_SIZE)
			seq_puts(f, "\nBlock devices:\n");
	}
	return 0;
}

void *devinfo_start(struct seq_file *, loff_t *pos) { return *pos < DEVICES_END ? pos : nullptr; }

void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < DEVICES_END ? pos : nullptr;
}

void devinfo_stop(struct seq_file *, void *) {}

constexpr seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

int devinfo_open(struct inode *, struct file *filp) { return seq_open(filp, &devinfo_ops); }

constexpr file_operations proc_devinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devinfo_open,
	.release = seq_release,
};

int __init proc_devices_init(void)
{
	(void)proc_create("devices", 0, nullptr, &proc_devinfo_operations);
	return 0;
}
fs_initcall(proc_devices_init);

} // namespace
