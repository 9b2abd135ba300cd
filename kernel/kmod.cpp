/*
 * User-mode helpers and module requests.  A helper request is queued on
 * the ordered workqueue "khelper", whose worker forks the program; the
 * rescuer keeps requests moving when memory is short.  Helpers stay
 * disabled from boot until the start-up code enables them, and while
 * suspend, restart or power-off run; disabling waits for running helpers.
 *
 * A request is freed exactly once: by the waiting caller, or by the helper
 * side when nobody waits (no wait, or a killable wait that was given up),
 * as decided by who takes the completion pointer out of the request first.
 * Module requests run the program of "modprobe" with a bound on how many
 * may be under way at once.
 */
#include <vexor/kmod.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/freezer.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/sched.h>
#include <vexor/workqueue.h>
#include <vexor/async.h>
#include <vexor/binfmts.h>
#include <vexor/capability.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/cred.h>
#include <vexor/fork.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>

namespace {

/* How long disabling waits for running helpers. */
constexpr long running_helpers_timeout = 5 * HZ;

constexpr size_t module_name_len = 60;
constexpr int max_kmod_concurrent = 50;
constexpr int kmod_loop_msg_max = 5;

void call_usermodehelper_freeinfo(struct usermodehelper_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

/* Hands the request to the waiting caller, or frees it when nobody waits any more. */
void umh_complete(struct usermodehelper_info *info)
{
	struct completion *comp = __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL);
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(info);
}

/* The new thread that becomes the program. */
int ____call_usermodehelper(void *data)
{
	auto *info = static_cast<struct usermodehelper_info *>(data);
	const int wait = info->wait;
	int retval;

	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);

	/* The worker's affinity and priority are not the program's. */
	(void)set_cpus_allowed_ptr(current, cpu_all_mask);
	set_user_nice(current, 0);

	retval = -ENOMEM;
	struct cred *new_cred = prepare_kernel_cred(current);
	if (!new_cred)
		goto out;

	spin_lock(&umh_sysctl_lock);
	for (int i = 0; i < 2; i++) {
		new_cred->cap_bset.cap[i] &= usermodehelper_bset[i];
		new_cred->cap_inheritable.cap[i] &= usermodehelper_inheritable[i];
	}
	spin_unlock(&umh_sysctl_lock);

	if (info->init) {
		retval = info->init(info, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	(void)commit_creds(new_cred);

	{
		struct filename *name = getname_kernel(info->path);
		retval = IS_ERR(name) ? (int)PTR_ERR(name)
				      : do_execve(name, (const char *const *)info->argv,
						  (const char *const *)info->envp);
	}
out:
	info->retval = retval;
	/* With UMH_WAIT_PROC, wait_for_helper hands the request over once we have exited. */
	if (!(wait & UMH_WAIT_PROC))
		umh_complete(info);
	if (!retval)
		return 0;   /* back to user space, as the program */
	do_exit(0);
}

/* Forks the program and waits for its exit, for UMH_WAIT_PROC. */
int wait_for_helper(void *data)
{
	auto *info = static_cast<struct usermodehelper_info *>(data);

	/* The worker ignores SIGCHLD, which would reap our child before we could wait for it. */
	kernel_sigaction(SIGCHLD, SIG_DFL);
	long pid = kernel_thread(____call_usermodehelper, info, SIGCHLD);
	if (pid < 0) {
		info->retval = (int)pid;
	} else {
		int status = -ECHILD;
		(void)kernel_wait4((int)pid, &status, 0);
		if (status)
			info->retval = status;
	}
	umh_complete(info);
	do_exit(0);
}

/* The khelper worker: starts the request's thread. */
void __call_usermodehelper(struct work_item *work)
{
	auto *info = container_of(work, struct usermodehelper_info, work);
	long pid;

	if (info->wait & UMH_WAIT_PROC)
		pid = kernel_thread(wait_for_helper, info, CLONE_FS | CLONE_FILES | SIGCHLD);
	else
		pid = kernel_thread(____call_usermodehelper, info, SIGCHLD);
	if (pid < 0) {
		info->retval = (int)pid;
		umh_complete(info);
	}
}

void helper_lock()
{
	atomic_inc(&running_helpers);
	smp_mb__after_atomic();
}

void helper_unlock()
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

void free_modprobe_argv(struct usermodehelper_info *info)
{
	kfree(info->argv[3]);   /* the module name */
	kfree(info->argv);
}

constexpr const char *modprobe_envp[] = { "HOME=/", "TERM=vexor", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr };

int call_modprobe(const char *module_name, int wait)
{
	auto **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);
	if (!argv)
		return -ENOMEM;
	char *name = kstrdup(module_name, GFP_KERNEL);
	if (!name) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_path;
	argv[1] = const_cast<char *>("-q");
	argv[2] = const_cast<char *>("--");
	argv[3] = name;
	argv[4] = nullptr;

	struct usermodehelper_info *info = call_usermodehelper_setup(
		modprobe_path, argv, const_cast<char **>(modprobe_envp), GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
	if (!info) {
		kfree(name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

} // namespace

extern "C" {

struct workqueue *khelper_wq;
DECLARE_RWSEM(umhelper_sem);
int usermodehelper_disabled = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
DEFINE_SPINLOCK(umh_sysctl_lock);
u32 usermodehelper_bset[2] = { 0xFFFFFFFFu, 0x3Fu };
u32 usermodehelper_inheritable[2] = { 0xFFFFFFFFu, 0x3Fu };
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
char usermodehelper_cap_tags[2];
atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;

void __init usermodehelper_init(void)
{
	khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
	BUG_ON(!khelper_wq);
}

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		/* Freezing: wait until the freeze ends, taking part in it ourselves. */
		schedule();
		if (freezing(current))
			(void)__refrigerator(false);
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
	__no_thread_safety_because("holds umhelper_sem for reading only when it returns a positive time left")
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up_all(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;

	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	/* New helpers see the state now; the ones already past the check are waited for. */
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       running_helpers_timeout);
	if (left)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}


struct usermodehelper_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
						      int (*init)(struct usermodehelper_info *info, struct cred *new_cred),
						      void (*cleanup)(struct usermodehelper_info *info), void *data)
{
	auto *info = (struct usermodehelper_info *)kzalloc(sizeof(struct usermodehelper_info), gfp);
	if (!info)
		return nullptr;
	INIT_WORK(&info->work, __call_usermodehelper);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(struct usermodehelper_info *info, int wait)
{
	DECLARE_COMPLETION(done);
	int retval = 0;

	if (!info->path) {
		call_usermodehelper_freeinfo(info);
		return -EINVAL;
	}
	helper_lock();
	if (!khelper_wq || usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}

	info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
	info->wait = wait;
	queue_work(khelper_wq, &info->work);
	if (wait == UMH_NO_WAIT)   /* the request is the helper side's now */
		goto unlock;

	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (!retval)
			goto wait_done;
		/* Given up: whoever takes the completion pointer first frees the request. */
		if (__atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL))
			goto unlock;
		/* The helper side is completing it right now: wait for that. */
	}
	wait_for_completion(&done);
wait_done:
	retval = info->retval;
out:
	call_usermodehelper_freeinfo(info);
unlock:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
	struct usermodehelper_info *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

int __request_module(bool wait, const char *fmt, ...)
{
	char module_name[module_name_len];

	/* A synchronous request from an asynchronous call can wait for itself through the loader. */
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_path[0])
		return 0;

	va_list args;
	va_start(args, fmt);
	int ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	if (ret >= (int)sizeof(module_name))
		return -ENAMETOOLONG;

	int max_modprobes = min(max_threads / 2, max_kmod_concurrent);
	atomic_inc(&kmod_concurrent);
	if (atomic_read(&kmod_concurrent) > max_modprobes) {
		if (kmod_loop_msg < kmod_loop_msg_max) {
			kmod_loop_msg++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
		}
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}

	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	atomic_dec(&kmod_concurrent);
	return ret;
}

int proc_cap_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;

	u32 *cap;
	if (table->data == UMH_CAP_BSET)
		cap = usermodehelper_bset;
	else if (table->data == UMH_CAP_INHERITABLE)
		cap = usermodehelper_inheritable;
	else
		BUG();

	unsigned long cap_array[2];
	spin_lock(&umh_sysctl_lock);
	cap_array[0] = cap[0];
	cap_array[1] = cap[1];
	spin_unlock(&umh_sysctl_lock);

	struct ctl_table t = *table;
	t.data = cap_array;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;

	if (write) {
		/* Capabilities can only be taken away. */
		spin_lock(&umh_sysctl_lock);
		cap[0] &= (u32)cap_array[0];
		cap[1] &= (u32)cap_array[1];
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

} // extern "C"
