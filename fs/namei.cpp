/*
 * Path names and permission checks.  A path name is copied into a
 * filename record from one 4096-byte "names_cache" object: names up to
 * EMBEDDED_NAME_MAX - 1 characters sit beside the header, longer ones take
 * the whole object and the header is allocated on its own.  The name hash
 * of the dentry cache (full_name_hash, dcache.h) is the one the walk uses.
 *
 * inode_permission decides every access: the read-only and immutable
 * rules, then the file system's permission operation or the generic
 * mode-bit check with ACLs and capability overrides.  It reads mode,
 * owner and group without locks, and may run in a lockless walk
 * (PERM_NOT_BLOCK), where nothing may sleep.
 */
#include <vexor/namei.h>
#include <vexor/fs.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/posix_acl.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" struct kmem_cache *names_cachep;

static_assert(offsetof(struct filename, iname) + EMBEDDED_NAME_MAX <= PATH_MAX);

namespace {

struct filename *alloc_name_object()
{
	return static_cast<struct filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
}

/* The owner, group or other bits of the mode that apply to the caller, ACLs aside. */
int acl_permission_check(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;

	if (uid_eq(current_fsuid(), inode->i_uid)) {
		mode >>= 6;
	} else {
		if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
			int error = check_acl(inode, mask);
			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if ((mask & ~(int)mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
		return 0;
	return -EACCES;
}

bool fs_object(umode_t mode) { return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode); }

int do_inode_permission(struct inode *inode, int mask)
{
	if (likely(inode->i_opflags & IOP_FASTPERM))
		return generic_permission(inode, mask);
	if (likely(inode->i_op->permission))
		return inode->i_op->permission(inode, mask);
	/* A table is set before the inode is shared and never changes: remember that it has no slot. */
	spin_lock(&inode->i_lock);
	inode->i_opflags |= IOP_FASTPERM;
	spin_unlock(&inode->i_lock);
	return generic_permission(inode, mask);
}

} // namespace

extern "C" {

struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty)
{
	struct filename *result = alloc_name_object();
	if (unlikely(!result))
		return ERR_PTR<struct filename>(-ENOMEM);

	/* Most names fit beside the header: one allocation, one copy. */
	char *kname = result->iname;
	result->name = kname;
	long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
	if (unlikely(len < 0)) {
		kmem_cache_free(names_cachep, result);
		return ERR_PTR<struct filename>(len);
	}

	if (unlikely(len == EMBEDDED_NAME_MAX)) {
		/* A long name: the whole object holds the characters, the header goes elsewhere. */
		kname = reinterpret_cast<char *>(result);
		result = static_cast<struct filename *>(kzalloc(sizeof(*result), GFP_KERNEL));
		if (unlikely(!result)) {
			kmem_cache_free(names_cachep, kname);
			return ERR_PTR<struct filename>(-ENOMEM);
		}
		result->name = kname;
		len = strncpy_from_user(kname, filename, PATH_MAX);
		if (unlikely(len < 0 || len == PATH_MAX)) {
			kmem_cache_free(names_cachep, kname);
			kfree(result);
			return ERR_PTR<struct filename>(len < 0 ? len : -ENAMETOOLONG);
		}
	}

	result->refcnt = 1;
	if (unlikely(!len)) {
		if (empty)
			*empty = 1;
		if (!(flags & LK_EMPTY)) {
			putname(result);
			return ERR_PTR<struct filename>(-ENOENT);
		}
	}
	result->uptr = filename.uaddr();
	return result;
}

struct filename *getname(user_ptr<const char> filename)
{
	return getname_flags(filename, 0, nullptr);
}

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result = alloc_name_object();
	if (unlikely(!result))
		return ERR_PTR<struct filename>(-ENOMEM);

	if (len <= EMBEDDED_NAME_MAX) {
		result->name = result->iname;
	} else if (len <= PATH_MAX) {
		auto *tmp = static_cast<struct filename *>(kmalloc(sizeof(struct filename), GFP_KERNEL));
		if (unlikely(!tmp)) {
			kmem_cache_free(names_cachep, result);
			return ERR_PTR<struct filename>(-ENOMEM);
		}
		tmp->name = reinterpret_cast<const char *>(result);
		result = tmp;
	} else {
		kmem_cache_free(names_cachep, result);
		return ERR_PTR<struct filename>(-ENAMETOOLONG);
	}
	memcpy(const_cast<char *>(result->name), filename, len);
	result->uptr = 0;
	result->refcnt = 1;
	return result;
}

void putname(struct filename *name)
{
	BUG_ON(name->refcnt <= 0);
	if (--name->refcnt > 0)
		return;
	if (name->name != name->iname) {
		kmem_cache_free(names_cachep, const_cast<char *>(name->name));
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

/*
 * The access ACL's answer: -EAGAIN when the inode has none.  In a
 * lockless walk only the cached ACL may be used, and one not read yet
 * asks for a retry with references.
 */
int check_acl(struct inode *inode, int mask)
{
	if (mask & PERM_NOT_BLOCK) {
		struct posix_acl *acl = __atomic_load_n(&inode->i_acl, __ATOMIC_ACQUIRE);
		if (!acl)
			return -EAGAIN;
		if (acl == ACL_NOT_CACHED)
			return -ECHILD;
		return posix_acl_permission(inode, acl, mask & ~PERM_NOT_BLOCK);
	}
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (acl) {
		int error = posix_acl_permission(inode, acl, mask);
		posix_acl_release(acl);
		return error;
	}
	return -EAGAIN;
}

int generic_permission(struct inode *inode, int mask)
{
	int ret = acl_permission_check(inode, mask);
	if (ret != -EACCES)
		return ret;

	if (S_ISDIR(inode->i_mode)) {
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
		if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
			return 0;
		return -EACCES;
	}
	/* Execute needs some execute bit even for the override: a data file never runs. */
	if (!(mask & PERM_EXEC) || (inode->i_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
	if ((mask & (PERM_READ | PERM_WRITE | PERM_EXEC)) == PERM_READ &&
	    capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
		return 0;
	return -EACCES;
}

int __inode_permission(struct inode *inode, int mask)
{
	if (unlikely(mask & PERM_WRITE) && IS_IMMUTABLE(inode))
		return -EACCES;
	return do_inode_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask)
{
	/* Devices, FIFOs and sockets stay writable on a read-only file system. */
	if (unlikely(mask & PERM_WRITE) && IS_RDONLY(inode) && fs_object(inode->i_mode))
		return -EROFS;
	return __inode_permission(inode, mask);
}

bool __check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();
	if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
		return false;
	return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

} // extern "C"
