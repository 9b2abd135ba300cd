/*
 * /sys/kernel: a few global settings and facts as attribute files, and the
 * directory other subsystems hang their own directories under
 * (kernel_kobj).  The uevent helper path and the uevent count belong to
 * the uevent code, expedited RCU to the RCU core and the file-capability
 * switch to the capability code; this file only shows and stores them.
 * "notes" gives the image's note section (the build identifier) as bytes.
 */
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/kobject.h>
#include <vexor/rcupdate.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>

extern "C" {
extern const char __start_notes[], __stop_notes[];
}

namespace {

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return static_cast<ssize_t>(count);
}

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", __atomic_load_n(&rcu_expedited, __ATOMIC_RELAXED));
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int v;
	if (kstrtoint(buf, 0, &v))
		return -EINVAL;
	__atomic_store_n(&rcu_expedited, v, __ATOMIC_RELAXED);
	return static_cast<ssize_t>(count);
}

struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
struct kobj_attribute uevent_helper_attr = __ATTR_RW(uevent_helper);
struct kobj_attribute rcu_expedited_attr = __ATTR_RW(rcu_expedited);

struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&rcu_expedited_attr.attr,
	nullptr,
};

const struct attribute_group kernel_attr_group = {
	.attrs = kernel_attrs,
};

/* The file's size bounds off + count, so the copy stays inside the section. */
ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	memcpy(buf, __start_notes + off, count);
	return static_cast<ssize_t>(count);
}

struct bin_attribute notes_attr = {
	.attr = { .name = "notes", .mode = 0444 },
	.read = notes_read,
};

} // namespace

extern "C" {

struct kobject *kernel_kobj;

int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (error)
		goto kset_exit;
	if (__stop_notes - __start_notes) {
		notes_attr.size = static_cast<size_t>(__stop_notes - __start_notes);
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (error)
			goto group_exit;
	}
	return 0;

group_exit:
	sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
	kobject_put(kernel_kobj);
	kernel_kobj = nullptr;
	return error;
}
core_initcall(ksysfs_init);

} // extern "C"
