/*
 * Pins: a small record hung on a mount (and maybe on a group list such
 * as a super block's) so that its owner is told, exactly once, when that
 * mount or group goes away and can release what it holds.  The kill
 * operation runs in the one task that moved the pin from live to being
 * killed; other killers sleep until it calls pin_remove.
 *
 * Key: (w) wait.lock, taken with interrupts off; (p) pin_lock.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/wait.h>

struct vfsmount;

struct fs_pin {
	wait_queue_head_t wait;
	int done;			/* (w) 0 live, -1 being killed, 1 done */
	struct hlist_node s_list;	/* (p) in the group */
	struct hlist_node m_list;	/* (p) in the mount's pins */
	/* Releases what the pin holds and ends with pin_remove; may sleep. */
	void (*kill)(struct fs_pin *pin);
};

#ifdef __cplusplus
extern "C" {
#endif

void pin_remove(struct fs_pin *pin);
void pin_insert_group(struct fs_pin *pin, struct vfsmount *mnt, struct hlist_head *group);
void pin_insert(struct fs_pin *pin, struct vfsmount *mnt);
/* Called inside an RCU read section, which it ends. */
void pin_kill(struct fs_pin *pin);
void group_pin_kill(struct hlist_head *group);

#ifdef __cplusplus
}
#endif

static inline void init_fs_pin(struct fs_pin *pin, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&pin->wait);
	pin->done = 0;
	INIT_HLIST_NODE(&pin->s_list);
	INIT_HLIST_NODE(&pin->m_list);
	pin->kill = kill;
}
