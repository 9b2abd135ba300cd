/*
 * POSIX access-control lists as the permission check asks them
 * (the ACL service itself comes with its own file).
 */
#pragma once

#include <vexor/fs.h>

#define ACL_TYPE_ACCESS		0x8000
#define ACL_TYPE_DEFAULT	0x4000

struct posix_acl;

#ifdef __cplusplus
extern "C" {
#endif

/* The inode's ACL of the type, referenced; null when it has none; or an error pointer. */
struct posix_acl *get_acl(struct inode *inode, int type);
/* 0 when the ACL grants want (read 4, write 2, execute 1), else -EACCES. */
[[nodiscard]] int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
void posix_acl_release(struct posix_acl *acl);

#ifdef __cplusplus
}
#endif
