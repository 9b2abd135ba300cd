/*
 * Dropping clean caches on demand, through "drop_caches" of /proc/sys/vm
 * (fs/drop_caches.cpp).
 */
#pragma once

#include <vexor/types.h>
#include <asm/uaccess.h>

struct super_block;
struct ctl_table;

#ifdef __cplusplus
extern "C" {
#endif

/* The value last written (1 to 4). */
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *length,
			       loff_t *ppos);
/* Invalidates the clean, unmapped, unlocked page cache of every inode of sb. */
void drop_pagecache_sb(struct super_block *sb, void *unused);

#ifdef __cplusplus
}
#endif
