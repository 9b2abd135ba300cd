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
