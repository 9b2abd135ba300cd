/*
 * Path strings of dentries (fs/d_path.cpp).  Each routine builds its
 * string backwards from the end of the caller's buffer and returns a
 * pointer into that buffer, or an error pointer (-ENAMETOOLONG when the
 * string does not fit).
 */
#pragma once

#include <vexor/types.h>

struct path;
struct dentry;

#ifdef __cplusplus
extern "C" {
#endif

/* Relative to the caller's root, " (deleted)" after an unlinked dentry; pseudo files name themselves. */
char *d_path(const struct path *path, char *buf, int buflen);
/* An open file's path name, as d_path gives it. */
struct file;
char *file_path(struct file *filp, char *buf, int buflen);
/* Relative to root; null when path is not below it. */
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
/* Up to the topmost mount; -EINVAL for a detached tree. */
char *d_absolute_path(const struct path *path, char *buf, int buflen);
/* From the file system's root, without mounts; dentry_path adds "//deleted" after an unlinked dentry. */
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
/* d_dname routines of pseudo files: a formatted name of at most 63 characters, and "/name (deleted)". */
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);

long sys_getcwd(unsigned long buf, unsigned long size);

#ifdef __cplusplus
}
#endif
