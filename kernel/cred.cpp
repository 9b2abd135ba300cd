/*
 * Credentials records: their life cycle (prepare, commit, abort, override,
 * the fork and exec copies, the final release after an rcu_sched grace
 * period) and the boot task's init_cred.  A task holds two references:
 * the objective credentials others see (real_cred) and the acting ones it
 * uses (cred); both normally name one record.  Relies on the object caches, RCU, the key service and the
 * core-dump mode of address spaces (stand-ins until those exist).
 */
#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/key.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/user_namespace.h>
#include <asm/barrier.h>

namespace {

struct kmem_cache *cred_jar;

/* New thread in the caller's thread group; new user namespace. */
constexpr unsigned long clone_thread = 0x00010000;
constexpr unsigned long clone_newuser = 0x10000000;

void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));

	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	kmem_cache_free(cred_jar, cred);
}

/* References a fresh copy holds on what the record names. */
void get_cred_parts(struct cred *c)
{
	get_group_info(c->group_info);
	get_uid(c->user);
	key_get(c->session_keyring);
	key_get(c->process_keyring);
	key_get(c->thread_keyring);
	key_get(c->request_key_auth);
}

/*
 * Whether the new permitted set grows on the old.  Only the initial user
 * namespace exists, so both records name it and the test is a plain subset.
 */
bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	return cap_issubset(subset->cap_permitted, set->cap_permitted);
}

} // namespace

extern "C" {

struct user_namespace init_user_ns = {
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
};

struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.user = &root_user,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.rcu = {},
};

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	call_rcu_sched(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *task)
{
	const struct cred *cred = task->real_cred;
	task->real_cred = nullptr;
	put_cred(cred);

	cred = task->cred;
	task->cred = nullptr;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = rcu_dereference_raw(task->real_cred);
	} while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	rcu_read_unlock();
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	auto *c = static_cast<struct cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
	if (!c)
		return nullptr;
	atomic_set(&c->usage, 1);
	return c;
}

struct cred *prepare_creds(void)
{
	auto *c = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!c)
		return nullptr;
	memcpy(c, current->cred, sizeof(*c));
	atomic_set(&c->usage, 1);
	get_cred_parts(c);
	return c;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	/* An executed program keeps the session keyring only. */
	key_put(c->thread_keyring);
	c->thread_keyring = nullptr;
	key_put(c->process_keyring);
	c->process_keyring = nullptr;
	return c;
}

int copy_creds(struct task_struct *task, unsigned long clone_flags)
{
	if (!current->cred->thread_keyring && (clone_flags & clone_thread)) {
		struct cred *shared = const_cast<struct cred *>(current->cred);
		task->real_cred = get_cred(shared);
		task->cred = get_cred(shared);
		atomic_inc(&shared->user->processes);
		return 0;
	}

	struct cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (clone_flags & clone_newuser) {
		/* Only the initial user namespace exists. */
		put_cred(c);
		return -EINVAL;
	}

	if (c->thread_keyring) {
		key_put(c->thread_keyring);
		c->thread_keyring = nullptr;
		if (clone_flags & clone_thread) {
			int ret = install_thread_keyring_to_cred(c);
			if (ret < 0) {
				put_cred(c);
				return ret;
			}
		}
	}
	if (!(clone_flags & clone_thread)) {
		key_put(c->process_keyring);
		c->process_keyring = nullptr;
	}

	atomic_inc(&c->user->processes);
	task->cred = c;
	task->real_cred = get_cred(c);
	return 0;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred); /* the task keeps two: objective and acting */

	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		smp_wmb();
	}

	if (!uid_eq(new_cred->fsuid, old->fsuid))
		key_fsuid_changed(task);
	if (!gid_eq(new_cred->fsgid, old->fsgid))
		key_fsgid_changed(task);

	if (new_cred->user != old->user)
		atomic_inc(&new_cred->user->processes);
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	if (new_cred->user != old->user)
		atomic_dec(&old->user->processes);

	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;
	rcu_assign_pointer(current->cred, get_cred(new_cred));
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	auto *c = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!c)
		return nullptr;

	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	memcpy(c, old, sizeof(*c));
	atomic_set(&c->usage, 1);
	get_uid(c->user);
	get_group_info(c->group_info);
	c->session_keyring = nullptr;
	c->process_keyring = nullptr;
	c->thread_keyring = nullptr;
	c->request_key_auth = nullptr;
	c->jit_keyring = 1; /* requests go to the thread keyring */
	put_cred(old);
	return c;
}

int set_security_override(struct cred *, u32)
{
	return 0;
}

int set_security_override_from_ctx(struct cred *, const char *)
{
	return -EOPNOTSUPP;
}

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				     nullptr);
}

} // extern "C"
