/* What the files of sysfs share among themselves. */
#pragma once

#include <vexor/kernfs.h>
#include <vexor/spinlock.h>
#include <vexor/sysfs.h>

extern "C" {

/* Orders the clearing of a kobject's directory pointer against link creation. */
extern spinlock_t sysfs_symlink_target_lock;

[[nodiscard]] int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
					 u16 mode, const void *ns);

/* The show of a text attribute through a sequence file. */
int sysfs_kf_seq_show(struct seq_file *sf, void *v);

} // extern "C"
