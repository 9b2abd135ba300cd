/*
 * The identity, limit and information system calls: the set-id and get-id
 * calls, capget and capset, process groups and sessions, priorities by
 * process, group or user, the system and host names, resource limits,
 * usage, times and system information, the file-creation mask and prctl.
 * Every identity change edits a private copy of the credentials and
 * commits it, so a refused change leaves the caller as it was; the
 * capability sets follow an id change through cap_task_fix_setuid.
 */
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cputime.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/fork.h>
#include <vexor/fs_struct.h>
#include <vexor/jiffies.h>
#include <vexor/loadavg.h>
#include <vexor/binfmts.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/tick.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/pid.h>
#include <vexor/posix-timers.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/tty.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>
#include <vexor/uidgid.h>
#include <vexor/user_namespace.h>
#include <vexor/utsname.h>
#include <vexor/syscalls.h>
#include <vexor/vmstat.h>
#include <uapi/capability.h>
#include <uapi/prctl.h>
#include <uapi/resource.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

extern "C" {
/* Secure computing's prctl side (its least paths are in kernel/pending_services.cpp). */
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long mode, unsigned long filter);
}

namespace {

/* The personality bit that reports a 2.6 release. */
constexpr unsigned int uname26 = 0x0020000;
/* Task flags of the machine-check kill policy: a policy is set; it kills early. */
constexpr unsigned int pf_mce_process = 0x08000000u;
constexpr unsigned int pf_mce_early = 0x10000000u;
/* The address space's default flags: no huge pages. */
constexpr unsigned long vm_nohugepage = 0x40000000UL;
/* atomic_flags bit 0: no new privileges, for good. */
constexpr unsigned long pfa_no_new_privs = 1;
/* Low bits of an address space's flags: its dump mode. */
constexpr unsigned long mmf_dumpable_mask = 3;

int task_pid_vnr(struct task_struct *t)
{
	return pid_vnr(t->pids[PIDTYPE_PID].pid);
}

int task_tgid_vnr(struct task_struct *t)
{
	return task_pid_vnr(t->group_leader);
}

bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

u32 from_kuid_munged(kuid_t uid)
{
	return uid_valid(uid) ? uid : (u32)overflowuid;
}

u32 from_kgid_munged(kgid_t gid)
{
	return uid_valid(gid) ? gid : (u32)overflowgid;
}

/* A user id argument: -1 leaves the id alone. */
bool given(u32 id)
{
	return id != 0xFFFFFFFFu;
}

/*
 * Switches new to the user record of its (changed) real uid, and marks the
 * caller when that user already runs as many processes as the caller's
 * limit allows, so that its next exec fails.
 */
int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	if ((unsigned long)atomic_read(&new_user->processes) >= task_rlimit(current, RLIMIT_NPROC) &&
	    new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

/* Commits new when ret is 0, else drops it; returns ret. */
long finish_creds(struct cred *new_cred, long ret)
{
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

bool is_any(u32 id, u32 a, u32 b, u32 c)
{
	return id == a || id == b || id == c;
}

/* ---- Capability records ---- */

/* Reads and checks the header's version: the number of data records, or an error. */
int cap_validate_magic(user_ptr<struct __user_cap_header_struct> header, unsigned int *tocopy)
{
	u32 version;
	if (copy_from_user(&version, header.cast<u32>(), sizeof(version)))
		return -EFAULT;
	switch (version) {
	case _LINUX_CAPABILITY_VERSION_1: {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
			       current->comm);
		}
		*tocopy = _LINUX_CAPABILITY_U32S_1;
		return 0;
	}
	case _LINUX_CAPABILITY_VERSION_2: {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
			       current->comm);
		}
		*tocopy = _LINUX_CAPABILITY_U32S_2;
		return 0;
	}
	case _LINUX_CAPABILITY_VERSION_3:
		*tocopy = _LINUX_CAPABILITY_U32S_3;
		return 0;
	default:
		version = _LINUX_CAPABILITY_VERSION_3;
		if (copy_to_user(header.cast<u32>(), &version, sizeof(version)))
			return -EFAULT;
		return -EINVAL;
	}
}

/* ---- Limits ---- */

int check_prlimit_permission(struct task_struct *task)
{
	if (task == current)
		return 0;
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *tcred = rcu_dereference(task->real_cred);
	const bool same = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
			  uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
			  gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	if (same || ns_capable(ns, CAP_SYS_RESOURCE))
		return 0;
	return -EPERM;
}

/* A 64-bit limit from prlimit64: anything from the 32-bit "unlimited" up is unlimited. */
unsigned long rlim64_to_rlim(u64 v)
{
	return v >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v;
}

u64 rlim_to_rlim64(unsigned long v)
{
	return v == RLIM_INFINITY ? RLIM64_INFINITY : v;
}

/* ---- Usage ---- */

/* What getrusage adds up, in the kernel's units. */
struct rusage_acc {
	cputime_t utime, stime;
	unsigned long nvcsw, nivcsw, minflt, majflt, inblock, oublock, maxrss;
};

void accumulate_thread_rusage(struct task_struct *t, struct rusage_acc &r)
{
	r.nvcsw += t->nvcsw;
	r.nivcsw += t->nivcsw;
	r.minflt += t->min_flt;
	r.majflt += t->maj_flt;
}

void k_getrusage(struct task_struct *p, int who, struct rusage *ru)
	__no_thread_safety_because("the siglock is held when __lock_task_sighand returns the table")
{
	struct rusage_acc r = {};
	memset(ru, 0, sizeof(*ru));

	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &r.utime, &r.stime);
		accumulate_thread_rusage(p, r);
		r.maxrss = p->signal->maxrss;
	} else {
		unsigned long flags;
		struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
		if (!sighand)
			return;
		/* Both: the waited-for children's sums with the group's own (what wait reports). */
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			r.utime = p->signal->cutime;
			r.stime = p->signal->cstime;
			r.nvcsw = p->signal->cnvcsw;
			r.nivcsw = p->signal->cnivcsw;
			r.minflt = p->signal->cmin_flt;
			r.majflt = p->signal->cmaj_flt;
			r.inblock = p->signal->cinblock;
			r.oublock = p->signal->coublock;
			r.maxrss = p->signal->cmaxrss;
		}
		if (who != RUSAGE_CHILDREN) {
			r.nvcsw += p->signal->nvcsw;
			r.nivcsw += p->signal->nivcsw;
			r.minflt += p->signal->min_flt;
			r.majflt += p->signal->maj_flt;
			r.inblock += p->signal->inblock;
			r.oublock += p->signal->oublock;
			if (r.maxrss < p->signal->maxrss)
				r.maxrss = p->signal->maxrss;
			struct task_struct *t = p;
			do {
				accumulate_thread_rusage(t, r);
				t = next_thread(t);
			} while (t != p);
		}
		spin_unlock_irqrestore(&sighand->siglock, flags);
		if (who != RUSAGE_CHILDREN) {
			cputime_t ut, st;
			thread_group_cputime_adjusted(p, &ut, &st);
			r.utime += ut;
			r.stime += st;
		}
	}

	/* The address space's own high-water mark counts for the caller, not for its children. */
	if (who != RUSAGE_CHILDREN && p->mm) {
		unsigned long hw = p->mm->hiwater_rss;
		if (hw < get_mm_rss(p->mm))
			hw = get_mm_rss(p->mm);
		if (r.maxrss < hw)
			r.maxrss = hw;
	}

	struct timeval tv;
	jiffies_to_timeval(r.utime, &tv);
	ru->ru_utime = { tv.tv_sec, tv.tv_usec };
	jiffies_to_timeval(r.stime, &tv);
	ru->ru_stime = { tv.tv_sec, tv.tv_usec };
	ru->ru_maxrss = (s32)(r.maxrss * (PAGE_SIZE / 1024));
	ru->ru_minflt = (s32)r.minflt;
	ru->ru_majflt = (s32)r.majflt;
	ru->ru_inblock = (s32)r.inblock;
	ru->ru_oublock = (s32)r.oublock;
	ru->ru_nvcsw = (s32)r.nvcsw;
	ru->ru_nivcsw = (s32)r.nivcsw;
}

/* ---- Priorities ---- */

int set_one_prio(struct task_struct *p, int niceval, int error)
{
	const struct cred *cred = current_cred();
	const struct cred *pcred = rcu_dereference(p->real_cred);
	if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = cap_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

/* ---- prctl ---- */

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	constexpr int pr_set_mm_start_code = 1, pr_set_mm_env_end = 11;
	constexpr unsigned long task_size = 0x7FFF8000UL;

	if (arg5 || (arg4 && opt != 12 && opt != 14 && opt != 15))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	/* No address space keeps its executable file or its auxiliary vector yet. */
	if (opt < pr_set_mm_start_code || opt > pr_set_mm_env_end)
		return -EINVAL;
	if (addr >= task_size || addr < mmap_min_addr)
		return -EINVAL;
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;

	down_read(&mm->mmap_sem);
	unsigned long v[11] = { mm->start_code, mm->end_code, mm->start_data, mm->end_data,
				mm->start_stack, mm->start_brk, mm->brk, mm->arg_start,
				mm->arg_end, mm->env_start, mm->env_end };
	v[opt - 1] = addr;
	enum { code_s, code_e, data_s, data_e, stack, brk_s, brk_e, arg_s, arg_e, env_s, env_e };
	int ret = 0;
	for (unsigned long x : v)
		if (x >= task_size || x < mmap_min_addr)
			ret = -EINVAL;
	if (v[code_s] >= v[code_e] || v[data_s] >= v[data_e] || v[brk_s] > v[brk_e] ||
	    v[arg_s] > v[arg_e] || v[env_s] > v[env_e] || v[brk_s] <= v[data_e] || v[brk_e] <= v[data_e])
		ret = -EINVAL;
	unsigned long data_limit = task_rlimit(current, RLIMIT_DATA);
	if (!ret && data_limit != RLIM_INFINITY &&
	    (v[brk_e] - v[brk_s]) + (v[data_e] - v[data_s]) > data_limit)
		ret = -EINVAL;
	if (!ret && (opt == 5 || opt >= 8) && !find_vma(mm, addr))
		ret = -EFAULT;
	if (!ret) {
		mm->start_code = v[code_s];
		mm->end_code = v[code_e];
		mm->start_data = v[data_s];
		mm->end_data = v[data_e];
		mm->start_stack = v[stack];
		mm->start_brk = v[brk_s];
		mm->brk = v[brk_e];
		mm->arg_start = v[arg_s];
		mm->arg_end = v[arg_e];
		mm->env_start = v[env_s];
		mm->env_end = v[env_e];
	}
	up_read(&mm->mmap_sem);
	return ret;
}

} // namespace

extern "C" {

int overflowuid = 65534;
int overflowgid = 65534;
int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

/* ---- Ids ---- */

long sys_getpid(void)
{
	return task_tgid_vnr(current);
}

long sys_gettid(void)
{
	return task_pid_vnr(current);
}

long sys_getppid(void)
{
	rcu_read_lock();
	long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	return pid;
}

long sys_getuid(void) { return from_kuid_munged(current_uid()); }
long sys_geteuid(void) { return from_kuid_munged(current_euid()); }
long sys_getgid(void) { return from_kgid_munged(current_gid()); }
long sys_getegid(void) { return from_kgid_munged(current_cred()->egid); }

long sys_setuid(u32 uid)
{
	if (!given(uid))
		return -EINVAL;
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	long ret = 0;
	if (ns_capable(old->user_ns, CAP_SETUID)) {
		new_cred->suid = new_cred->uid = uid;
		if (!uid_eq(uid, old->uid))
			ret = set_user(new_cred);
	} else if (!uid_eq(uid, old->uid) && !uid_eq(uid, new_cred->suid)) {
		ret = -EPERM;
	}
	if (!ret) {
		new_cred->fsuid = new_cred->euid = uid;
		ret = cap_task_fix_setuid(new_cred, old, LSM_SETID_ID);
	}
	return finish_creds(new_cred, ret);
}

long sys_setreuid(u32 ruid, u32 euid)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const bool may = ns_capable(old->user_ns, CAP_SETUID);
	long ret = 0;
	if (given(ruid)) {
		new_cred->uid = ruid;
		if (!uid_eq(old->uid, ruid) && !uid_eq(old->euid, ruid) && !may)
			ret = -EPERM;
	}
	if (!ret && given(euid)) {
		new_cred->euid = euid;
		if (!is_any(euid, old->uid, old->euid, old->suid) && !may)
			ret = -EPERM;
	}
	if (!ret && !uid_eq(new_cred->uid, old->uid))
		ret = set_user(new_cred);
	if (!ret) {
		if (given(ruid) || (given(euid) && !uid_eq(euid, old->uid)))
			new_cred->suid = new_cred->euid;
		new_cred->fsuid = new_cred->euid;
		ret = cap_task_fix_setuid(new_cred, old, LSM_SETID_RE);
	}
	return finish_creds(new_cred, ret);
}

long sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
	const struct cred *old = current_cred();
	if (!ns_capable(old->user_ns, CAP_SETUID)) {
		const u32 ids[] = { ruid, euid, suid };
		for (u32 id : ids)
			if (given(id) && !is_any(id, old->uid, old->euid, old->suid))
				return -EPERM;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	long ret = 0;
	if (given(ruid)) {
		new_cred->uid = ruid;
		if (!uid_eq(ruid, old->uid))
			ret = set_user(new_cred);
	}
	if (!ret) {
		if (given(euid))
			new_cred->euid = euid;
		if (given(suid))
			new_cred->suid = suid;
		new_cred->fsuid = new_cred->euid;
		ret = cap_task_fix_setuid(new_cred, old, LSM_SETID_RES);
	}
	return finish_creds(new_cred, ret);
}

long sys_getresuid(unsigned long ruidp, unsigned long euidp, unsigned long suidp)
{
	const struct cred *cred = current_cred();
	const u32 ids[3] = { from_kuid_munged(cred->uid), from_kuid_munged(cred->euid),
			     from_kuid_munged(cred->suid) };
	const unsigned long to[3] = { ruidp, euidp, suidp };
	for (int i = 0; i < 3; i++)
		if (copy_to_user(user_ptr<u32>(to[i]), &ids[i], sizeof(u32)))
			return -EFAULT;
	return 0;
}

long sys_setfsuid(u32 uid)
{
	const struct cred *old = current_cred();
	const long old_fsuid = from_kuid_munged(old->fsuid);
	if (!given(uid))
		return old_fsuid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;
	if (is_any(uid, old->uid, old->euid, old->suid) || uid_eq(uid, old->fsuid) ||
	    ns_capable(old->user_ns, CAP_SETUID)) {
		if (!uid_eq(uid, old->fsuid)) {
			new_cred->fsuid = uid;
			if (cap_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
				(void)commit_creds(new_cred);
				return old_fsuid;
			}
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

long sys_setgid(u32 gid)
{
	if (!given(gid))
		return -EINVAL;
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	long ret = 0;
	if (ns_capable(old->user_ns, CAP_SETGID))
		new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = gid;
	else if (gid_eq(gid, old->gid) || gid_eq(gid, old->sgid))
		new_cred->egid = new_cred->fsgid = gid;
	else
		ret = -EPERM;
	return finish_creds(new_cred, ret);
}

long sys_setregid(u32 rgid, u32 egid)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const bool may = ns_capable(old->user_ns, CAP_SETGID);
	long ret = 0;
	if (given(rgid)) {
		new_cred->gid = rgid;
		if (!gid_eq(old->gid, rgid) && !gid_eq(old->egid, rgid) && !may)
			ret = -EPERM;
	}
	if (!ret && given(egid)) {
		new_cred->egid = egid;
		if (!is_any(egid, old->gid, old->egid, old->sgid) && !may)
			ret = -EPERM;
	}
	if (!ret) {
		if (given(rgid) || (given(egid) && !gid_eq(egid, old->gid)))
			new_cred->sgid = new_cred->egid;
		new_cred->fsgid = new_cred->egid;
	}
	return finish_creds(new_cred, ret);
}

long sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	const struct cred *old = current_cred();
	if (!ns_capable(old->user_ns, CAP_SETGID)) {
		const u32 ids[] = { rgid, egid, sgid };
		for (u32 id : ids)
			if (given(id) && !is_any(id, old->gid, old->egid, old->sgid))
				return -EPERM;
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (given(rgid))
		new_cred->gid = rgid;
	if (given(egid))
		new_cred->egid = egid;
	if (given(sgid))
		new_cred->sgid = sgid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);
}

long sys_getresgid(unsigned long rgidp, unsigned long egidp, unsigned long sgidp)
{
	const struct cred *cred = current_cred();
	const u32 ids[3] = { from_kgid_munged(cred->gid), from_kgid_munged(cred->egid),
			     from_kgid_munged(cred->sgid) };
	const unsigned long to[3] = { rgidp, egidp, sgidp };
	for (int i = 0; i < 3; i++)
		if (copy_to_user(user_ptr<u32>(to[i]), &ids[i], sizeof(u32)))
			return -EFAULT;
	return 0;
}

long sys_setfsgid(u32 gid)
{
	const struct cred *old = current_cred();
	const long old_fsgid = from_kgid_munged(old->fsgid);
	if (!given(gid))
		return old_fsgid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;
	if ((is_any(gid, old->gid, old->egid, old->sgid) || gid_eq(gid, old->fsgid) ||
	     ns_capable(old->user_ns, CAP_SETGID)) &&
	    !gid_eq(gid, old->fsgid)) {
		new_cred->fsgid = gid;
		(void)commit_creds(new_cred);
		return old_fsgid;
	}
	abort_creds(new_cred);
	return old_fsgid;
}

/* ---- Capabilities ---- */

long sys_capget(unsigned long header, unsigned long dataptr)
{
	auto hdr = user_ptr<struct __user_cap_header_struct>(header);
	unsigned int tocopy;
	int ret = cap_validate_magic(hdr, &tocopy);
	if (!dataptr || ret)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;

	s32 pid;
	if (copy_from_user(&pid, hdr.cast<u8>() + 4, sizeof(pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t eff, inh, perm;
	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		struct task_struct *target = find_task_by_vpid(pid);
		if (!target) {
			rcu_read_unlock();
			return -ESRCH;
		}
		(void)cap_capget(target, &eff, &inh, &perm);
		rcu_read_unlock();
	} else {
		(void)cap_capget(current, &eff, &inh, &perm);
	}

	struct __user_cap_data_struct kdata[_LINUX_CAPABILITY_U32S_3];
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = eff.cap[i];
		kdata[i].permitted = perm.cap[i];
		kdata[i].inheritable = inh.cap[i];
	}
	if (copy_to_user(user_ptr<>(dataptr), kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long sys_capset(unsigned long header, unsigned long data)
{
	auto hdr = user_ptr<struct __user_cap_header_struct>(header);
	unsigned int tocopy;
	int ret = cap_validate_magic(hdr, &tocopy);
	if (ret)
		return ret;
	s32 pid;
	if (copy_from_user(&pid, hdr.cast<u8>() + 4, sizeof(pid)))
		return -EFAULT;
	/* Only the caller's own sets may be changed. */
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;

	struct __user_cap_data_struct kdata[_LINUX_CAPABILITY_U32S_3] = {};
	if (copy_from_user(kdata, user_ptr<>(data), tocopy * sizeof(kdata[0])))
		return -EFAULT;
	kernel_cap_t eff, inh, perm;
	for (unsigned int i = 0; i < 2; i++) {
		eff.cap[i] = kdata[i].effective;
		perm.cap[i] = kdata[i].permitted;
		inh.cap[i] = kdata[i].inheritable;
	}
	eff.cap[1] &= CAP_FULL_SET.cap[1];
	perm.cap[1] &= CAP_FULL_SET.cap[1];
	inh.cap[1] &= CAP_FULL_SET.cap[1];

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	return finish_creds(new_cred, cap_capset(new_cred, current_cred(), &eff, &inh, &perm));
}

/* ---- Process groups and sessions ---- */

long sys_setpgid(int pid, int pgid)
{
	struct task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	/* A session leader's pid is its session's id, and it cannot leave the session. */
	err = -EPERM;
	if (task_session(p) == p->pids[PIDTYPE_PID].pid)
		goto out;
	pgrp = p->pids[PIDTYPE_PID].pid;
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

/* The group (type PIDTYPE_PGID) or session of pid, 0 meaning the caller. */
static long get_pid_of_type(int pid, int type)
{
	rcu_read_lock();
	long ret;
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		ret = -ESRCH;
	else
		ret = pid_vnr(type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p));
	if (!ret && p)
		ret = -ESRCH;
	rcu_read_unlock();
	return ret;
}

long sys_getpgid(int pid)
{
	return get_pid_of_type(pid, PIDTYPE_PGID);
}

long sys_getpgrp(void)
{
	return get_pid_of_type(0, PIDTYPE_PGID);
}

long sys_getsid(int pid)
{
	return get_pid_of_type(pid, PIDTYPE_SID);
}

long sys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = group_leader->pids[PIDTYPE_PID].pid;
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	/* Already a session leader, or some process group carries the caller's pid. */
	if (task_session(group_leader) == sid || pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	change_pid(group_leader, PIDTYPE_SID, sid);
	change_pid(group_leader, PIDTYPE_PGID, sid);
	err = pid_vnr(sid);
out:
	write_unlock_irq(&tasklist_lock);
	/* The new session starts without a controlling terminal. */
	if (err > 0)
		proc_clear_tty(group_leader);
	return err;
}

/* ---- Priorities ---- */

long sys_setpriority(int which, int who, int niceval)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;

	long error = -ESRCH;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			error = set_one_prio(p, niceval, (int)error);
		break;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		struct task_struct *p;
		if (pgrp)
			hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)
				error = set_one_prio(p, niceval, (int)error);
		break;
	}
	case PRIO_USER: {
		const kuid_t uid = who ? (kuid_t)who : current_uid();
		struct task_struct *g;
		list_for_each_entry(g, &init_task.tasks, tasks) {
			struct task_struct *p = g;
			do {
				if (uid_eq(rcu_dereference(p->real_cred)->uid, uid))
					error = set_one_prio(p, niceval, (int)error);
				p = next_thread(p);
			} while (p != g);
		}
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

long sys_getpriority(int which, int who)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	long retval = -ESRCH;
	auto consider = [&retval](struct task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	};
	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			consider(p);
		break;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		struct task_struct *p;
		if (pgrp)
			hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)
				consider(p);
		break;
	}
	case PRIO_USER: {
		const kuid_t uid = who ? (kuid_t)who : current_uid();
		struct task_struct *g;
		list_for_each_entry(g, &init_task.tasks, tasks) {
			struct task_struct *p = g;
			do {
				if (uid_eq(rcu_dereference(p->real_cred)->uid, uid))
					consider(p);
				p = next_thread(p);
			} while (p != g);
		}
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

/* ---- Names ---- */

/* Under the 2.6-release personality the release reads 2.6.(60 + minor) and the rest of the real one. */
static int override_release(user_ptr<char> release, size_t len)
{
	if (!(current->personality & uname26))
		return 0;
	/* The real release continues after its third dot or first character that is neither digit nor dot. */
	const char *r = utsname()->release;
	size_t i = 0;
	unsigned int ndots = 0;
	for (; r[i]; i++) {
		if (r[i] == '.') {
			if (++ndots >= 3)
				break;
		} else if (r[i] < '0' || r[i] > '9') {
			break;
		}
	}
	char buf[65];
	int n = snprintf(buf, sizeof(buf), "2.6.%u%s", 2u + 60u, r + i);
	size_t copy = len < 1 ? 1 : len > 65 ? 65 : len;
	if ((size_t)n + 1 < copy)
		copy = (size_t)n + 1;
	if (copy_to_user(release, buf, copy))
		return -EFAULT;
	return 0;
}

long sys_newuname(unsigned long name)
{
	struct new_utsname tmp;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(user_ptr<>(name), &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_release(user_ptr<char>(name) + offsetof(struct new_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	return 0;
}

long sys_uname(unsigned long name)
{
	/* The older record: the first five fields. */
	constexpr size_t old_size = 5 * (__NEW_UTS_LEN + 1);
	struct new_utsname tmp;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(user_ptr<>(name), &tmp, old_size))
		return -EFAULT;
	if (override_release(user_ptr<char>(name) + offsetof(struct new_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	return 0;
}

long sys_olduname(unsigned long name)
{
	struct oldold_utsname tmp = {};
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	memcpy(tmp.sysname, u->sysname, 8);
	memcpy(tmp.nodename, u->nodename, 8);
	memcpy(tmp.release, u->release, 8);
	memcpy(tmp.version, u->version, 8);
	memcpy(tmp.machine, u->machine, 8);
	up_read(&uts_sem);
	if (copy_to_user(user_ptr<>(name), &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_release(user_ptr<char>(name) + offsetof(struct oldold_utsname, release), sizeof(tmp.release)))
		return -EFAULT;
	return 0;
}

/* Copies a new name over field (65 bytes), zero-padding it. */
static long set_uts_field(char *field, unsigned long name, unsigned long len, enum uts_proc which)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	long err = 0;
	down_write(&uts_sem);
	if (copy_from_user(tmp, user_ptr<>(name), len)) {
		err = -EFAULT;
	} else {
		memcpy(field, tmp, len);
		memset(field + len, 0, __NEW_UTS_LEN + 1 - len);
	}
	up_write(&uts_sem);
	if (!err)
		uts_proc_notify(which);
	return err;
}

long sys_sethostname(unsigned long name, unsigned long len)
{
	return set_uts_field(utsname()->nodename, name, len, UTS_PROC_HOSTNAME);
}

long sys_setdomainname(unsigned long name, unsigned long len)
{
	return set_uts_field(utsname()->domainname, name, len, UTS_PROC_DOMAINNAME);
}

long sys_gethostname(unsigned long name, int len)
{
	if (len < 0)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN + 1];
	down_read(&uts_sem);
	size_t i = strnlen(utsname()->nodename, __NEW_UTS_LEN) + 1;
	if (i > (size_t)len)
		i = (size_t)len;
	memcpy(tmp, utsname()->nodename, i);
	up_read(&uts_sem);
	if (copy_to_user(user_ptr<>(name), tmp, i))
		return -EFAULT;
	return 0;
}

/* ---- Limits ---- */

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > (unsigned long)sysctl_nr_open)
			return -EPERM;
	}

	int retval = 0;
	read_lock(&tasklist_lock);
	if (!tsk->sighand) {
		read_unlock(&tasklist_lock);
		return -ESRCH;
	}
	struct rlimit *rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		/* 0 means "never set" to the CPU timer: the least limit is 1 s. */
		if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
			new_rlim->rlim_cur = 1;
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim) {
			__atomic_store_n(&rlim->rlim_cur, new_rlim->rlim_cur, __ATOMIC_RELAXED);
			__atomic_store_n(&rlim->rlim_max, new_rlim->rlim_max, __ATOMIC_RELAXED);
		}
	}
	task_unlock(tsk->group_leader);
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	read_unlock(&tasklist_lock);
	return retval;
}

long sys_getrlimit(unsigned int resource, unsigned long rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (ret)
		return ret;
	struct user_rlimit r = { (u32)value.rlim_cur, (u32)value.rlim_max };
	return copy_to_user(user_ptr<>(rlim), &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_old_getrlimit(unsigned int resource, unsigned long rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit x;
	task_lock(current->group_leader);
	x = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	struct user_rlimit r = { (u32)(x.rlim_cur > 0x7FFFFFFF ? 0x7FFFFFFF : x.rlim_cur),
				 (u32)(x.rlim_max > 0x7FFFFFFF ? 0x7FFFFFFF : x.rlim_max) };
	return copy_to_user(user_ptr<>(rlim), &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_setrlimit(unsigned int resource, unsigned long rlim)
{
	struct user_rlimit r;
	if (copy_from_user(&r, user_ptr<>(rlim), sizeof(r)))
		return -EFAULT;
	struct rlimit value = { r.rlim_cur, r.rlim_max };
	return do_prlimit(current, resource, &value, nullptr);
}

long sys_prlimit64(int pid, unsigned int resource, unsigned long new_rlim, unsigned long old_rlim)
{
	struct rlimit new_value, old_value;
	if (new_rlim) {
		struct rlimit64 r;
		if (copy_from_user(&r, user_ptr<>(new_rlim), sizeof(r)))
			return -EFAULT;
		new_value.rlim_cur = rlim64_to_rlim(r.rlim_cur);
		new_value.rlim_max = rlim64_to_rlim(r.rlim_max);
	}

	rcu_read_lock();
	struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	int ret = check_prlimit_permission(tsk);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	get_task_struct(tsk);
	rcu_read_unlock();

	ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old_value : nullptr);
	if (!ret && old_rlim) {
		struct rlimit64 r = { rlim_to_rlim64(old_value.rlim_cur), rlim_to_rlim64(old_value.rlim_max) };
		if (copy_to_user(user_ptr<>(old_rlim), &r, sizeof(r)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

/* ---- Usage, times, information ---- */

void getrusage(struct task_struct *p, int who, struct rusage *ru)
{
	k_getrusage(p, who, ru);
}

long sys_getrusage(int who, unsigned long ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	k_getrusage(current, who, &r);
	return copy_to_user(user_ptr<>(ru), &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(unsigned long tbuf)
{
	if (tbuf) {
		cputime_t utime, stime;
		thread_group_cputime_adjusted(current, &utime, &stime);
		spin_lock_irq(&current->sighand->siglock);
		cputime_t cutime = current->signal->cutime;
		cputime_t cstime = current->signal->cstime;
		spin_unlock_irq(&current->sighand->siglock);
		struct tms tmp = { (s32)jiffies_to_clock_t(utime), (s32)jiffies_to_clock_t(stime),
				   (s32)jiffies_to_clock_t(cutime), (s32)jiffies_to_clock_t(cstime) };
		if (copy_to_user(user_ptr<>(tbuf), &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

long sys_sysinfo(unsigned long info)
{
	struct sysinfo val = {};
	u32 ns;
	const u64 secs = div_u64_rem((u64)ktime_get_boottime(), NSEC_PER_SEC, &ns);
	val.uptime = (s32)(secs + (ns ? 1 : 0));

	unsigned long loads[3];
	get_avenrun(loads, 0, 16 - FSHIFT);
	for (int i = 0; i < 3; i++)
		val.loads[i] = (u32)loads[i];
	val.procs = (u16)nr_threads;

	val.totalram = (u32)totalram_pages;
	val.freeram = (u32)global_page_state(NR_FREE_PAGES);
	val.sharedram = (u32)global_page_state(NR_SHMEM);
	/* No swap areas and no high memory on this system. */
	val.mem_unit = PAGE_SIZE;

	/* When the byte counts fit the 32-bit fields, report bytes. */
	const u64 total = (u64)val.totalram + val.totalswap;
	if (total >= val.totalram && total * val.mem_unit <= 0xFFFFFFFFull) {
		val.totalram *= val.mem_unit;
		val.freeram *= val.mem_unit;
		val.sharedram *= val.mem_unit;
		val.bufferram *= val.mem_unit;
		val.totalswap *= val.mem_unit;
		val.freeswap *= val.mem_unit;
		val.totalhigh *= val.mem_unit;
		val.freehigh *= val.mem_unit;
		val.mem_unit = 1;
	}
	return copy_to_user(user_ptr<>(info), &val, sizeof(val)) ? -EFAULT : 0;
}

long sys_umask(int mask)
{
	mask = __atomic_exchange_n(&current->fs->umask, mask & 0777, __ATOMIC_RELAXED);
	return mask;
}

long sys_getcpu(unsigned long cpup, unsigned long nodep, unsigned long)
{
	const u32 cpu = raw_smp_processor_id(), node = 0;
	if (cpup && copy_to_user(user_ptr<>(cpup), &cpu, sizeof(cpu)))
		return -EFAULT;
	if (nodep && copy_to_user(user_ptr<>(nodep), &node, sizeof(node)))
		return -EFAULT;
	return 0;
}

/* ---- prctl ---- */

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	struct task_struct *me = current;
	long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG: {
		const s32 sig = me->pdeath_signal;
		error = copy_to_user(user_ptr<>(arg2), &sig, sizeof(sig)) ? -EFAULT : 0;
		break;
	}
	case PR_GET_DUMPABLE:
		error = me->mm ? (long)(me->mm->flags & mmf_dumpable_mask) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 != 0 && arg2 != 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, user_ptr<const char>(arg2), TASK_COMM_LEN - 1) < 0)
			return -EFAULT;
		set_task_comm(me, comm);
		break;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		task_lock(me);
		memcpy(comm, me->comm, sizeof(comm));
		task_unlock(me);
		if (copy_to_user(user_ptr<>(arg2), comm, sizeof(comm)))
			return -EFAULT;
		break;
	}
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, arg3);
		break;
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_MCE_KILL:
		if (arg4 | arg5)
			return -EINVAL;
		switch (arg2) {
		case PR_MCE_KILL_CLEAR:
			if (arg3 != 0)
				return -EINVAL;
			me->flags &= ~pf_mce_process;
			break;
		case PR_MCE_KILL_SET:
			me->flags |= pf_mce_process;
			if (arg3 == PR_MCE_KILL_EARLY)
				me->flags |= pf_mce_early;
			else if (arg3 == PR_MCE_KILL_LATE)
				me->flags &= ~pf_mce_early;
			else if (arg3 == PR_MCE_KILL_DEFAULT)
				me->flags &= ~(pf_mce_early | pf_mce_process);
			else
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & pf_mce_process)
			error = (me->flags & pf_mce_early) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_MM:
		error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		break;
	case PR_GET_CHILD_SUBREAPER: {
		const s32 v = me->signal->is_child_subreaper;
		error = copy_to_user(user_ptr<>(arg2), &v, sizeof(v)) ? -EFAULT : 0;
		break;
	}
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		__atomic_fetch_or(&me->atomic_flags, pfa_no_new_privs, __ATOMIC_RELAXED);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = (__atomic_load_n(&me->atomic_flags, __ATOMIC_RELAXED) & pfa_no_new_privs) ? 1 : 0;
		break;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		down_write(&me->mm->mmap_sem);
		if (arg2)
			me->mm->def_flags |= vm_nohugepage;
		else
			me->mm->def_flags &= ~vm_nohugepage;
		up_write(&me->mm->mmap_sem);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = (me->mm && (me->mm->def_flags & vm_nohugepage)) ? 1 : 0;
		break;
	case PR_SET_FP_MODE:
		error = mips_set_process_fp_mode(me, (unsigned int)arg2);
		break;
	case PR_GET_FP_MODE:
		error = mips_get_process_fp_mode(me);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

} // extern "C"
