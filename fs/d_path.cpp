/*
 * Path strings of dentries and mounts, and getcwd.  The walks up the
 * dentry and mount trees run under RCU without references or locks; a
 * walk that raced with a rename (rename_lock) or a change of the mount
 * tree (mount_lock) is repeated once holding that lock, so it ends.
 * Names are read without the dentry lock: a copy stops at the recorded
 * length or at a NUL, whichever comes first, and the sequence check
 * throws a torn one away.
 */
#include <vexor/d_path.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs_struct.h>
#include <vexor/kernel.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seqlock.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/uaccess.h>

#include <stdarg.h>

#include "mount.h"

extern "C" struct kmem_cache *names_cachep;

namespace {

/* Puts namelen bytes in front of *buffer: -ENAMETOOLONG when *buflen has not room for them. */
int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, (size_t)namelen);
	return 0;
}

/* "/" and a name read without its dentry's lock. */
int prepend_name(char **buffer, int *buflen, const struct hashed_name *name)
{
	const unsigned char *dname = __atomic_load_n(&name->name, __ATOMIC_ACQUIRE);
	u32 dlen = __atomic_load_n(&name->len, __ATOMIC_RELAXED);
	*buflen -= (int)dlen + 1;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	char *p = *buffer -= dlen + 1;
	*p++ = '/';
	while (dlen--) {
		char c = (char)*dname++;
		if (!c)
			break;
		*p++ = c;
	}
	return 0;
}

bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }

/* A pass under a sequence lock: lock-free when seq is even, holding the lock when odd. */
struct seq_pass {
	seqlock_t *lock;
	unsigned int seq = 0;
	unsigned long flags = 0;

	explicit seq_pass(seqlock_t *l) : lock(l) {}
	void begin() { flags = read_seqbegin_or_lock_irqsave(lock, &seq); }
	/* True when the pass must be repeated, under the lock this time. */
	bool retry()
	{
		if (need_seqretry(lock, seq)) {
			seq = 1;
			return true;
		}
		done_seqretry_irqrestore(lock, seq, flags);
		return false;
	}
};

/*
 * Prepends the path of path up to root: 0 when root was reached, 1 when
 * the walk ended at the top of a mounted tree without meeting root, 2 at
 * the top of a tree mounted in no namespace, or -ENAMETOOLONG.
 */
int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
	char *bptr;
	int blen;
	int error;

	rcu_read_lock();
	seq_pass mnt_pass(&mount_lock);
	do {
		mnt_pass.begin();
		seq_pass rename_pass(&rename_lock);
		do {
			bptr = *buffer;
			blen = *buflen;
			error = 0;
			struct dentry *dentry = path->dentry;
			struct vfsmount *vfsmnt = path->mnt;
			struct mount *mnt = real_mount(vfsmnt);
			rename_pass.begin();
			while (dentry != root->dentry || vfsmnt != root->mnt) {
				if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
					struct mount *parent = __atomic_load_n(&mnt->mnt_parent, __ATOMIC_RELAXED);
					if (mnt != parent) {
						dentry = __atomic_load_n(&mnt->mnt_mountpoint, __ATOMIC_RELAXED);
						mnt = parent;
						vfsmnt = &mnt->mnt;
						continue;
					}
					error = is_mounted(vfsmnt) ? 1 : 2;
					break;
				}
				struct dentry *parent = __atomic_load_n(&dentry->d_parent, __ATOMIC_RELAXED);
				error = prepend_name(&bptr, &blen, &dentry->d_name);
				if (error)
					break;
				dentry = parent;
			}
		} while (rename_pass.retry());
	} while (mnt_pass.retry());
	rcu_read_unlock();

	if (error >= 0 && bptr == *buffer) {
		if (--blen < 0)
			error = -ENAMETOOLONG;
		else
			*--bptr = '/';
	}
	*buffer = bptr;
	*buflen = blen;
	return error;
}

/* A consistent copy of the task's root (and working directory), without references. */
void fs_root_pwd_rcu(struct path *root, struct path *pwd)
{
	struct fs_struct *fs = current->fs;
	if (!fs) {
		*root = { nullptr, nullptr };
		if (pwd)
			*pwd = { nullptr, nullptr };
		return;
	}
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		if (pwd)
			*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

char *__dentry_path(struct dentry *start, char *buf, int buflen)
{
	char *end, *retval;
	int len, error = 0;

	if (buflen < 2)
		return ERR_PTR<char>(-ENAMETOOLONG);
	rcu_read_lock();
	seq_pass pass(&rename_lock);
	do {
		end = buf + buflen;
		len = buflen;
		(void)prepend(&end, &len, "", 1);
		/* The root itself is "/", written just before the NUL. */
		retval = end - 1;
		*retval = '/';
		error = 0;
		struct dentry *dentry = start;
		pass.begin();
		while (!IS_ROOT(dentry)) {
			struct dentry *parent = __atomic_load_n(&dentry->d_parent, __ATOMIC_RELAXED);
			error = prepend_name(&end, &len, &dentry->d_name);
			if (error)
				break;
			retval = end;
			dentry = parent;
		}
	} while (pass.retry());
	rcu_read_unlock();
	if (error)
		return ERR_PTR<char>(-ENAMETOOLONG);
	return retval;
}

} // namespace

extern "C" {

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	char *res = buf + buflen;
	(void)prepend(&res, &buflen, "", 1);
	int error = prepend_path(path, root, &res, &buflen);
	if (error < 0)
		return ERR_PTR<char>(error);
	if (error > 0)
		return nullptr;
	return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = { nullptr, nullptr };
	char *res = buf + buflen;
	(void)prepend(&res, &buflen, "", 1);
	int error = prepend_path(path, &root, &res, &buflen);
	if (error > 1)
		error = -EINVAL;
	if (error < 0)
		return ERR_PTR<char>(error);
	return res;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	/* A mounted pseudo file system's root shows where it is mounted. */
	if (dentry->d_op && dentry->d_op->d_dname && (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
		return dentry->d_op->d_dname(dentry, buf, buflen);

	if (buflen < 1)
		return ERR_PTR<char>(-ENAMETOOLONG);
	char *res = buf + buflen;
	(void)prepend(&res, &buflen, "", 1);
	if (d_unlinked(dentry) && prepend(&res, &buflen, " (deleted)", 10))
		return ERR_PTR<char>(-ENAMETOOLONG);
	struct path root;
	rcu_read_lock();
	fs_root_pwd_rcu(&root, nullptr);
	int error = prepend_path(path, &root, &res, &buflen);
	rcu_read_unlock();
	if (error < 0)
		return ERR_PTR<char>(error);
	return res;
}

char *file_path(struct file *filp, char *buf, int buflen) { return d_path(&filp->f_path, buf, buflen); }

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen) { return __dentry_path(dentry, buf, buflen); }

char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
	char *p = nullptr;
	if (d_unlinked(dentry)) {
		p = buf + buflen;
		if (prepend(&p, &buflen, "//deleted", 10))
			return ERR_PTR<char>(-ENAMETOOLONG);
		/* The path's NUL goes where the first "/" of the suffix is, restored below. */
		buflen++;
	}
	char *retval = __dentry_path(dentry, buf, buflen);
	if (!IS_ERR(retval) && p)
		*p = '/';
	return retval;
}

char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	buffer += buflen - sz;
	return static_cast<char *>(memcpy(buffer, temp, (size_t)sz));
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char *end = buffer + buflen;
	if (prepend(&end, &buflen, " (deleted)", 11) ||
	    prepend(&end, &buflen, reinterpret_cast<const char *>(dentry->d_name.name), (int)dentry->d_name.len) ||
	    prepend(&end, &buflen, "/", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	return end;
}

long sys_getcwd(unsigned long buf, unsigned long size)
{
	char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	long error = -ENOENT;
	struct path root, pwd;
	rcu_read_lock();
	fs_root_pwd_rcu(&root, &pwd);
	if (pwd.dentry && pwd.mnt && !d_unlinked(pwd.dentry)) {
		char *cwd = page + PATH_MAX;
		int buflen = PATH_MAX;
		(void)prepend(&cwd, &buflen, "", 1);
		error = prepend_path(&pwd, &root, &cwd, &buflen);
		rcu_read_unlock();
		/* A directory outside the caller's root says so in front of its path. */
		if (error > 0)
			error = prepend(&cwd, &buflen, "(unreachable)", 13);
		if (!error) {
			unsigned long len = (unsigned long)(page + PATH_MAX - cwd);
			error = -ERANGE;
			if (len <= size) {
				error = (long)len;
				if (copy_to_user(user_ptr<char>(buf), cwd, len))
					error = -EFAULT;
			}
		}
	} else {
		rcu_read_unlock();
	}
	kmem_cache_free(names_cachep, page);
	return error;
}

} // extern "C"
