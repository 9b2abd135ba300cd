/*
 * devpts: the file system of pseudo-terminal slaves.  The pty driver asks
 * it for a free index when /dev/ptmx is opened, has it make the node
 * /dev/pts/<index>, finds the slave's terminal through that node and
 * removes the node when the pair closes.  There is one instance; the
 * inode arguments name it only for form.
 */
#pragma once

#include <vexor/kdev_t.h>
#include <vexor/types.h>

struct inode;
struct vfsmount;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define PTMX_MINOR 2			/* /dev/ptmx is 5:2; its number never reaches the node calls */

#ifdef __cplusplus
extern "C" {
#endif

/* The limits under /proc/sys/kernel/pty: "max", "reserve" and "nr" (indices in use). */
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

/* The internal mount of the one instance, or none before start-up. */
extern struct vfsmount *devpts_mnt;

/*
 * A free index, lowest first: >= 0, or -ENODEV (no instance), -ENOMEM,
 * -ENOSPC (pty_count at the limit, or past the instance's max) or -EIO.
 * May sleep.
 */
[[nodiscard]] int devpts_new_index(struct inode *ptmx_inode);
/* Gives an index back.  May sleep. */
void devpts_kill_index(struct inode *ptmx_inode, int idx);
/*
 * Makes the node "<index>" for device with priv as its private pointer:
 * the inode, or an error pointer (-ENODEV, -ENOMEM).  May sleep.
 */
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv);
/* The private pointer of a node still linked in devpts, else none. */
void *devpts_get_priv(struct inode *pts_inode);
/* Removes a node made by devpts_pty_new.  May sleep. */
void devpts_pty_kill(struct inode *inode);

#ifdef __cplusplus
}
#endif
