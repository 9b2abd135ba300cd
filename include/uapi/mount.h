/*
 * The mount and umount calls' flag words as user programs pass them.
 * Flags the super blocks share (read-only, synchronous, silent, ...) keep
 * their definitions in <vexor/fs.h>; these are the rest.
 */
#pragma once

#define MS_NOSUID	0x2UL
#define MS_NODEV	0x4UL
#define MS_NOEXEC	0x8UL
#define MS_REMOUNT	0x20UL
#define MS_BIND		0x1000UL
#define MS_MOVE		0x2000UL
#define MS_REC		0x4000UL
#define MS_RELATIME	0x200000UL
#define MS_STRICTATIME	0x1000000UL
/* A flags word whose upper half is this magic has it discarded. */
#define MS_MGC_VAL	0xC0ED0000UL
#define MS_MGC_MSK	0xffff0000UL

/* The two-argument umount's flags. */
#define MNT_FORCE	0x1
#define MNT_DETACH	0x2
#define MNT_EXPIRE	0x4
#define UMOUNT_NOFOLLOW	0x8
