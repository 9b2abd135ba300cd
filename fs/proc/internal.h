/*
 * What the parts of procfs share among themselves.
 */
#pragma once

#include <vexor/proc_fs.h>
#include <vexor/spinlock.h>

struct seq_file;
struct mm_struct;
struct hashed_name;
struct page;
struct iattr;
struct file_stat;
struct readdir_context;

/* Permission groups of a mode. */
constexpr umode_t S_IRUGO = 0444, S_IWUGO = 0222, S_IXUGO = 0111, S_IRWXUGO = 0777;
constexpr umode_t S_IALLUGO = 07777;

/* The access modes of the tracing check, as the per-process files ask for them. */
constexpr unsigned int PROC_MODE_READ = 0x01, PROC_MODE_ATTACH = 0x02, PROC_MODE_NOAUDIT = 0x04;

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

/* The tracing layer's access check and address-space access (mode: PROC_MODE_*). */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);

/* ---- The per-process part ---- */
struct task_struct *get_proc_task(const struct inode *inode);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
typedef int (*instantiate_t)(struct inode *dir, struct dentry *dentry, struct task_struct *task,
			     const void *ptr);
bool proc_fill_cache(struct file *file, struct readdir_context *ctx, const char *name, int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
/* The directory name as a number, or ~0u when it is none. */
unsigned int name_to_int(const struct hashed_name *name);
/* The ownership of an inode of task: the effective ids when dumpable in the ordinary way, else root. */
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
loff_t mem_lseek(struct file *file, loff_t offset, int whence);

extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_pid_link_inode_operations;

/* Status files. */
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);

/* Descriptor directories. */
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;

/* Memory maps. */
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;

/* The kpageflags value of a page descriptor (or of none). */
u64 stable_page_flags(struct page *page);

/* Mount listings (fs/proc_namespace.cpp). */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
}

/* A permanently empty directory (a mount point): nothing is added below it. */
static inline bool is_empty_pde(const struct proc_dir_entry *pde)
{
	return S_ISDIR(pde->mode) && !pde->inode_ops;
}
