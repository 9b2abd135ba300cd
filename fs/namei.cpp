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

/*
 * The path walk.  A walk first runs lockless (LK_RCU): inside one RCU
 * read section, taking no lock and no reference, each step validated by
 * the dentries' sequence counts and mount_lock's.  A step that would sleep
 * or cannot be validated leaves lockless mode in place (unlazy_walk takes
 * the references the walk needs) or fails the run with -ECHILD, and the
 * run is repeated with references; a run that ends with -ESTALE is
 * repeated once more with LK_REVAL.  Links are followed with a stack of
 * the links being walked, never by recursion.
 */
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs_struct.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/rcupdate.h>
#include <vexor/seqlock.h>
#include <uapi/fcntl.h>
#include "mount.h"

namespace {

constexpr unsigned int EMBEDDED_LEVELS = 2;

/* A link being walked: its path, the follow_link cookie, and the rest of the name to go on with. */
struct saved_link {
	struct path link;
	void *cookie;
	const char *name;	/* null for a trailing link */
	struct inode *inode;
	unsigned int seq;
};

} // namespace

/* The state of one walk, on the walking task's stack. */
struct nameidata {
	struct path path;
	struct hashed_name last;
	struct path root;
	struct inode *inode;		/* of path.dentry */
	unsigned int flags;
	unsigned int seq;		/* of path.dentry (lockless) */
	unsigned int m_seq;		/* of mount_lock at the start (lockless) */
	int last_type;
	unsigned int depth;
	int total_link_count;
	struct saved_link *stack;
	struct saved_link internal[EMBEDDED_LEVELS];
	struct filename *name;
	struct nameidata *saved;
	unsigned int root_seq;
	int dfd;
	bool last_slash;		/* a "/" followed the last component */
};

extern "C" {
constinit int sysctl_protected_symlinks = 0;
}

namespace {

constexpr int WALK_GET = 1;	/* follow a link in this component */
constexpr int WALK_PUT = 2;	/* pop the top link first */

/* The type bits are published with the inode; lockless readers check d_seq afterwards. */
unsigned int dflags(const struct dentry *d)
	__no_thread_safety_because("flags read once; the walk validates them by the sequence count or holds a reference")
{
	return __atomic_load_n(&d->d_flags, __ATOMIC_ACQUIRE);
}

unsigned int dtype(const struct dentry *d) { return dflags(d) & DENTRY_TYPE_MASK; }
bool d_can_lookup(const struct dentry *d) { return dtype(d) == DENTRY_TYPE_DIR; }
bool d_is_dir(const struct dentry *d) { return dtype(d) == DENTRY_TYPE_DIR || dtype(d) == DENTRY_TYPE_AUTODIR; }
bool d_is_reg(const struct dentry *d) { return dtype(d) == DENTRY_TYPE_REGULAR; }
bool d_is_symlink(const struct dentry *d) { return dtype(d) == DENTRY_TYPE_SYMLINK; }
bool d_is_negative(const struct dentry *d) { return dtype(d) == DENTRY_TYPE_MISS; }
bool d_mountpoint(const struct dentry *d) { return dflags(d) & DENTRY_MOUNTED; }
struct inode *d_inode_rcu(const struct dentry *d) { return __atomic_load_n(&d->d_inode, __ATOMIC_ACQUIRE); }

/* A dentry's sequence count for later validation: an odd (changing) count never validates. */
unsigned int dseq(const struct dentry *d) { return raw_read_seqcount(&d->d_seq) & ~1u; }

void set_nameidata(struct nameidata *p, int dfd, struct filename *name)
{
	p->stack = p->internal;
	p->dfd = dfd;
	p->name = name;
	p->total_link_count = 0;
	p->depth = 0;
	p->saved = current->nameidata;
	current->nameidata = p;
}

void restore_nameidata(void)
{
	struct nameidata *now = current->nameidata;
	struct nameidata *old = now->saved;
	current->nameidata = old;
	if (old)
		old->total_link_count = now->total_link_count;
	if (now->stack != now->internal)
		kfree(now->stack);
}

int nd_alloc_stack(struct nameidata *nd)
{
	if (likely(nd->depth != EMBEDDED_LEVELS) || nd->stack != nd->internal)
		return 0;
	auto *p = static_cast<struct saved_link *>(
		kmalloc(MAXSYMLINKS * sizeof(struct saved_link), (nd->flags & LK_RCU) ? GFP_ATOMIC : GFP_KERNEL));
	if (unlikely(!p))
		return (nd->flags & LK_RCU) ? -ECHILD : -ENOMEM;
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return 0;
}

void drop_links(struct nameidata *nd)
{
	for (unsigned int i = 0; i < nd->depth; i++) {
		struct saved_link *last = nd->stack + i;
		struct inode *inode = last->inode;
		if (last->cookie && inode->i_op->put_link) {
			inode->i_op->put_link(inode, last->cookie);
			last->cookie = nullptr;
		}
	}
}

void terminate_walk(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & LK_RCU)) {
		path_put(&nd->path);
		for (unsigned int i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
			path_put(&nd->root);
			nd->root.mnt = nullptr;
		}
	} else {
		nd->flags &= ~LK_RCU;
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		rcu_read_unlock();
	}
	nd->depth = 0;
}

/* Takes references on a path found locklessly; on failure clears what it could not take. */
bool legitimize_path(struct nameidata *nd, struct path *path, unsigned int seq)
{
	if (unlikely(!legitimize_mnt(path->mnt, nd->m_seq))) {
		path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

bool legitimize_links(struct nameidata *nd)
{
	for (unsigned int i = 0; i < nd->depth; i++) {
		struct saved_link *last = nd->stack + i;
		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

/*
 * Leaves lockless mode: references on the stacked links, the position (and
 * dentry, when given, against seq) and a root not given by the caller.
 * -ECHILD when something moved; the walk state then holds exactly what
 * terminate_walk drops.
 */
int unlazy_walk(struct nameidata *nd, struct dentry *dentry, unsigned int seq)
{
	struct dentry *parent = nd->path.dentry;

	BUG_ON(!(nd->flags & LK_RCU));
	nd->flags &= ~LK_RCU;
	if (unlikely(!legitimize_links(nd)))
		goto out2;
	if (unlikely(!legitimize_mnt(nd->path.mnt, nd->m_seq)))
		goto out2;
	if (unlikely(!lockref_get_not_dead(&parent->d_lockref)))
		goto out1;
	if (!dentry) {
		if (read_seqcount_retry(&parent->d_seq, nd->seq))
			goto out;
	} else {
		if (!lockref_get_not_dead(&dentry->d_lockref))
			goto out;
		if (read_seqcount_retry(&dentry->d_seq, seq))
			goto drop_dentry;
	}
	if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
		if (unlikely(!legitimize_path(nd, &nd->root, nd->root_seq))) {
			rcu_read_unlock();
			dput(dentry);
			return -ECHILD;
		}
	}
	rcu_read_unlock();
	return 0;

drop_dentry:
	rcu_read_unlock();
	dput(dentry);
	goto drop_root_mnt;
out2:
	nd->path.mnt = nullptr;
out1:
	nd->path.dentry = nullptr;
out:
	rcu_read_unlock();
drop_root_mnt:
	if (!(nd->flags & LK_ROOT))
		nd->root.mnt = nullptr;
	return -ECHILD;
}

/* Leaves lockless mode with a link not yet on the stack; on failure its references are gone too. */
int unlazy_link(struct nameidata *nd, struct path *link, unsigned int seq)
{
	if (unlikely(!legitimize_path(nd, link, seq))) {
		drop_links(nd);
		nd->depth = 0;
		nd->flags &= ~LK_RCU;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		rcu_read_unlock();
	} else if (likely(unlazy_walk(nd, nullptr, 0) == 0)) {
		return 0;
	}
	path_put(link);
	return -ECHILD;
}

int d_revalidate(struct dentry *dentry, unsigned int flags) { return dentry->d_op->d_revalidate(dentry, flags); }

/* Leaves lockless mode and, after a jump, asks the weak revalidation of the final entry. */
int complete_walk(struct nameidata *nd)
{
	struct dentry *dentry = nd->path.dentry;

	if (nd->flags & LK_RCU) {
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		if (unlikely(unlazy_walk(nd, nullptr, 0)))
			return -ECHILD;
	}
	if (likely(!(nd->flags & LK_JUMPED)))
		return 0;
	if (likely(!(dflags(dentry) & DENTRY_OP_WEAK_REVALIDATE)))
		return 0;
	int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	return status ? status : -ESTALE;
}

void set_root(struct nameidata *nd) { get_fs_root(current->fs, &nd->root); }

void set_root_rcu(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&fs->seq);
		nd->root = fs->root;
		nd->root_seq = dseq(nd->root.dentry);
	} while (read_seqcount_retry(&fs->seq, seq));
}

void path_put_conditional(struct path *path, struct nameidata *nd)
{
	dput(path->dentry);
	if (path->mnt != nd->path.mnt)
		mntput(path->mnt);
}

/* Makes path the position; in reference mode its references replace the old position's. */
void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
	if (!(nd->flags & LK_RCU)) {
		dput(nd->path.dentry);
		if (nd->path.mnt != path->mnt)
			mntput(nd->path.mnt);
	}
	nd->path.mnt = path->mnt;
	nd->path.dentry = path->dentry;
}

int may_lookup(struct nameidata *nd)
{
	if (nd->flags & LK_RCU) {
		int err = inode_permission(nd->inode, PERM_EXEC | PERM_NOT_BLOCK);
		if (err != -ECHILD)
			return err;
		if (unlazy_walk(nd, nullptr, 0))
			return -ECHILD;
	}
	return inode_permission(nd->inode, PERM_EXEC);
}

/* Down through every mount on path (reference mode). */
void follow_mount(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

int follow_automount(struct path *path, struct nameidata *nd, bool *need_mntput)
{
	const struct dentry_operations *op = path->dentry->d_op;
	if (!op || !op->d_automount)
		return -EREMOTE;
	/* A plain look at an automount point (stat, say) does not mount it. */
	if (!(nd->flags & (LK_PARENT | LK_DIRECTORY | LK_OPEN | LK_CREATE | LK_AUTOMOUNT)) && path->dentry->d_inode)
		return -EISDIR;
	if (++nd->total_link_count >= MAXSYMLINKS)
		return -ELOOP;
	struct vfsmount *mnt = op->d_automount(path);
	if (IS_ERR(mnt)) {
		if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LK_PARENT))
			return -EREMOTE;
		return (int)PTR_ERR(mnt);
	}
	if (!mnt)
		return 0;	/* someone else mounted meanwhile */
	if (!*need_mntput) {
		mntget(path->mnt);
		*need_mntput = true;
	}
	int err = finish_automount(mnt, path);
	switch (err) {
	case -EBUSY:
		return 0;
	case 0:
		path_put(path);
		path->mnt = mnt;
		path->dentry = dget(mnt->mnt_root);
		return 0;
	default:
		return err;
	}
}

/* Mounts, automounts and managed transit at path, with references: 0 or an error (path released). */
int follow_managed(struct path *path, struct nameidata *nd)
{
	struct vfsmount *mnt = path->mnt;
	bool need_mntput = false;
	int ret = 0;
	unsigned int managed;

	while ((managed = dflags(path->dentry) & (DENTRY_MANAGE_TRANSIT | DENTRY_MOUNTED | DENTRY_NEED_AUTOMOUNT))) {
		if (managed & DENTRY_MANAGE_TRANSIT) {
			ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				break;
		}
		if (managed & DENTRY_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				need_mntput = true;
				continue;
			}
		}
		if (managed & DENTRY_NEED_AUTOMOUNT) {
			ret = follow_automount(path, nd, &need_mntput);
			if (ret < 0)
				break;
			continue;
		}
		break;
	}

	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	if (ret == -EISDIR)
		ret = 0;
	if (need_mntput)
		nd->flags |= LK_JUMPED;
	if (unlikely(ret < 0))
		path_put_conditional(path, nd);
	return ret;
}

/* Lockless mount crossing; false when it cannot finish without leaving lockless mode. */
bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode, unsigned int *seqp)
{
	for (;;) {
		unsigned int flags = dflags(path->dentry);
		if (flags & DENTRY_MANAGE_TRANSIT) {
			int r = path->dentry->d_op->d_manage(path->dentry, true);
			if (r == -EISDIR)
				return true;
			if (r)
				return false;
		}
		if (!(flags & DENTRY_MOUNTED))
			return !(flags & DENTRY_NEED_AUTOMOUNT);
		struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			break;
		path->mnt = &mounted->mnt;
		path->dentry = mounted->mnt.mnt_root;
		nd->flags |= LK_JUMPED;
		*seqp = dseq(path->dentry);
		*inode = d_inode_rcu(path->dentry);
	}
	return !read_seqretry(&mount_lock, nd->m_seq) && !(dflags(path->dentry) & DENTRY_NEED_AUTOMOUNT);
}

int follow_dotdot_rcu(struct nameidata *nd)
{
	struct inode *inode = nd->inode;

	if (!nd->root.mnt)
		set_root_rcu(nd);
	for (;;) {
		if (path_equal(&nd->path, &nd->root))
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			struct dentry *old = nd->path.dentry;
			struct dentry *parent = __atomic_load_n(&old->d_parent, __ATOMIC_ACQUIRE);
			inode = d_inode_rcu(parent);
			unsigned int seq = dseq(parent);
			if (unlikely(read_seqcount_retry(&old->d_seq, nd->seq)))
				return -ECHILD;
			nd->path.dentry = parent;
			nd->seq = seq;
			break;
		}
		struct mount *mnt = real_mount(nd->path.mnt);
		struct mount *mparent = __atomic_load_n(&mnt->mnt_parent, __ATOMIC_ACQUIRE);
		struct dentry *mountpoint = __atomic_load_n(&mnt->mnt_mountpoint, __ATOMIC_ACQUIRE);
		struct inode *inode2 = d_inode_rcu(mountpoint);
		unsigned int seq = dseq(mountpoint);
		if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
			return -ECHILD;
		if (&mparent->mnt == nd->path.mnt)
			break;
		nd->path.dentry = mountpoint;
		nd->path.mnt = &mparent->mnt;
		inode = inode2;
		nd->seq = seq;
	}
	while (unlikely(d_mountpoint(nd->path.dentry))) {
		struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
		if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
			return -ECHILD;
		if (!mounted)
			break;
		nd->path.mnt = &mounted->mnt;
		nd->path.dentry = mounted->mnt.mnt_root;
		inode = d_inode_rcu(nd->path.dentry);
		nd->seq = dseq(nd->path.dentry);
	}
	nd->inode = inode;
	return 0;
}

int follow_dotdot(struct nameidata *nd)
{
	if (!nd->root.mnt)
		set_root(nd);
	for (;;) {
		struct dentry *old = nd->path.dentry;
		if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		if (old != nd->path.mnt->mnt_root) {
			nd->path.dentry = dget_parent(old);
			dput(old);
			break;
		}
		if (!follow_up(&nd->path))
			break;
	}
	follow_mount(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
	return 0;
}

int handle_dots(struct nameidata *nd, int type)
{
	if (type == COMP_DOTDOT)
		return (nd->flags & LK_RCU) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
	return 0;
}

/* A cached entry with revalidation; null when none is valid, an error pointer from the revalidation. */
struct dentry *lookup_dcache(const struct hashed_name *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);
	if (dentry && (dflags(dentry) & DENTRY_OP_REVALIDATE)) {
		int error = d_revalidate(dentry, flags);
		if (unlikely(error <= 0)) {
			if (!error)
				d_invalidate(dentry);
			dput(dentry);
			return error ? ERR_PTR<struct dentry>(error) : nullptr;
		}
	}
	return dentry;
}

/* Asks the directory's lookup about a new dentry (consumed); the dentry to use or an error pointer. */
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dir->i_flags & S_DEAD)) {
		dput(dentry);
		return ERR_PTR<struct dentry>(-ENOENT);
	}
	struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

/*
 * The cache's answer for the last component: 0 with path and *inode
 * (and *seqp) filled, 1 on a miss, or an error.
 */
int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode, unsigned int *seqp)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *dentry, *parent = nd->path.dentry;
	bool need_reval = true;
	int status = 1;

	if (nd->flags & LK_RCU) {
		unsigned int seq = 0;
		dentry = __d_lookup_rcu(parent, &nd->last, &seq);
		if (!dentry)
			goto unlazy;
		{
			*inode = d_inode_rcu(dentry);
			bool negative = d_is_negative(dentry);
			if (read_seqcount_retry(&dentry->d_seq, seq))
				return -ECHILD;
			if (negative)
				return -ENOENT;
			/* The parent was still the parent when the entry was found. */
			if (read_seqcount_retry(&parent->d_seq, nd->seq))
				return -ECHILD;
		}
		*seqp = seq;
		if (unlikely(dflags(dentry) & DENTRY_OP_REVALIDATE)) {
			status = d_revalidate(dentry, nd->flags);
			if (unlikely(status <= 0)) {
				if (status != -ECHILD)
					need_reval = false;
				goto unlazy;
			}
		}
		path->mnt = mnt;
		path->dentry = dentry;
		if (likely(__follow_mount_rcu(nd, path, inode, seqp)))
			return 0;
unlazy:
		if (unlazy_walk(nd, dentry, seq))
			return -ECHILD;
	} else {
		dentry = __d_lookup(parent, &nd->last);
	}

	if (unlikely(!dentry))
		return 1;
	if (unlikely(dflags(dentry) & DENTRY_OP_REVALIDATE) && need_reval)
		status = d_revalidate(dentry, nd->flags);
	if (unlikely(status <= 0)) {
		if (status < 0) {
			dput(dentry);
			return status;
		}
		d_invalidate(dentry);
		dput(dentry);
		return 1;
	}
	if (unlikely(d_is_negative(dentry))) {
		dput(dentry);
		return -ENOENT;
	}
	path->mnt = mnt;
	path->dentry = dentry;
	int err = follow_managed(path, nd);
	if (likely(!err))
		*inode = path->dentry->d_inode;
	return err;
}

/* A miss: the file system's answer under the directory's i_mutex. */
int lookup_slow(struct nameidata *nd, struct path *path)
{
	struct dentry *parent = nd->path.dentry;
	mutex_lock(&parent->d_inode->i_mutex);
	struct dentry *dentry = __lookup_hash(&nd->last, parent, nd->flags);
	mutex_unlock(&parent->d_inode->i_mutex);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	return follow_managed(path, nd);
}

/* Pushes a link to follow: 1, or an error (the link then released or made the position). */
int pick_link(struct nameidata *nd, struct path *link, struct inode *inode, unsigned int seq)
{
	if (unlikely(nd->total_link_count++ >= MAXSYMLINKS)) {
		path_to_nameidata(link, nd);
		return -ELOOP;
	}
	if (!(nd->flags & LK_RCU) && link->mnt == nd->path.mnt)
		mntget(link->mnt);
	int error = nd_alloc_stack(nd);
	if (unlikely(error)) {
		if (error == -ECHILD) {
			if (unlikely(unlazy_link(nd, link, seq)))
				return -ECHILD;
			error = nd_alloc_stack(nd);
		}
		if (error) {
			path_put(link);
			return error;
		}
	}
	struct saved_link *last = nd->stack + nd->depth++;
	last->link = *link;
	last->cookie = nullptr;
	last->inode = inode;
	last->seq = seq;
	last->name = nullptr;
	return 1;
}

/* The body of the link on top of the stack: text to walk, null when nothing is left, or an error. */
const char *get_link(struct nameidata *nd)
{
	struct saved_link *last = nd->stack + nd->depth - 1;
	struct dentry *dentry = last->link.dentry;
	struct inode *inode = last->inode;

	if (!(nd->flags & LK_RCU)) {
		touch_atime(&last->link);
		cond_resched();
	} else if (atime_needs_update(&last->link, inode)) {
		if (unlikely(unlazy_walk(nd, nullptr, 0)))
			return ERR_PTR<const char>(-ECHILD);
		touch_atime(&last->link);
	}

	nd->last_type = COMP_LINK;
	const char *res = static_cast<const char *>(inode->i_special);
	if (!res) {
		if (nd->flags & LK_RCU) {
			if (unlikely(unlazy_walk(nd, nullptr, 0)))
				return ERR_PTR<const char>(-ECHILD);
		}
		res = inode->i_op->follow_link(dentry, &last->cookie);
		if (IS_ERR_OR_NULL(res)) {
			last->cookie = nullptr;
			return res;
		}
	}
	if (*res == '/') {
		if (nd->flags & LK_RCU) {
			if (!nd->root.mnt)
				set_root_rcu(nd);
			nd->path = nd->root;
			struct dentry *d = nd->path.dentry;
			nd->inode = d_inode_rcu(d);
			nd->seq = nd->root_seq;
			if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
				return ERR_PTR<const char>(-ECHILD);
		} else {
			if (!nd->root.mnt)
				set_root(nd);
			path_put(&nd->path);
			nd->path = nd->root;
			path_get(&nd->root);
			nd->inode = nd->path.dentry->d_inode;
		}
		nd->flags |= LK_JUMPED;
		while (unlikely(*++res == '/'))
			;
	}
	return *res ? res : nullptr;
}

void put_link(struct nameidata *nd)
{
	struct saved_link *last = nd->stack + --nd->depth;
	struct inode *inode = last->inode;
	if (last->cookie && inode->i_op->put_link) {
		inode->i_op->put_link(inode, last->cookie);
		last->cookie = nullptr;
	}
	if (!(nd->flags & LK_RCU))
		path_put(&last->link);
}

int should_follow_link(struct nameidata *nd, struct path *link, bool follow, struct inode *inode, unsigned int seq)
{
	if (likely(!d_is_symlink(link->dentry)) || !follow)
		return 0;
	return pick_link(nd, link, inode, seq);
}

/* One component: 0 moved onto it, 1 a link was pushed, or an error. */
int walk_component(struct nameidata *nd, int flags)
{
	struct path path;
	struct inode *inode = nullptr;
	unsigned int seq = 0;

	if (unlikely(nd->last_type != COMP_NORMAL)) {
		int err = handle_dots(nd, nd->last_type);
		if (flags & WALK_PUT)
			put_link(nd);
		return err;
	}
	int err = lookup_fast(nd, &path, &inode, &seq);
	if (unlikely(err < 0))
		return err;
	if (err > 0) {
		err = lookup_slow(nd, &path);
		if (err < 0)
			return err;
		seq = 0;
		if (d_is_negative(path.dentry)) {
			path_to_nameidata(&path, nd);
			return -ENOENT;
		}
		inode = path.dentry->d_inode;
	}
	if (flags & WALK_PUT)
		put_link(nd);
	err = should_follow_link(nd, &path, flags & WALK_GET, inode, seq);
	if (unlikely(err))
		return err;
	path_to_nameidata(&path, nd);
	nd->inode = inode;
	nd->seq = seq;
	return 0;
}

/* The body of a name: every component but the last, following links on the way. */
int link_path_walk(const char *name, struct nameidata *nd)
{
	while (*name == '/')
		name++;
	if (!*name)
		return 0;

	for (;;) {
		int err = may_lookup(nd);
		if (unlikely(err))
			return err;

		/* Hash the component in the scan for its end. */
		u32 hash = 0;
		u32 len = 0;
		for (unsigned char c; (c = (unsigned char)name[len]) && c != '/'; len++)
			hash = (hash + (c << 4) + (c >> 4)) * 11;
		const char *next = name + len;

		int type = COMP_NORMAL;
		if (name[0] == '.') {
			if (len == 1)
				type = COMP_DOT;
			else if (len == 2 && name[1] == '.') {
				type = COMP_DOTDOT;
				nd->flags |= LK_JUMPED;
			}
		}
		struct hashed_name comp = { .hash = hash, .len = len,
					    .name = reinterpret_cast<const unsigned char *>(name) };
		if (likely(type == COMP_NORMAL)) {
			struct dentry *parent = nd->path.dentry;
			nd->flags &= ~LK_JUMPED;
			if (unlikely(dflags(parent) & DENTRY_OP_HASH)) {
				err = parent->d_op->d_hash(parent, &comp);
				if (err < 0)
					return err;
			}
		}
		nd->last = comp;
		nd->last_type = type;
		nd->last_slash = *next == '/';

		name = next;
		while (*name == '/')
			name++;
		if (!*name) {
			/* The last component of the name, or of a nested link's body. */
			if (!nd->depth)
				return 0;
			name = nd->stack[nd->depth - 1].name;
			if (!name)
				return 0;
			err = walk_component(nd, WALK_GET | WALK_PUT);
		} else {
			err = walk_component(nd, WALK_GET);
		}
		if (err < 0)
			return err;
		if (err) {
			const char *s = get_link(nd);
			if (IS_ERR(s))
				return (int)PTR_ERR(s);
			if (unlikely(!s)) {
				put_link(nd);
			} else {
				nd->stack[nd->depth - 1].name = name;
				name = s;
				continue;
			}
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			if ((nd->flags & LK_RCU) && unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

/* Sets up a run: the name to walk, or an error with nothing held. */
const char *path_init(struct nameidata *nd, unsigned int flags)
{
	const char *s = nd->name->name;

	nd->last_type = COMP_ROOT;
	nd->flags = flags | LK_JUMPED | LK_PARENT;
	nd->depth = 0;
	nd->total_link_count = 0;
	nd->last_slash = false;
	if (flags & LK_ROOT) {
		struct dentry *root = nd->root.dentry;
		/* A caller's root that names nothing leads nowhere; refuse before touching it. */
		if (unlikely(!root || !nd->root.mnt))
			return ERR_PTR<const char>(-ENOENT);
		struct inode *inode = root->d_inode;
		if (*s) {
			if (!d_can_lookup(root))
				return ERR_PTR<const char>(-ENOTDIR);
			int retval = inode_permission(inode, PERM_EXEC);
			if (retval)
				return ERR_PTR<const char>(retval);
		}
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & LK_RCU) {
			rcu_read_lock();
			nd->seq = nd->root_seq = dseq(nd->path.dentry);
			nd->m_seq = read_seqbegin(&mount_lock);
		} else {
			path_get(&nd->path);
		}
		return s;
	}

	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;
	/*
	 * A task with no root or working directory yet (before the first
	 * mount) has nothing to start from.  Refuse here, before the lockless
	 * set-up reads the sequence count of a dentry that is not there.  A
	 * task's root and directory, once set, are replaced but never cleared.
	 */
	if (nd->dfd == AT_FDCWD || *s == '/') {
		struct fs_struct *fs = current->fs;
		const struct path *start = *s == '/' ? &fs->root : &fs->pwd;
		if (unlikely(!__atomic_load_n(&start->dentry, __ATOMIC_RELAXED) ||
			     !__atomic_load_n(&start->mnt, __ATOMIC_RELAXED)))
			return ERR_PTR<const char>(-ENOENT);
	}
	nd->m_seq = read_seqbegin(&mount_lock);
	if (*s == '/') {
		if (flags & LK_RCU) {
			rcu_read_lock();
			set_root_rcu(nd);
			nd->seq = nd->root_seq;
		} else {
			set_root(nd);
			path_get(&nd->root);
		}
		nd->path = nd->root;
	} else if (nd->dfd == AT_FDCWD) {
		if (flags & LK_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned int seq;
			rcu_read_lock();
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->seq = dseq(nd->path.dentry);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->path);
		}
	} else {
		struct fd f = fdget_raw((unsigned int)nd->dfd);
		if (!f.file)
			return ERR_PTR<const char>(-EBADF);
		struct dentry *dentry = f.file->f_path.dentry;
		if (*s && !d_can_lookup(dentry)) {
			fdput(f);
			return ERR_PTR<const char>(-ENOTDIR);
		}
		nd->path = f.file->f_path;
		if (flags & LK_RCU) {
			rcu_read_lock();
			nd->inode = d_inode_rcu(nd->path.dentry);
			nd->seq = dseq(nd->path.dentry);
		} else {
			path_get(&nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
		fdput(f);
		return s;
	}

	if (unlikely(!nd->path.dentry)) {
		/* A task with no root or working directory yet. */
		if (flags & LK_RCU)
			rcu_read_unlock();
		else if (nd->root.dentry)
			path_put(&nd->root);
		nd->root.mnt = nullptr;
		nd->flags &= ~LK_RCU;
		return ERR_PTR<const char>(-ENOENT);
	}
	nd->inode = d_inode_rcu(nd->path.dentry);
	if (!(flags & LK_RCU))
		return s;
	if (likely(!read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)))
		return s;
	if (!(nd->flags & LK_ROOT))
		nd->root.mnt = nullptr;
	rcu_read_unlock();
	return ERR_PTR<const char>(-ECHILD);
}

/* Refuses, with fs.protected_symlinks set, another user's link in a sticky world-writable directory. */
int may_follow_link(struct nameidata *nd)
{
	if (likely(!__atomic_load_n(&sysctl_protected_symlinks, __ATOMIC_RELAXED)))
		return 0;
	const struct inode *inode = nd->stack[nd->depth - 1].inode;
	if (uid_eq(current_fsuid(), inode->i_uid))
		return 0;
	const struct inode *parent = nd->inode;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (uid_eq(parent->i_uid, inode->i_uid))
		return 0;
	return (nd->flags & LK_RCU) ? -ECHILD : -EACCES;
}

const char *trailing_symlink(struct nameidata *nd)
{
	int error = may_follow_link(nd);
	if (unlikely(error))
		return ERR_PTR<const char>(error);
	nd->flags |= LK_PARENT;
	nd->stack[nd->depth - 1].name = nullptr;
	const char *s = get_link(nd);
	return s ? s : "";
}

int lookup_last(struct nameidata *nd)
{
	if (nd->last_type == COMP_NORMAL && nd->last_slash)
		nd->flags |= LK_FOLLOW | LK_DIRECTORY;
	nd->flags &= ~LK_PARENT;
	int how = 0;
	if (nd->flags & LK_FOLLOW)
		how = nd->depth ? WALK_PUT | WALK_GET : WALK_GET;
	return walk_component(nd, how);
}

int path_lookupat(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	int err;
	while (!(err = link_path_walk(s, nd)) && (err = lookup_last(nd)) > 0) {
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			err = (int)PTR_ERR(s);
			break;
		}
	}
	if (!err)
		err = complete_walk(nd);
	if (!err && (nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

int path_parentat(struct nameidata *nd, unsigned int flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	int err = link_path_walk(s, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

/* The last component of an unmount's walk: looked up without revalidation, then all mounts crossed. */
int mountpoint_last(struct nameidata *nd, struct path *path)
{
	struct dentry *dir = nd->path.dentry;

	if (nd->flags & LK_RCU) {
		if (unlazy_walk(nd, nullptr, 0))
			return -ECHILD;
	}
	nd->flags &= ~LK_PARENT;
	struct dentry *dentry;
	if (unlikely(nd->last_type != COMP_NORMAL)) {
		int error = handle_dots(nd, nd->last_type);
		if (error)
			return error;
		dentry = dget(nd->path.dentry);
	} else {
		mutex_lock(&dir->d_inode->i_mutex);
		dentry = d_lookup(dir, &nd->last);
		if (!dentry) {
			dentry = d_alloc(dir, &nd->last);
			if (!dentry) {
				mutex_unlock(&dir->d_inode->i_mutex);
				return -ENOMEM;
			}
			dentry = lookup_real(dir->d_inode, dentry, nd->flags);
			if (IS_ERR(dentry)) {
				mutex_unlock(&dir->d_inode->i_mutex);
				return (int)PTR_ERR(dentry);
			}
		}
		mutex_unlock(&dir->d_inode->i_mutex);
	}
	if (d_is_negative(dentry)) {
		dput(dentry);
		return -ENOENT;
	}
	if (nd->depth)
		put_link(nd);
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	int error = should_follow_link(nd, path, nd->flags & LK_FOLLOW, dentry->d_inode, 0);
	if (unlikely(error))
		return error;
	mntget(path->mnt);
	follow_mount(path);
	return 0;
}

int path_mountpoint(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	int err;
	while (!(err = link_path_walk(s, nd)) && (err = mountpoint_last(nd, path)) > 0) {
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			err = (int)PTR_ERR(s);
			break;
		}
	}
	terminate_walk(nd);
	return err;
}

/* Lockless first, then with references, then with revalidation: the retry every walk gets. */
template <typename Run> int with_retries(unsigned int flags, Run run)
{
	int retval = run(flags | LK_RCU);
	if (unlikely(retval == -ECHILD))
		retval = run(flags);
	if (unlikely(retval == -ESTALE))
		retval = run(flags | LK_REVAL);
	return retval;
}

/* Checks a name for lookup_one_len: the hashed component, or an error. */
int lookup_one_len_common(const char *name, struct dentry *base, int len, struct hashed_name *comp)
{
	comp->name = reinterpret_cast<const unsigned char *>(name);
	comp->len = (u32)len;
	comp->hash = full_name_hash(comp->name, comp->len);
	if (!len)
		return -EACCES;
	if (name[0] == '.' && (len < 2 || (len == 2 && name[1] == '.')))
		return -EACCES;
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || name[i] == '\0')
			return -EACCES;
	if (dflags(base) & DENTRY_OP_HASH) {
		int err = base->d_op->d_hash(base, comp);
		if (err < 0)
			return err;
	}
	return inode_permission(base->d_inode, PERM_EXEC);
}

} // namespace

extern "C" {

int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root)
{
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	if (unlikely(root)) {
		nd.root = *root;
		flags |= LK_ROOT;
	}
	int retval = with_retries(flags, [&](unsigned int f) { return path_lookupat(&nd, f, path); });
	restore_nameidata();
	putname(name);
	return retval;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}

int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path, int *empty)
{
	return filename_lookup(dfd, getname_flags(name, (int)flags, empty), flags, path, nullptr);
}

int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path)
{
	return user_path_at_empty(dfd, name, flags, path, nullptr);
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path)
{
	struct path root = { .mnt = mnt, .dentry = dentry };
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
				   struct hashed_name *last, int *type)
{
	if (IS_ERR(name))
		return name;
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	int retval = with_retries(flags, [&](unsigned int f) { return path_parentat(&nd, f, parent); });
	if (likely(!retval)) {
		*last = nd.last;
		*type = nd.last_type;
	} else {
		putname(name);
		name = ERR_PTR<struct filename>(retval);
	}
	restore_nameidata();
	return name;
}

int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags)
{
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	int error = with_retries(flags, [&](unsigned int f) { return path_mountpoint(&nd, f, path); });
	restore_nameidata();
	putname(name);
	return error;
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
	return filename_mountpoint(dfd, getname_kernel(name), path, flags);
}

int user_path_mountpoint_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path)
{
	return filename_mountpoint(dfd, getname(name), path, flags);
}

struct dentry *__lookup_hash(const struct hashed_name *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);
	if (dentry)
		return dentry;
	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return ERR_PTR<struct dentry>(-ENOMEM);
	return lookup_real(base->d_inode, dentry, flags);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));
	struct hashed_name comp;
	int err = lookup_one_len_common(name, base, len, &comp);
	if (err)
		return ERR_PTR<struct dentry>(err);
	return __lookup_hash(&comp, base, 0);
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	struct hashed_name comp;
	int err = lookup_one_len_common(name, base, len, &comp);
	if (err)
		return ERR_PTR<struct dentry>(err);
	struct dentry *ret = lookup_dcache(&comp, base, 0);
	if (ret)
		return ret;
	mutex_lock(&base->d_inode->i_mutex);
	ret = __lookup_hash(&comp, base, 0);
	mutex_unlock(&base->d_inode->i_mutex);
	return ret;
}

struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int flags)
	__no_thread_safety_because("returns with the parent's i_mutex held on success, for done_path_create")
{
	bool is_dir = flags & LK_DIRECTORY;
	struct hashed_name last;
	int type;

	flags &= LK_REVAL;
	name = filename_parentat(dfd, name, flags, path, &last, &type);
	if (IS_ERR(name))
		return ERR_PTR<struct dentry>(PTR_ERR(name));

	struct dentry *dentry = ERR_PTR<struct dentry>(-EEXIST);
	if (unlikely(type != COMP_NORMAL))
		goto out;

	{
		/* A read-only mount loses to EEXIST and to a trailing-slash ENOENT. */
		int err2 = mnt_want_write(path->mnt);
		struct inode *dir = path->dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		dentry = __lookup_hash(&last, path->dentry, flags | LK_CREATE | LK_EXCL);
		if (IS_ERR(dentry))
			goto unlock;
		int error;
		error = -EEXIST;
		if (!d_is_negative(dentry))
			goto fail;
		/* "a/" names a directory: only a directory may be made there. */
		if (unlikely(!is_dir && last.name[last.len])) {
			error = -ENOENT;
			goto fail;
		}
		if (unlikely(err2)) {
			error = err2;
			goto fail;
		}
		putname(name);
		return dentry;
fail:
		dput(dentry);
		dentry = ERR_PTR<struct dentry>(error);
unlock:
		mutex_unlock(&dir->i_mutex);
		if (!err2)
			mnt_drop_write(path->mnt);
	}
out:
	path_put(path);
	putname(name);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *name, struct path *path, unsigned int flags)
{
	return filename_create(dfd, getname_kernel(name), path, flags);
}

struct dentry *user_path_create(int dfd, user_ptr<const char> name, struct path *path, unsigned int flags)
{
	return filename_create(dfd, getname(name), path, flags);
}

void done_path_create(struct path *path, struct dentry *dentry)
	__no_thread_safety_because("releases the i_mutex filename_create returned with")
{
	dput(dentry);
	mutex_unlock(&path->dentry->d_inode->i_mutex);
	mnt_drop_write(path->mnt);
	path_put(path);
}

int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);

	raw_spin_lock(&mount_lock.lock);	/* an exclusive reader: walkers need not retry */
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt) {
		raw_spin_unlock(&mount_lock.lock);
		return 0;
	}
	mntget(&parent->mnt);
	struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
	raw_spin_unlock(&mount_lock.lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);
	if (!mounted)
		return 0;
	dput(path->dentry);
	mntput(path->mnt);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
	return 1;
}

int follow_down(struct path *path)
{
	unsigned int managed;
	while ((managed = dflags(path->dentry) & (DENTRY_MANAGE_TRANSIT | DENTRY_MOUNTED))) {
		if (managed & DENTRY_MANAGE_TRANSIT) {
			int ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}
		if ((managed & DENTRY_MOUNTED) && follow_down_one(path))
			continue;
		break;
	}
	return 0;
}

void nd_jump_link(struct path *path)
{
	struct nameidata *nd = current->nameidata;
	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->flags |= LK_JUMPED;
}

} // extern "C"

/*
 * Opening by name.  The walk resolves all but the last component; the
 * last is looked up or created under the parent's i_mutex (in one step by
 * a file system with atomic_open), checked by may_open, and the record
 * filled by do_dentry_open; a requested truncation comes last.  Mount
 * write access is taken before the mutex and its failure carried as a
 * deferred error, so that EEXIST and ENOENT win over EROFS.
 */
#include <vexor/fs_struct.h>
#include "internal.h"
#include "pending_fs.h"

namespace {

constexpr unsigned int S_PERMS = 07777;	/* the permission, set-id and sticky bits of a mode */
constexpr unsigned int BREAK_LEASE = 0x20;
constexpr int acc_table[4] = { PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE };

constexpr struct file_operations empty_fops = {};

const struct file_operations *fops_get(const struct file_operations *fop)
{
	if (fop && fop->owner && !try_module_get(fop->owner))
		return nullptr;
	return fop;
}

void fops_put(const struct file_operations *fop)
{
	if (fop && fop->owner)
		module_put(fop->owner);
}

/* The common open step: fills f from inode and calls the open routine; on failure f holds nothing. */
int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
	int error;

	f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | FM_LSEEK | FM_PREAD | FM_PWRITE;
	if (f->f_flags & O_NONOTIFY)
		f->f_mode |= FM_NONOTIFY;
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;

	if (unlikely(f->f_flags & O_PATH)) {
		f->f_mode = FM_PATH;
		f->f_op = &empty_fops;
		return 0;
	}

	if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = __mnt_want_write(f->f_path.mnt);
		if (unlikely(error)) {
			put_write_access(inode);
			goto cleanup_file;
		}
		f->f_mode |= FM_WRITER;
	}
	if (S_ISREG(inode->i_mode))
		f->f_mode |= FM_ATOMIC_POS;

	f->f_op = fops_get(inode->i_fop);
	if (unlikely(WARN_ON(!f->f_op))) {
		error = -ENODEV;
		goto cleanup_all;
	}
	if (unlikely(inode->i_flctx)) {
		error = __break_lease(inode, f->f_flags, BREAK_LEASE);
		if (error)
			goto cleanup_all;
	}
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	f->f_mode = file_can_rw_mode(f->f_mode, f->f_op);
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host ? f->f_mapping->host->i_mapping : f->f_mapping);
	return 0;

cleanup_all:
	fops_put(f->f_op);
	if (f->f_mode & FM_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(f->f_path.mnt);
	}
cleanup_file:
	path_put(&f->f_path);
	f->f_op = nullptr;
	f->f_mode = 0;
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

/* Truncation of an O_TRUNC open, after the open succeeded. */
int handle_truncate(struct file *filp)
{
	const struct path *path = &filp->f_path;
	struct inode *inode = path->dentry->d_inode;
	int error = get_write_access(inode);
	if (error)
		return error;
	if (mandatory_lock(inode))
		error = locks_mandatory_locked(filp);
	if (!error)
		error = do_truncate(path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

/* The permission an O_CREAT needs on the directory before a file system's atomic_open creates. */
int may_o_create(const struct path *dir)
{
	return inode_permission(dir->dentry->d_inode, PERM_WRITE | PERM_EXEC);
}

/* The cached entry with revalidation, or a new one (*need_lookup) for the file system to look up. */
struct dentry *lookup_dcache_or_alloc(const struct hashed_name *name, struct dentry *dir, unsigned int flags,
				      bool *need_lookup)
{
	*need_lookup = false;
	struct dentry *dentry = lookup_dcache(name, dir, flags);
	if (dentry)
		return dentry;
	dentry = d_alloc(dir, name);
	if (unlikely(!dentry))
		return ERR_PTR<struct dentry>(-ENOMEM);
	*need_lookup = true;
	return dentry;
}

void notify_create(struct inode *dir, struct dentry *dentry)
{
	fsnotify(dir, FS_CREATE, dentry->d_inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
}

int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path, struct file *file,
		const struct open_request *op, bool got_write, bool need_lookup, int *opened)
{
	struct inode *dir = nd->path.dentry->d_inode;
	struct dentry *const DENTRY_NOT_SET = reinterpret_cast<struct dentry *>(-1L);
	unsigned int open_flag = (unsigned int)op->open_flag;
	int error, create_error = 0;

	BUG_ON(dentry->d_inode);
	if (unlikely(dir->i_flags & S_DEAD)) {
		error = -ENOENT;
		goto out;
	}
	{
		if ((open_flag & O_ACCMODE) == 3)
			open_flag--;
		umode_t mode = op->mode;
		if ((open_flag & O_CREAT) && !IS_POSIXACL(dir))
			mode &= (umode_t)~current_umask();
		bool excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
		if (excl)
			open_flag &= ~O_TRUNC;

		if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE) != O_RDONLY) && unlikely(!got_write)) {
			if (!(open_flag & O_CREAT))
				goto no_open;
			create_error = -EROFS;
			if (open_flag & (O_EXCL | O_TRUNC))
				goto no_open;
			open_flag &= ~O_CREAT;
		}
		if (open_flag & O_CREAT) {
			error = may_o_create(&nd->path);
			if (error) {
				create_error = error;
				if (open_flag & O_EXCL)
					goto no_open;
				open_flag &= ~O_CREAT;
			}
		}
		if (nd->flags & LK_DIRECTORY)
			open_flag |= O_DIRECTORY;

		file->f_path.dentry = DENTRY_NOT_SET;
		file->f_path.mnt = nd->path.mnt;
		error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
		if (error < 0) {
			if (file->f_path.dentry == DENTRY_NOT_SET)
				file->f_path.dentry = nullptr;
			if (create_error && error == -ENOENT)
				error = create_error;
			goto out;
		}
		if (error) {
			/* Looked up only (finish_no_open). */
			if (WARN_ON_ONCE(file->f_path.dentry == DENTRY_NOT_SET)) {
				file->f_path.dentry = nullptr;
				error = -EIO;
				goto out;
			}
			if (file->f_path.dentry) {
				dput(dentry);
				dentry = file->f_path.dentry;
				file->f_path.dentry = nullptr;
			}
			if (*opened & OPEN_STATE_CREATED)
				notify_create(dir, dentry);
			if (!dentry->d_inode) {
				if (create_error) {
					error = create_error;
					goto out;
				}
			} else if (excl && !(*opened & OPEN_STATE_CREATED)) {
				error = -EEXIST;
				goto out;
			}
			goto looked_up;
		}

		/* Opened (finish_open). */
		int acc_mode = op->acc_mode;
		if (*opened & OPEN_STATE_CREATED) {
			notify_create(dir, dentry);
			acc_mode = PERM_OPEN;
		}
		error = may_open(&file->f_path, acc_mode, (int)open_flag);
		if (error)
			fput(file);
	}
out:
	dput(dentry);
	return error;

no_open:
	if (need_lookup) {
		dentry = lookup_real(dir, dentry, nd->flags);
		if (IS_ERR(dentry))
			return (int)PTR_ERR(dentry);
	}
	if (create_error) {
		int flag = op->open_flag;
		error = create_error;
		if (!dentry->d_inode)
			goto out;
		if (!(flag & O_EXCL) && (flag & O_TRUNC) && d_is_reg(dentry))
			goto out;
	}
looked_up:
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	return 1;
}

/*
 * Under the directory's i_mutex: 1 with the entry in path (not opened), 0
 * when the file system opened file itself, or an error.
 */
int lookup_open(struct nameidata *nd, struct path *path, struct file *file, const struct open_request *op,
		bool got_write, int *opened)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	bool need_lookup;
	int error;

	*opened &= ~OPEN_STATE_CREATED;
	struct dentry *dentry = lookup_dcache_or_alloc(&nd->last, dir, nd->flags, &need_lookup);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	if (!need_lookup && dentry->d_inode)
		goto out_no_open;
	if ((nd->flags & LK_OPEN) && dir_inode->i_op->atomic_open)
		return atomic_open(nd, dentry, path, file, op, got_write, need_lookup, opened);
	if (need_lookup) {
		dentry = lookup_real(dir_inode, dentry, nd->flags);
		if (IS_ERR(dentry))
			return (int)PTR_ERR(dentry);
	}
	if (!dentry->d_inode && (op->open_flag & O_CREAT)) {
		umode_t mode = op->mode;
		if (!IS_POSIXACL(dir_inode))
			mode &= (umode_t)~current_umask();
		if (!got_write) {
			error = -EROFS;
			goto out_dput;
		}
		*opened |= OPEN_STATE_CREATED;
		error = vfs_create(dir_inode, dentry, mode, nd->flags & LK_EXCL);
		if (error)
			goto out_dput;
	}
out_no_open:
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	return 1;
out_dput:
	dput(dentry);
	return error;
}

/* The last component of an open: 0 opened, 1 a trailing link was pushed, or an error. */
int do_last(struct nameidata *nd, struct file *file, const struct open_request *op, int *opened)
{
	struct dentry *dir = nd->path.dentry;
	int open_flag = op->open_flag;
	bool will_truncate = (open_flag & O_TRUNC) != 0;
	bool got_write = false;
	bool retried = false;
	int acc_mode = op->acc_mode;
	unsigned int seq = 0;
	struct inode *inode = nullptr;
	struct path save_parent = { .mnt = nullptr, .dentry = nullptr };
	struct path path;
	int error;

	nd->flags &= ~LK_PARENT;
	nd->flags |= (unsigned int)op->intent;

	if (nd->last_type != COMP_NORMAL) {
		error = handle_dots(nd, nd->last_type);
		if (unlikely(error))
			return error;
		goto finish_open;
	}

	if (!(open_flag & O_CREAT)) {
		if (nd->last_slash)
			nd->flags |= LK_FOLLOW | LK_DIRECTORY;
		error = lookup_fast(nd, &path, &inode, &seq);
		if (likely(!error))
			goto finish_lookup;
		if (error < 0)
			return error;
	} else {
		error = complete_walk(nd);
		if (error)
			return error;
		if (unlikely(nd->last_slash))
			return -EISDIR;
	}

retry_lookup:
	if (op->open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		error = mnt_want_write(nd->path.mnt);
		if (!error)
			got_write = true;
	}
	mutex_lock(&dir->d_inode->i_mutex);
	error = lookup_open(nd, &path, file, op, got_write, opened);
	mutex_unlock(&dir->d_inode->i_mutex);

	if (error <= 0) {
		if (error)
			goto out;
		if ((*opened & OPEN_STATE_CREATED) || !S_ISREG(file_inode(file)->i_mode))
			will_truncate = false;
		goto opened;
	}

	if (*opened & OPEN_STATE_CREATED) {
		/* A file made by this open is empty and ours: no truncation, no access check beyond the open. */
		open_flag &= ~O_TRUNC;
		will_truncate = false;
		acc_mode = PERM_OPEN;
		path_to_nameidata(&path, nd);
		goto finish_open_created;
	}

	if (got_write) {
		mnt_drop_write(nd->path.mnt);
		got_write = false;
	}
	if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
		path_to_nameidata(&path, nd);
		error = -EEXIST;
		goto out;
	}
	error = follow_managed(&path, nd);
	if (unlikely(error < 0))
		goto out;
	inode = path.dentry->d_inode;
	if (d_is_negative(path.dentry)) {
		path_to_nameidata(&path, nd);
		error = -ENOENT;
		goto out;
	}
	seq = 0;

finish_lookup:
	if (nd->depth)
		put_link(nd);
	error = should_follow_link(nd, &path, nd->flags & LK_FOLLOW, inode, seq);
	if (unlikely(error))
		return error;
	if (unlikely(d_is_symlink(path.dentry)) && !(open_flag & O_PATH)) {
		path_to_nameidata(&path, nd);
		return -ELOOP;
	}
	if ((nd->flags & LK_RCU) || nd->path.mnt != path.mnt) {
		path_to_nameidata(&path, nd);
	} else {
		/* Kept for a retry of the lookup should the file system's open find the entry stale. */
		save_parent.dentry = nd->path.dentry;
		save_parent.mnt = mntget(path.mnt);
		nd->path.dentry = path.dentry;
	}
	nd->inode = inode;
	nd->seq = seq;

finish_open:
	error = complete_walk(nd);
	if (error) {
		path_put(&save_parent);
		return error;
	}
	error = -EISDIR;
	if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
		goto out;
	error = -ENOTDIR;
	if ((nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		goto out;
	if (!d_is_reg(nd->path.dentry))
		will_truncate = false;
	if (will_truncate) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			goto out;
		got_write = true;
	}
finish_open_created:
	error = may_open(&nd->path, acc_mode, open_flag);
	if (error)
		goto out;
	BUG_ON(*opened & OPEN_STATE_OPENED);
	error = vfs_open(&nd->path, file, current_cred());
	if (error) {
		if (error == -EOPENSTALE && save_parent.dentry && !retried) {
			path_put(&nd->path);
			nd->path = save_parent;
			nd->inode = dir->d_inode;
			save_parent.mnt = nullptr;
			save_parent.dentry = nullptr;
			if (got_write) {
				mnt_drop_write(nd->path.mnt);
				got_write = false;
			}
			retried = true;
			goto retry_lookup;
		}
		goto out;
	}
	*opened |= OPEN_STATE_OPENED;
opened:
	error = open_check_o_direct(file);
	if (!error && will_truncate)
		error = handle_truncate(file);
	if (unlikely(error))
		fput(file);
out:
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	path_put(&save_parent);
	return error;
}

/* O_TMPFILE: an unnamed file made by the directory's tmpfile, linkable later unless O_EXCL. */
int do_tmpfile(struct nameidata *nd, unsigned int flags, const struct open_request *op, struct file *file,
	       int *opened)
{
	struct path path;
	int error = path_lookupat(nd, flags | LK_DIRECTORY, &path);
	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (unlikely(error))
		goto out;
	{
		struct inode *dir = path.dentry->d_inode;
		error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
		if (error)
			goto out2;
		if (!dir->i_op->tmpfile) {
			error = -EOPNOTSUPP;
			goto out2;
		}
		struct hashed_name slash = HASHED_NAME_INIT("/", 1);
		slash.hash = full_name_hash(slash.name, 1);
		struct dentry *child = d_alloc(path.dentry, &slash);
		if (unlikely(!child)) {
			error = -ENOMEM;
			goto out2;
		}
		dput(path.dentry);
		path.dentry = child;
		error = dir->i_op->tmpfile(dir, child, op->mode);
		if (error)
			goto out2;
		error = may_open(&path, PERM_OPEN, op->open_flag);
		if (error)
			goto out2;
		file->f_path.mnt = path.mnt;
		error = finish_open(file, child, nullptr, opened);
		if (error)
			goto out2;
		error = open_check_o_direct(file);
		if (error) {
			fput(file);
		} else if (!(op->open_flag & O_EXCL)) {
			struct inode *inode = child->d_inode;
			spin_lock(&inode->i_lock);
			inode->i_state |= ISTATE_LINKABLE;
			spin_unlock(&inode->i_lock);
		}
	}
out2:
	mnt_drop_write(path.mnt);
out:
	path_put(&path);
	return error;
}

struct file *path_openat(struct nameidata *nd, const struct open_request *op, unsigned int flags)
{
	struct file *file = get_empty_filp();
	if (IS_ERR(file))
		return file;
	file->f_flags = (unsigned int)op->open_flag;

	int opened = 0;
	int error;
	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = do_tmpfile(nd, flags, op, file, &opened);
	} else {
		const char *s = path_init(nd, flags);
		if (IS_ERR(s)) {
			put_filp(file);
			return ERR_PTR<struct file>(PTR_ERR(s));
		}
		while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, file, op, &opened)) > 0) {
			nd->flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
			s = trailing_symlink(nd);
			if (IS_ERR(s)) {
				error = (int)PTR_ERR(s);
				break;
			}
		}
		terminate_walk(nd);
	}
	if (!(opened & OPEN_STATE_OPENED)) {
		BUG_ON(!error);
		put_filp(file);
	}
	if (unlikely(error)) {
		if (error == -EOPENSTALE)
			error = (flags & LK_RCU) ? -ECHILD : -ESTALE;
		file = ERR_PTR<struct file>(error);
	}
	return file;
}

struct file *open_with_retries(struct nameidata *nd, const struct open_request *op, unsigned int flags)
{
	struct file *filp = path_openat(nd, op, flags | LK_RCU);
	if (unlikely(filp == ERR_PTR<struct file>(-ECHILD)))
		filp = path_openat(nd, op, flags);
	if (unlikely(filp == ERR_PTR<struct file>(-ESTALE)))
		filp = path_openat(nd, op, flags | LK_REVAL);
	return filp;
}

} // namespace

extern "C" {

int build_open_flags(int flags, u16 mode, struct open_request *op)
{
	int acc_mode;

	if (flags & (O_CREAT | __O_TMPFILE))
		op->mode = (u16)((mode & S_PERMS) | S_IFREG);
	else
		op->mode = 0;
	flags &= ~(O_NONOTIFY | O_CLOEXEC);
	if (flags & __O_SYNC)
		flags |= O_DSYNC;

	if (flags & __O_TMPFILE) {
		if ((flags & O_TMPFILE_MASK) != O_TMPFILE)
			return -EINVAL;
		acc_mode = PERM_OPEN | acc_table[flags & O_ACCMODE];
		if (!(acc_mode & PERM_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH) {
		/* A path-only handle: no access, no create, no truncate. */
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
		acc_mode = 0;
	} else {
		acc_mode = PERM_OPEN | acc_table[flags & O_ACCMODE];
	}
	op->open_flag = flags;
	if (flags & O_TRUNC)
		acc_mode |= PERM_WRITE;
	if (flags & O_APPEND)
		acc_mode |= PERM_APPEND;
	op->acc_mode = acc_mode;

	op->intent = (flags & O_PATH) ? 0 : LK_OPEN;
	if (flags & O_CREAT) {
		op->intent |= LK_CREATE;
		if (flags & O_EXCL)
			op->intent |= LK_EXCL;
	}
	op->lookup_flags = 0;
	if (flags & O_DIRECTORY)
		op->lookup_flags |= LK_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		op->lookup_flags |= LK_FOLLOW;
	return 0;
}

struct file *do_filp_open(int dfd, struct filename *name, const struct open_request *op)
{
	struct nameidata nd;
	set_nameidata(&nd, dfd, name);
	struct file *filp = open_with_retries(&nd, op, (unsigned int)op->lookup_flags);
	restore_nameidata();
	return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_request *op)
{
	if (d_is_symlink(dentry) && (op->intent & LK_OPEN))
		return ERR_PTR<struct file>(-ELOOP);
	struct filename *filename = getname_kernel(name);
	if (IS_ERR(filename))
		return ERR_PTR<struct file>(PTR_ERR(filename));

	struct nameidata nd;
	set_nameidata(&nd, -1, filename);
	nd.root.mnt = mnt;
	nd.root.dentry = dentry;
	struct file *file = open_with_retries(&nd, op, (unsigned int)op->lookup_flags | LK_ROOT);
	restore_nameidata();
	putname(filename);
	return file;
}

struct file *file_open_name(struct filename *name, int flags, u16 mode)
{
	struct open_request op;
	int err = build_open_flags(flags, mode, &op);
	return err ? ERR_PTR<struct file>(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, u16 mode)
{
	struct filename *name = getname_kernel(filename);
	if (IS_ERR(name))
		return ERR_PTR<struct file>(PTR_ERR(name));
	struct file *file = file_open_name(name, flags, mode);
	putname(name);
	return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags)
{
	if (flags & O_CREAT)
		return ERR_PTR<struct file>(-EINVAL);
	struct open_request op;
	int err = build_open_flags(flags, 0, &op);
	if (err)
		return ERR_PTR<struct file>(err);
	return do_file_open_root(dentry, mnt, filename, &op);
}

int vfs_open(const struct path *path, struct file *file, const struct cred *)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;

	if (dflags(dentry) & DENTRY_OP_SELECT_INODE) {
		inode = dentry->d_op->d_select_inode(dentry, file->f_flags);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
	}
	file->f_path = *path;
	return do_dentry_open(file, inode, nullptr);
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	BUG_ON(!path->mnt);
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return f;
	f->f_flags = (unsigned int)flags;
	int error = vfs_open(path, f, cred);
	if (!error) {
		error = open_check_o_direct(f);
		if (error) {
			fput(f);
			f = ERR_PTR<struct file>(error);
		}
	} else {
		put_filp(f);
		f = ERR_PTR<struct file>(error);
	}
	return f;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *), int *opened)
{
	BUG_ON(*opened & OPEN_STATE_OPENED);
	file->f_path.dentry = dentry;
	int error = do_dentry_open(file, dentry->d_inode, open);
	if (!error)
		*opened |= OPEN_STATE_OPENED;
	return error;
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 1;
}

int open_check_o_direct(struct file *f)
{
	if (f->f_flags & O_DIRECT) {
		if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	return 0;
}

int may_open(const struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;

	if (!acc_mode)
		return 0;
	if (!inode)
		return -ENOENT;

	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & PERM_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (path->mnt->mnt_flags & MNT_NODEV)
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}

	int error = inode_permission(inode, acc_mode);
	if (error)
		return error;

	if (IS_APPEND(inode)) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

} // extern "C"
