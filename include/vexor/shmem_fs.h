/*
 * tmpfs, the shared-memory file system (mm/shmem.cpp, mm/memfd.cpp): its
 * inode record, the kernel's own mount, the unnamed files of shared memory
 * and the seals of memfd files.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/mm_types.h>
#include <vexor/list.h>
#include <vexor/percpu_counter.h>
#include <vexor/spinlock.h>

struct file;
struct page;
struct vfsmount;
struct vm_area_struct;
struct user_struct;
struct vm_operations_struct;

#define TMPFS_MAGIC		0x01021994u
/* Largest tmpfs file: 8 TiB less one byte. */
#define SHMEM_MAX_BYTES		((loff_t)((1ULL << 43) - 1))
/* shmem_inode flags. */
#define SHMEM_NORESERVE		0x200000u
#define SHMEM_LOCKED		0x2000u

/* Seals (the seal word of a tmpfs inode), only ever added. */
#define F_SEAL_SEAL	0x0001u
#define F_SEAL_SHRINK	0x0002u
#define F_SEAL_GROW	0x0004u
#define F_SEAL_WRITE	0x0008u

/* memfd_create flags. */
#define MFD_CLOEXEC		0x0001u
#define MFD_ALLOW_SEALING	0x0002u

/* A short symbolic link text (with its NUL) up to this size stays in memory. */
#define SHORT_SYMLINK_LEN	128

/*
 * A tmpfs inode.  Key: (l) lock, (m) the VFS inode's i_mutex, (s)
 * shmem_swaplist_mutex, (x) the attribute list's own lock, (c) set at
 * creation.
 */
struct shmem_inode {
	spinlock_t lock;
	unsigned int seals;		/* (m) F_SEAL_ bits */
	unsigned long flags;		/* (l) SHMEM_NORESERVE, SHMEM_LOCKED */
	unsigned long alloced;		/* (l) data pages charged, in memory or swap */
	union {
		unsigned long swapped;	/* (l) pages in swap */
		char *symlink;		/* (c) text of a short symbolic link */
	};
	struct list_head swaplist;	/* (s) on shmem_swaplist */
	struct list_head xattrs;	/* (x) simple_xattr entries */
	spinlock_t xattr_lock;
	struct inode vfs_inode;
};

/* A tmpfs super block's limits.  Key: (l) stat_lock; used_blocks is a per-CPU counter. */
struct shmem_sb {
	unsigned long max_blocks;	/* (l) 0: unlimited */
	struct percpu_counter used_blocks;
	unsigned long max_inodes;	/* (l) 0: unlimited */
	unsigned long free_inodes;	/* (l) */
	spinlock_t stat_lock;
	kuid_t uid;			/* root directory owner */
	kgid_t gid;
	umode_t mode;			/* root directory mode */
};

static inline struct shmem_inode *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode, vfs_inode);
}

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's own tmpfs mount, or the error of its creation. */
extern struct vfsmount *shm_mnt;
extern struct fs_type shmem_fs_type;
extern const struct file_operations shmem_file_operations;
extern const struct vm_operations_struct shmem_vm_ops;

/* Creates the inode cache, registers "tmpfs" and makes shm_mnt; a second call returns 0. */
[[nodiscard]] int shmem_init(void);
/* A new tmpfs inode (flags: VM_NORESERVE or 0), or null when the mount has no inode left or memory is short. */
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);
[[nodiscard]] int shmem_fill_super(struct super_block *sb, void *data, int silent);
/* Whether the mapping's host is a tmpfs inode. */
bool shmem_mapping(struct address_space *mapping);

/* Page request modes of shmem_getpage_gfp. */
enum sgp_type {
	SGP_READ,	/* never allocate; a hole yields no page */
	SGP_CACHE,	/* allocate a missing page and clear it */
	SGP_DIRTY,	/* as cache, and mark the page dirty */
	SGP_WRITE,	/* allocate; the caller fills a new page */
	SGP_FALLOC,	/* allocate, leaving a new page not up to date */
};
/* 0 with *pagep locked and referenced (null in read mode on a hole), or a negative error. */
[[nodiscard]] int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
				    gfp_t gfp, int *fault_type);
/* A page of a tmpfs mapping, unlocked and referenced, or an error pointer. */
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
/* Frees the byte range [lstart, lend] (lend -1: to the end) and stamps the times. */
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
/* Gives a locked, referenced swap-cache page back to the file owning entry; unlocks and releases it. */
[[nodiscard]] int shmem_unuse(unsigned long entry, struct page *page);

/* Unnamed tmpfs files on shm_mnt; an error pointer on failure. */
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
/* Backs a shared anonymous mapping with a new file. */
[[nodiscard]] int shmem_zero_setup(struct vm_area_struct *vma);
[[nodiscard]] int shmem_add_seals(struct file *file, unsigned int seals);
[[nodiscard]] int shmem_get_seals(struct file *file);
/* fcntl's F_ADD_SEALS and F_GET_SEALS; other commands -EINVAL. */
[[nodiscard]] long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

long sys_memfd_create(unsigned long uname, unsigned int flags);

#ifdef __cplusplus
}
#endif
