/*
 * The security hooks the file layer and the sysctl table call
 * (security/security.cpp).  No security module is built in: the only
 * rules are the capability rules (vexor/capability.h), which the other
 * callers call directly.
 */
#pragma once

#include <vexor/types.h>
#include <asm/uaccess.h>

struct dentry;
struct ctl_table;

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file carries capabilities a write must drop, 0 when not, or a negative error. */
int security_inode_need_killpriv(struct dentry *dentry);
/* Drop the file's capabilities: 0 or a negative error. */
[[nodiscard]] int security_inode_killpriv(struct dentry *dentry);
/* The "vm.mmap_min_addr" file: writing needs CAP_SYS_RAWIO. */
int mmap_min_addr_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			  loff_t *ppos);

#ifdef __cplusplus
}
#endif
