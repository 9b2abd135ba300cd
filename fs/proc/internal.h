/*
 * What the parts of procfs share among themselves.
 */
#pragma once

#include <vexor/proc_fs.h>
#include <vexor/spinlock.h>

struct seq_file;

/* Permission groups of a mode. */
constexpr umode_t S_IRUGO = 0444, S_IWUGO = 0222, S_IXUGO = 0111, S_IRWXUGO = 0777;
constexpr umode_t S_IALLUGO = 07777;

extern "C" {

/* Guards every entry's child tree and parent link. */
extern spinlock_t proc_subdir_lock;

extern const struct inode_operations proc_link_inode_operations;
extern struct fs_type proc_fs_type;

/* The child of dir named (name, len), or none; proc_subdir_lock held. */
struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len);

/* Stops new calls into the entry's operations, waits for those inside and closes every opener. */
void proc_entry_rundown(struct proc_dir_entry *de);

void proc_inum_init(void);

/* The start-up of the simple information files. */
void proc_info_files_init(void);
}

/* A permanently empty directory (a mount point): nothing is added below it. */
static inline bool is_empty_pde(const struct proc_dir_entry *pde)
{
	return S_ISDIR(pde->mode) && !pde->inode_ops;
}
