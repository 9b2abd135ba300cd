/*
 * Services shared by the files of the file layer and nobody else: inode
 * write access, the mandatory-lock test, and the declarations of services
 * these files call whose owners are not in the tree yet (their stand-ins
 * are in fs/pending_fs.cpp; the owner's header replaces each when it
 * lands).
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/errno.h>
#include <vexor/fs.h>

struct file;
struct module;

#ifdef __cplusplus
extern "C" {
#endif

bool try_module_get(struct module *module);
/* Breaks the leases that conflict with an opener in mode (kind: 0x20 lease, 0x4 delegation). */
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
/* EAGAIN when another owner holds a lock on the file's inode (mandatory locking). */
int locks_mandatory_locked(struct file *file);
/* Waits for the delegation on *delegated_inode to be broken and drops it: 0 or an error. */
int break_deleg_wait(struct inode **delegated_inode);
/* Hangs up the caller's controlling terminal. */
void tty_vhangup_self(void);

#ifdef __cplusplus
}
#endif

/* Notification events and data kinds beside fs/pending_fs.h's. */
#define FS_ATTRIB		0x00000004u
#define FS_OPEN			0x00000020u
#define FS_CREATE		0x00000100u
#define FSNOTIFY_EVENT_INODE	2

/* Devices, FIFOs and sockets: no write access on the inode, no truncation, writable on read-only mounts. */
static inline bool special_file(u16 mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

/* Write access on an inode: refused (ETXTBSY) while a program runs from it (count below 0). */
static inline int get_write_access(struct inode *inode)
{
	int v = atomic_read(&inode->i_writecount);
	for (;;) {
		if (v < 0)
			return -ETXTBSY;
		int old = atomic_cmpxchg(&inode->i_writecount, v, v + 1);
		if (old == v)
			return 0;
		v = old;
	}
}

static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

/* Mandatory locking applies: the super block allows it and the file is set-group-id without group execute. */
static inline bool mandatory_lock(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
