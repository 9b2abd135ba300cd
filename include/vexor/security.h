/*
 * The security hooks the file layer calls (security/security.cpp).  No
 * security module is built in: the capability rules themselves live with
 * the callers, and file capabilities need extended attributes, which no
 * file system offers yet.
 */
#pragma once

struct dentry;

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file carries capabilities a write must drop, 0 when not, or a negative error. */
int security_inode_need_killpriv(struct dentry *dentry);
/* Drop the file's capabilities: 0 or a negative error. */
[[nodiscard]] int security_inode_killpriv(struct dentry *dentry);

#ifdef __cplusplus
}
#endif
