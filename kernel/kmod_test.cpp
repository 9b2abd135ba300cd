/*
 * Tests of the user-mode helpers short of a program to run: requests
 * that never start, what the new thread is given before its exec (seen
 * from an init callback), exec errors in each wait mode, module requests'
 * own checks and the capability masks' sysctl, which only takes away.
 */
#include <vexor/ktest.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/completion.h>
#include <vexor/fork.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kmod.h>
#include <vexor/pid.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <asm/ktest_user_window.h>

namespace {

char helper_path[] = "/no/such/helper";
char *helper_argv[] = { helper_path, nullptr };
char *helper_envp[] = { nullptr };

int cleanups;
void count_cleanup(struct usermodehelper_info *) { cleanups++; }

/* What the new thread looked like when its init callback ran. */
struct seen {
	int calls;
	int pid;
	int nice;
	bool default_handlers;
	kernel_cap_t bset, inheritable;
	uid_t uid;
};
seen helper_seen;
int caller_pid;

int record_and_refuse(struct usermodehelper_info *, struct cred *new_cred)
{
	helper_seen.calls++;
	helper_seen.pid = current->pid;
	helper_seen.nice = task_nice(current);
	helper_seen.default_handlers = current->sighand->action[SIGCHLD - 1].sa_handler == SIG_DFL;
	helper_seen.bset = new_cred->cap_bset;
	helper_seen.inheritable = new_cred->cap_inheritable;
	helper_seen.uid = new_cred->uid;
	return -EPERM;   /* nothing is executed */
}

struct saved_masks {
	u32 bset[2] = { usermodehelper_bset[0], usermodehelper_bset[1] };
	u32 inh[2] = { usermodehelper_inheritable[0], usermodehelper_inheritable[1] };
	char modprobe[KMOD_PATH_LEN];
	saved_masks() { memcpy(modprobe, modprobe_path, sizeof(modprobe)); }
	~saved_masks()
	{
		memcpy(usermodehelper_bset, bset, sizeof(bset));
		memcpy(usermodehelper_inheritable, inh, sizeof(inh));
		memcpy(modprobe_path, modprobe, sizeof(modprobe));
	}
};

} // namespace

KTEST(kmod, requests_that_cannot_start_are_freed_with_their_error, KTEST_STAGE_LATE)
{
	static constexpr struct {
		bool path;
		bool disabled;
		int wait;
		int want;
	} cases[] = {
		{ false, false, UMH_WAIT_EXEC, -EINVAL },
		{ false, true, UMH_WAIT_PROC, -EINVAL },
		{ true, true, UMH_WAIT_EXEC, -EBUSY },
		{ true, true, UMH_NO_WAIT, -EBUSY },
	};
	for (const auto &c : cases) {
		cleanups = 0;
		struct usermodehelper_info *info = call_usermodehelper_setup(
			c.path ? helper_path : nullptr, helper_argv, helper_envp, GFP_KERNEL, nullptr, count_cleanup, nullptr);
		KT_ASSERT(t, info != nullptr);
		if (c.disabled)
			__usermodehelper_set_disable_depth(UMH_DISABLED);
		int got = call_usermodehelper_exec(info, c.wait);
		if (c.disabled)
			usermodehelper_enable();
		if (got != c.want || cleanups != 1)
			ktest_fail(t, __FILE__, __LINE__, "path %d disabled %d wait %d: %d, %d cleanups", c.path, c.disabled,
				   c.wait, got, cleanups);
	}
	KT_EXPECT_EQ(t, atomic_read(&running_helpers), 0);
}

KTEST(kmod, the_helper_thread_gets_fresh_credentials_within_the_masks, KTEST_STAGE_LATE)
{
	saved_masks keep;
	usermodehelper_bset[0] = ~(1u << CAP_SYS_BOOT);
	usermodehelper_bset[1] = 0x3f;
	usermodehelper_inheritable[0] = 1u << CAP_NET_ADMIN;
	usermodehelper_inheritable[1] = 0;
	caller_pid = current->pid;

	static constexpr int waits[] = { UMH_WAIT_EXEC, UMH_WAIT_PROC, UMH_WAIT_PROC | UMH_KILLABLE };
	for (int wait : waits) {
		helper_seen = {};
		cleanups = 0;
		struct usermodehelper_info *info = call_usermodehelper_setup(
			helper_path, helper_argv, helper_envp, GFP_KERNEL, record_and_refuse, count_cleanup, nullptr);
		KT_ASSERT(t, info != nullptr);
		int got = call_usermodehelper_exec(info, wait);
		KT_EXPECT_EQ(t, got, -EPERM);   /* the init callback's error, whatever the wait */
		KT_EXPECT_EQ(t, cleanups, 1);
		KT_EXPECT_EQ(t, helper_seen.calls, 1);
		KT_EXPECT(t, helper_seen.pid != caller_pid);
		KT_EXPECT_EQ(t, helper_seen.nice, 0);
		KT_EXPECT(t, helper_seen.default_handlers);
		KT_EXPECT_EQ(t, helper_seen.uid, 0u);
		KT_EXPECT(t, !cap_raised(helper_seen.bset, CAP_SYS_BOOT));
		KT_EXPECT(t, cap_raised(helper_seen.bset, CAP_SYS_ADMIN));
		KT_EXPECT_EQ(t, helper_seen.inheritable.cap[0] & ~(1u << CAP_NET_ADMIN), 0u);
		KT_EXPECT_EQ(t, helper_seen.inheritable.cap[1], 0u);
	}
}

/* A program that is not there: its exec error is the result when the caller waits at all. */
KTEST(kmod, a_missing_program_gives_its_exec_error, KTEST_STAGE_LATE)
{
	KT_EXPECT_EQ(t, call_usermodehelper(helper_path, helper_argv, helper_envp, UMH_WAIT_EXEC), -ENOENT);
	KT_EXPECT_EQ(t, call_usermodehelper(helper_path, helper_argv, helper_envp, UMH_WAIT_PROC), -ENOENT);
	KT_EXPECT_EQ(t, call_usermodehelper(helper_path, helper_argv, helper_envp, UMH_NO_WAIT), 0);
}

KTEST(kmod, module_requests_check_the_name_and_the_program, KTEST_STAGE_LATE)
{
	saved_masks keep;
	char long_name[61];
	memset(long_name, 'm', 60);
	long_name[60] = '\0';
	KT_EXPECT_EQ(t, request_module("%s", long_name), -ENAMETOOLONG);
	long_name[59] = '\0';
	strlcpy(modprobe_path, "/no/such/modprobe", KMOD_PATH_LEN);
	KT_EXPECT_EQ(t, request_module("%s", long_name), -ENOENT);
	KT_EXPECT_EQ(t, request_module_nowait("fs-%s", "nothing"), -ENOENT);

	/* At the bound, a request is refused; the message is printed five times in all. */
	const int bound = min(max_threads / 2, 50);
	const int saved_msgs = kmod_loop_msg;
	atomic_set(&kmod_concurrent, bound);
	kmod_loop_msg = 3;
	KT_EXPECT_EQ(t, request_module("runaway"), -ENOMEM);
	KT_EXPECT_EQ(t, kmod_loop_msg, 4);
	KT_EXPECT_EQ(t, atomic_read(&kmod_concurrent), bound);
	kmod_loop_msg = 5;
	KT_EXPECT_EQ(t, request_module("runaway"), -ENOMEM);
	KT_EXPECT_EQ(t, kmod_loop_msg, 5);
	atomic_set(&kmod_concurrent, bound - 1);
	KT_EXPECT_EQ(t, request_module("under-the-bound"), -ENOENT);
	atomic_set(&kmod_concurrent, 0);
	kmod_loop_msg = saved_msgs;

	modprobe_path[0] = '\0';
	KT_EXPECT_EQ(t, request_module("anything"), 0);   /* requests switched off */
	KT_EXPECT_EQ(t, atomic_read(&kmod_concurrent), 0);
}

namespace {

constexpr size_t ubuf_size = 8192;
alignas(8192) u8 ubuf[ubuf_size];

int cap_sysctl(struct ctl_table *table, int write, const char *text, size_t room = 64)
{
	ktest_user_window window(ubuf, ubuf_size);
	size_t len = room;
	memset(ubuf, 0, ubuf_size);
	if (write) {
		len = strlen(text);
		memcpy(ubuf, text, len);
	}
	loff_t pos = 0;
	return table->proc_handler(table, write, ktest_user_window::at(ubuf), &len, &pos);
}

} // namespace

KTEST(kmod, capability_masks_can_only_lose_bits, KTEST_STAGE_LATE)
{
	saved_masks keep;
	struct ctl_table bset = { .procname = "bset", .data = UMH_CAP_BSET, .maxlen = 2 * sizeof(unsigned long),
				  .mode = 0600, .proc_handler = proc_cap_handler };
	struct ctl_table inh = { .procname = "inheritable", .data = UMH_CAP_INHERITABLE,
				 .maxlen = 2 * sizeof(unsigned long), .mode = 0600, .proc_handler = proc_cap_handler };

	KT_EXPECT_EQ(t, cap_sysctl(&bset, 0, nullptr), 0);
	KT_EXPECT_STREQ(t, (const char *)ubuf, "4294967295\t63\n");
	KT_EXPECT_EQ(t, cap_sysctl(&bset, 1, "255 1"), 0);
	KT_EXPECT_EQ(t, usermodehelper_bset[0], 255u);
	KT_EXPECT_EQ(t, usermodehelper_bset[1], 1u);
	KT_EXPECT_EQ(t, cap_sysctl(&bset, 1, "0 0"), 0);
	KT_EXPECT_EQ(t, cap_sysctl(&bset, 1, "4294967295 4294967295"), 0);
	KT_EXPECT_EQ(t, usermodehelper_bset[0], 0u);
	KT_EXPECT_EQ(t, usermodehelper_bset[1], 0u);
	KT_EXPECT_EQ(t, usermodehelper_inheritable[0], keep.inh[0]);   /* the other set is its own */

	/* Writing needs both capabilities to set capabilities and to load modules. */
	struct cred *n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	cap_lower(&n->cap_effective, CAP_SYS_MODULE);
	const struct cred *old = override_creds(n);
	int refused = cap_sysctl(&inh, 1, "0 0");
	int readable = cap_sysctl(&inh, 0, nullptr);
	revert_creds(old);
	put_cred(n);
	KT_EXPECT_EQ(t, refused, -EPERM);
	KT_EXPECT_EQ(t, readable, 0);
	KT_EXPECT_EQ(t, usermodehelper_inheritable[0], keep.inh[0]);
}

namespace {

/* A request whose helper thread holds in its init callback until released. */
struct held_request {
	struct completion entered, release, freed;
	int cleanups;
	int wait;
	int result;
	struct completion returned;
};
held_request held;

int hold_in_init(struct usermodehelper_info *info, struct cred *)
{
	auto *h = static_cast<held_request *>(info->data);
	complete(&h->entered);
	wait_for_completion(&h->release);
	return -EPERM;
}

void held_cleanup(struct usermodehelper_info *info)
{
	auto *h = static_cast<held_request *>(info->data);
	h->cleanups++;
	complete(&h->freed);
}

/* The caller, in a thread of its own so that it can be killed; exits itself. */
int held_caller(void *)
{
	struct usermodehelper_info *info = call_usermodehelper_setup(helper_path, helper_argv, helper_envp, GFP_KERNEL,
								      hold_in_init, held_cleanup, &held);
	held.result = info ? call_usermodehelper_exec(info, held.wait) : -ENOMEM;
	complete(&held.returned);
	do_exit(0);
}

long start_held(int wait)
{
	held = {};
	init_completion(&held.entered);
	init_completion(&held.release);
	init_completion(&held.freed);
	init_completion(&held.returned);
	held.wait = wait;
	return kernel_thread(held_caller, nullptr, SIGCHLD);
}

} // namespace

/* A killed caller gives up at once; the helper side frees the request once it is done. */
KTEST(kmod, a_killed_caller_returns_and_the_helper_frees_the_request, KTEST_STAGE_LATE)
{
	long pid = start_held(UMH_WAIT_PROC | UMH_KILLABLE);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, wait_for_completion_timeout(&held.entered, msecs_to_jiffies(5000)) != 0);
	struct task_struct *caller = find_task_by_vpid((int)pid);
	KT_ASSERT(t, caller != nullptr);
	KT_EXPECT_EQ(t, send_sig(SIGKILL, caller, 1), 0);
	KT_EXPECT(t, wait_for_completion_timeout(&held.returned, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT_EQ(t, held.result, -ERESTARTSYS);
	KT_EXPECT_EQ(t, held.cleanups, 0);   /* still the helper's */
	complete(&held.release);
	KT_EXPECT(t, wait_for_completion_timeout(&held.freed, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT_EQ(t, held.cleanups, 1);
	int status;
	KT_EXPECT_EQ(t, kernel_wait4((int)pid, &status, 0), pid);
	KT_EXPECT_EQ(t, atomic_read(&running_helpers), 0);
}

/* Disabling waits five seconds for a running helper call, then gives up and enables helpers again. */
KTEST(kmod, disabling_gives_up_on_a_helper_that_keeps_running, KTEST_STAGE_LATE)
{
	long pid = start_held(UMH_WAIT_EXEC);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, wait_for_completion_timeout(&held.entered, msecs_to_jiffies(5000)) != 0);
	unsigned long start = jiffies;
	KT_EXPECT_EQ(t, __usermodehelper_disable(UMH_DISABLED), -EAGAIN);
	KT_EXPECT(t, jiffies - start >= 5 * HZ - 1);
	KT_EXPECT_EQ(t, usermodehelper_disabled, (int)UMH_ENABLED);
	complete(&held.release);
	KT_EXPECT(t, wait_for_completion_timeout(&held.returned, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT_EQ(t, held.result, -EPERM);
	KT_EXPECT_EQ(t, held.cleanups, 1);
	int status;
	KT_EXPECT_EQ(t, kernel_wait4((int)pid, &status, 0), pid);

	/* With nothing running, disabling succeeds at once. */
	KT_EXPECT_EQ(t, usermodehelper_disable(), 0);
	usermodehelper_enable();
}
