/*
 * Namespace sets.  A set is immutable: a task that needs another one gets
 * a new set and the old one's count drops.  Besides the initial
 * namespaces, held by init_nsproxy, only mount namespaces can be made
 * (clone, unshare) or joined (setns); a request for a new UTS, IPC, pid
 * or network namespace is refused with -EINVAL, after the capability test.
 */
#include <vexor/nsproxy.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/fs_struct.h>
#include <vexor/init.h>
#include <vexor/pid_namespace.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/user_namespace.h>
#include <vexor/utsname.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/proc_ns.h>

/* The mount tree's namespace copy and release (fs/namespace.cpp). */
extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					      struct user_namespace *user_ns, struct fs_struct *new_fs);
extern "C" void put_mnt_ns(struct mnt_namespace *ns);

#define CAP_SYS_ADMIN	21

namespace {

constexpr unsigned long new_namespace_flags =
	CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;

struct kmem_cache *nsproxy_cachep;

} // namespace

extern "C" {

constinit struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = nullptr,
};

void __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC, nullptr);
}

/*
 * A new set for tsk, taking over every namespace of its current one but
 * those the flags ask anew.  Only a mount namespace can be made anew.
 */
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	auto *ns = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (!ns)
		return ERR_PTR<struct nsproxy>(-ENOMEM);
	atomic_set(&ns->count, 1);
	const struct nsproxy *old = tsk->nsproxy;
	ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
	if (IS_ERR(ns->mnt_ns)) {
		int err = PTR_ERR(ns->mnt_ns);
		kmem_cache_free(nsproxy_cachep, ns);
		return ERR_PTR<struct nsproxy>(err);
	}
	if (flags & (new_namespace_flags & ~CLONE_NEWNS)) {
		put_mnt_ns(ns->mnt_ns);
		kmem_cache_free(nsproxy_cachep, ns);
		return ERR_PTR<struct nsproxy>(-EINVAL);
	}
	ns->uts_ns = old->uts_ns;
	ns->ipc_ns = old->ipc_ns;
	ns->pid_ns_for_children = old->pid_ns_for_children;
	ns->net_ns = old->net_ns;
	return ns;
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (!(flags & new_namespace_flags)) {
		get_nsproxy(old_ns);
		return 0;
	}
	if (!ns_capable(tsk->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	/* A new IPC namespace cannot keep undo state shared with the old one. */
	if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM))
		return -EINVAL;
	struct nsproxy *new_ns = create_new_namespaces(flags, tsk, tsk->cred->user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	if (!(flags & new_namespace_flags))
		return 0;
	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : &init_user_ns;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(*new_nsp)) {
		int err = PTR_ERR(*new_nsp);
		*new_nsp = nullptr;
		return err;
	}
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	/* init_nsproxy holds one reference of its own for ever. */
	BUG_ON(ns == &init_nsproxy);
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns)
{
	task_lock(tsk);
	struct nsproxy *ns = tsk->nsproxy;
	tsk->nsproxy = new_ns;
	task_unlock(tsk);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *tsk)
{
	switch_task_namespaces(tsk, nullptr);
}

long SyS_setns(int fd, int nstype)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);
	struct ns_common *ns = get_proc_ns(file_inode(file));
	long err = -EINVAL;
	if (nstype && ns->ops->type != nstype)
		goto out;
	{
		struct nsproxy *new_nsproxy = create_new_namespaces(0, current, &init_user_ns, current->fs);
		if (IS_ERR(new_nsproxy)) {
			err = PTR_ERR(new_nsproxy);
			goto out;
		}
		err = ns->ops->install(new_nsproxy, ns);
		if (err) {
			free_nsproxy(new_nsproxy);
			goto out;
		}
		switch_task_namespaces(current, new_nsproxy);
	}
out:
	fput(file);
	return err;
}

long sys_setns(int fd, int nstype) __attribute__((alias("SyS_setns")));

} // extern "C"
