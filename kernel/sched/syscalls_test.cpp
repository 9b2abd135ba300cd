/*
 * Tests of the scheduler's system calls through real user buffers (a
 * static block seen at a user address through ktest_user_window; the late
 * tests stay on CPU 0) on parked kernel-thread children of process 1, and
 * of the scheduler sysctl handlers.
 */
#include "sched.h"

#include <vexor/ktest.h>
#include <vexor/sched_policy.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/time.h>
#include <asm/ktest_user_window.h>

namespace {

constexpr unsigned int rlimit_nice = 13;

struct alignas(8192) user_area {
	union {
		struct sched_attr attr;
		u8 bytes[96];
	};
	struct sched_param param;
	u32 mask[2];
	struct timespec ts;
	char text[32];
};

user_area ua;

/* The window and a user task's address limit, as a system call from a program has it. */
class user_view {
public:
	user_view() { current_thread_info()->addr_limit = USER_ADDR_LIMIT; }
	~user_view() { current_thread_info()->addr_limit = saved_; }

private:
	unsigned long saved_ = current_thread_info()->addr_limit;
	ktest_user_window window_{ &ua, sizeof(ua) };
};

/* Beyond the address limit: refused before any access. */
constexpr unsigned long bad_uaddr = USER_ADDR_LIMIT - 4;

unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

/* Children of process 1 that wait until released, and are reaped. */
struct parked {
	struct completion release;
	long pid = 0;
	struct task_struct *task = nullptr;

	[[noreturn]] static int park(void *arg)
	{
		wait_for_completion(&static_cast<parked *>(arg)->release);
		do_exit(0);
	}

	bool start()
	{
		init_completion(&release);
		pid = kernel_thread(park, this, SIGCHLD);
		if (pid <= 0)
			return false;
		rcu_read_lock();
		task = find_task_by_vpid((int)pid);
		rcu_read_unlock();
		return task != nullptr;
	}

	~parked()
	{
		if (pid <= 0)
			return;
		/* A deadline task gives its bandwidth back before it goes. */
		struct sched_param p = {};
		(void)sched_setscheduler_nocheck(task, SCHED_NORMAL, &p);
		complete(&release);
		(void)SyS_wait4((int)pid, 0, 0, 0);
	}
};

long setscheduler(long pid, int policy, int prio)
{
	ua.param.sched_priority = prio;
	return SyS_sched_setscheduler((int)pid, policy, uaddr(&ua.param));
}

void fill_attr(u32 size, u32 policy, u64 runtime, u64 deadline, u64 period)
{
	memset(ua.bytes, 0, sizeof(ua.bytes));
	ua.attr.size = size;
	ua.attr.sched_policy = policy;
	ua.attr.sched_runtime = runtime;
	ua.attr.sched_deadline = deadline;
	ua.attr.sched_period = period;
}

} // namespace

/* Policy and priority combinations, and what the task reads back afterwards. */
KTEST(sched_syscalls, setscheduler_checks_policy_and_priority, KTEST_STAGE_LATE)
{
	user_view w;
	parked p;
	KT_ASSERT(t, p.start());
	static const struct {
		int policy, prio;
		long want;
		long reads_back;	/* getscheduler afterwards, when admitted */
		int rt_prio;
	} cases[] = {
		{ SCHED_FIFO, 0, -EINVAL, 0, 0 },
		{ SCHED_NORMAL, 1, -EINVAL, 0, 0 },
		{ SCHED_FIFO, 100, -EINVAL, 0, 0 },
		{ 4, 0, -EINVAL, 0, 0 },
		{ -1, 0, -EINVAL, 0, 0 },
		{ SCHED_FIFO, 50, 0, SCHED_FIFO, 50 },
		{ SCHED_RR, 99, 0, SCHED_RR, 99 },
		{ SCHED_FIFO | SCHED_RESET_ON_FORK, 10, 0, SCHED_FIFO | SCHED_RESET_ON_FORK, 10 },
		/* Reset-on-fork is kept by a privileged caller that leaves it out, unlike an unprivileged one. */
		{ SCHED_BATCH, 0, 0, SCHED_BATCH, 0 },
		{ SCHED_IDLE, 0, 0, SCHED_IDLE, 0 },
		{ SCHED_NORMAL, 0, 0, SCHED_NORMAL, 0 },
	};
	for (const auto &c : cases) {
		long got = setscheduler(p.pid, c.policy, c.prio);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "policy 0x%x prio %d: %ld, want %ld", c.policy, c.prio, got,
				   c.want);
		if (c.want)
			continue;
		KT_EXPECT_EQ(t, SyS_sched_getscheduler((int)p.pid), c.reads_back);
		ua.param.sched_priority = -1;
		KT_EXPECT_EQ(t, SyS_sched_getparam((int)p.pid, uaddr(&ua.param)), 0L);
		KT_EXPECT_EQ(t, ua.param.sched_priority, c.rt_prio);
	}
	KT_EXPECT_EQ(t, SyS_sched_setscheduler((int)p.pid, SCHED_FIFO, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, setscheduler(-1, SCHED_FIFO, 1), (long)-EINVAL);
	KT_EXPECT_EQ(t, setscheduler(999999, SCHED_FIFO, 1), (long)-ESRCH);
	KT_EXPECT_EQ(t, SyS_sched_setscheduler((int)p.pid, SCHED_FIFO, bad_uaddr), (long)-EFAULT);
	KT_EXPECT_EQ(t, SyS_sched_getscheduler(999999), (long)-ESRCH);
	/* setparam keeps the policy. */
	KT_EXPECT_EQ(t, setscheduler(p.pid, SCHED_RR, 5), 0L);
	ua.param.sched_priority = 7;
	KT_EXPECT_EQ(t, SyS_sched_setparam((int)p.pid, uaddr(&ua.param)), 0L);
	KT_EXPECT_EQ(t, SyS_sched_getscheduler((int)p.pid), (long)SCHED_RR);
	KT_EXPECT_EQ(t, (int)p.task->rt_priority, 7);
	/* A round-robin task's slice is the sysctl's; a FIFO task has none. */
	KT_EXPECT_EQ(t, sys_sched_rr_get_interval((int)p.pid, uaddr(&ua.ts)), 0L);
	KT_EXPECT_EQ(t, ua.ts.tv_sec, 0);
	KT_EXPECT_EQ(t, ua.ts.tv_nsec, (s32)(sched_rr_timeslice * (1000000000 / HZ)));
	KT_EXPECT_EQ(t, setscheduler(p.pid, SCHED_FIFO, 5), 0L);
	KT_EXPECT_EQ(t, sys_sched_rr_get_interval((int)p.pid, uaddr(&ua.ts)), 0L);
	KT_EXPECT_EQ(t, ua.ts.tv_nsec, 0);
	KT_EXPECT_EQ(t, sys_sched_rr_get_interval(-1, uaddr(&ua.ts)), (long)-EINVAL);
}

/* The versioned record: its size rules, the size written back, and the deadline limits. */
KTEST(sched_syscalls, setattr_size_rules_and_deadline_parameters, KTEST_STAGE_LATE)
{
	user_view w;
	parked p;
	KT_ASSERT(t, p.start());
	ua.mask[0] = 0x3;
	KT_ASSERT(t, sys_sched_setaffinity((int)p.pid, 4, uaddr(ua.mask)) == 0);
	static const struct {
		u32 size;
		int nonzero_at;		/* a byte past the first 48 that is not 0, or -1 */
		long want;
	} sizes[] = {
		{ 40, -1, -E2BIG },
		{ 56, 50, -E2BIG },
		{ 56, -1, 0 },
		{ 0, -1, 0 },
		{ 48, -1, 0 },
		{ 4097, -1, -E2BIG },
	};
	for (const auto &c : sizes) {
		fill_attr(c.size, SCHED_NORMAL, 0, 0, 0);
		ua.attr.sched_nice = 3;
		if (c.nonzero_at >= 0)
			ua.bytes[c.nonzero_at] = 1;
		long got = sys_sched_setattr((int)p.pid, uaddr(&ua.attr), 0);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "size %u: %ld, want %ld", c.size, got, c.want);
		/* A refused size tells the caller the one the kernel knows. */
		KT_EXPECT_EQ(t, ua.attr.size, c.want ? (u32)SCHED_ATTR_SIZE_VER0 : c.size);
	}
	KT_EXPECT_EQ(t, task_nice(p.task), 3);
	fill_attr(48, SCHED_NORMAL, 0, 0, 0);
	KT_EXPECT_EQ(t, sys_sched_setattr((int)p.pid, uaddr(&ua.attr), 1), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sched_setattr((int)p.pid, 0, 0), (long)-EINVAL);

	static const struct {
		u64 runtime, deadline, period;
		long want;
	} dl[] = {
		{ 1000, 2048, 0, -EINVAL },		/* below the least runtime */
		{ 1024, 0, 0, -EINVAL },		/* no deadline */
		{ 4096, 2048, 0, -EINVAL },		/* runtime past the deadline */
		{ 1024, 4096, 2048, -EINVAL },		/* deadline past the period */
		{ 1024, 1ULL << 63, 0, -EINVAL },
		{ 1024, 2048, 0, 0 },
	};
	for (const auto &c : dl) {
		fill_attr(48, SCHED_DEADLINE, c.runtime, c.deadline, c.period);
		long got = sys_sched_setattr((int)p.pid, uaddr(&ua.attr), 0);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "runtime %llu deadline %llu period %llu: %ld, want %ld",
				   c.runtime, c.deadline, c.period, got, c.want);
	}
	memset(ua.bytes, 0xff, sizeof(ua.bytes));
	KT_EXPECT_EQ(t, SyS_sched_getattr((int)p.pid, uaddr(&ua.attr), 48, 0), 0L);
	KT_EXPECT_EQ(t, ua.attr.size, 48u);
	KT_EXPECT_EQ(t, ua.attr.sched_policy, (u32)SCHED_DEADLINE);
	KT_EXPECT_EQ(t, ua.attr.sched_runtime, 1024ULL);
	KT_EXPECT_EQ(t, ua.attr.sched_deadline, 2048ULL);
	KT_EXPECT_EQ(t, ua.attr.sched_period, 2048ULL);
	KT_EXPECT_EQ(t, SyS_sched_getattr((int)p.pid, uaddr(&ua.attr), 47, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, SyS_sched_getattr((int)p.pid, uaddr(&ua.attr), 48, 1), (long)-EINVAL);
}

/*
 * Admission control: deadline tasks are admitted while their bandwidth
 * fits under the limit of every CPU together, an over-committed one is
 * refused with -EBUSY and changes nothing, and the limit cannot be
 * lowered under what was admitted.
 */
KTEST(sched_syscalls, deadline_admission_refuses_an_overcommitted_set, KTEST_STAGE_LATE)
{
	user_view w;
	parked p[3];
	for (parked &q : p) {
		KT_ASSERT(t, q.start());
		ua.mask[0] = 0x3;
		KT_ASSERT(t, sys_sched_setaffinity((int)q.pid, 4, uaddr(ua.mask)) == 0);
	}
	struct dl_bw *dl_b = dl_bw_of(0);
	u64 total = dl_b->total_bw;
	int cpus = dl_bw_cpus(0);
	KT_ASSERT(t, cpus == 2);
	/* 90% each: two fit under 2 x 95%, a third does not. */
	const u64 period = 10000000, runtime = 9000000;
	static const long want[] = { 0, 0, -EBUSY };
	for (int i = 0; i < 3; i++) {
		fill_attr(48, SCHED_DEADLINE, runtime, period, period);
		long got = sys_sched_setattr((int)p[i].pid, uaddr(&ua.attr), 0);
		if (got != want[i])
			ktest_fail(t, __FILE__, __LINE__, "task %d: %ld, want %ld", i, got, want[i]);
	}
	KT_EXPECT_EQ(t, (int)p[2].task->policy, SCHED_NORMAL);
	KT_EXPECT_EQ(t, dl_b->total_bw, total + 2 * to_ratio(period, runtime));

	/* 10% of every period would not hold what was admitted. */
	int saved_period = sysctl_sched_rt_period, saved_runtime = sysctl_sched_rt_runtime;
	ctl_table e = { .procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime,
			.maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler };
	strcpy(ua.text, "100000");
	size_t len = strlen(ua.text);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, sched_rt_handler(&e, 1, user_ptr<>(uaddr(ua.text)), &len, &pos), -EBUSY);
	KT_EXPECT_EQ(t, sysctl_sched_rt_runtime, saved_runtime);
	KT_EXPECT_EQ(t, sysctl_sched_rt_period, saved_period);

	/* Leaving the class gives the bandwidth back. */
	fill_attr(48, SCHED_NORMAL, 0, 0, 0);
	KT_EXPECT_EQ(t, sys_sched_setattr((int)p[0].pid, uaddr(&ua.attr), 0), 0L);
	KT_EXPECT_EQ(t, dl_b->total_bw, total + to_ratio(period, runtime));
	fill_attr(48, SCHED_DEADLINE, runtime, period, period);
	KT_EXPECT_EQ(t, sys_sched_setattr((int)p[2].pid, uaddr(&ua.attr), 0), 0L);
}

/* Masks over the two CPUs, read back; lengths the calls refuse. */
KTEST(sched_syscalls, affinity_masks_on_two_cpus, KTEST_STAGE_LATE)
{
	user_view w;
	parked p;
	KT_ASSERT(t, p.start());
	static const struct {
		u32 mask;
		unsigned int len;
		long want;
		u32 reads_back;
	} cases[] = {
		{ 0x2, 4, 0, 0x2 },
		{ 0x3, 4, 0, 0x3 },
		{ 0x1, 4, 0, 0x1 },
		{ 0x22, 4, 0, 0x2 },		/* CPUs that do not exist are dropped */
		{ 0x0, 4, -EINVAL, 0x2 },	/* refused: the mask stays */
		{ 0x20, 4, -EINVAL, 0x2 },
		{ 0x2, 1, 0, 0x2 },		/* a short mask is zero-filled */
		{ 0xffffff01, 1, 0, 0x1 },
		{ 0x3, 8, 0, 0x3 },
	};
	for (const auto &c : cases) {
		ua.mask[0] = c.mask;
		ua.mask[1] = 0;
		long got = sys_sched_setaffinity((int)p.pid, c.len, uaddr(ua.mask));
		ua.mask[0] = ua.mask[1] = 0xeeeeeeee;
		long n = sys_sched_getaffinity((int)p.pid, 8, uaddr(ua.mask));
		if (got != c.want || n != 4 || ua.mask[0] != c.reads_back || ua.mask[1] != 0xeeeeeeee)
			ktest_fail(t, __FILE__, __LINE__, "mask 0x%x len %u: %ld (want %ld), read %ld: 0x%x 0x%x",
				   c.mask, c.len, got, c.want, n, ua.mask[0], ua.mask[1]);
	}
	KT_EXPECT_EQ(t, sys_sched_getaffinity((int)p.pid, 2, uaddr(ua.mask)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sched_getaffinity((int)p.pid, 6, uaddr(ua.mask)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sched_getaffinity(999999, 4, uaddr(ua.mask)), (long)-ESRCH);
	KT_EXPECT_EQ(t, sys_sched_setaffinity(999999, 4, uaddr(ua.mask)), (long)-ESRCH);
	KT_EXPECT_EQ(t, sys_sched_setaffinity((int)p.pid, 4, bad_uaddr), (long)-EFAULT);
}

namespace {

struct nice_ctl {
	long results[9];
	int nices[9];
};

/* Runs the nice rows as itself, the last ones without the nice capability. */
int nice_rows(void *arg)
{
	auto *c = static_cast<nice_ctl *>(arg);
	static const int incs[] = { 5, 100, -3, -100, 0 };
	int i = 0;
	for (int inc : incs) {
		c->results[i] = SyS_nice(inc);
		c->nices[i++] = task_nice(current);
	}
	struct cred *n = prepare_creds();
	if (!n)
		do_exit(1);
	n->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(n);
	current->signal->rlim[rlimit_nice].rlim_cur = 0;
	c->results[i] = SyS_nice(30);		/* up is always allowed */
	c->nices[i++] = task_nice(current);
	c->results[i] = SyS_nice(-1);		/* down needs the limit or the capability */
	c->nices[i++] = task_nice(current);
	current->signal->rlim[rlimit_nice].rlim_cur = 20 - 5;	/* down to 5 */
	c->results[i] = SyS_nice(-3);
	c->nices[i++] = task_nice(current);
	c->results[i] = SyS_nice(-3);
	c->nices[i++] = task_nice(current);
	revert_creds(old);
	put_cred(n);
	do_exit(0);
}

} // namespace

KTEST(sched_syscalls, nice_clamps_and_needs_the_limit_to_go_down, KTEST_STAGE_LATE)
{
	static nice_ctl c;
	long pid = kernel_thread(nice_rows, &c, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, SyS_wait4((int)pid, 0, 0, 0) == pid);
	static const struct {
		long result;
		int nice;
	} want[] = {
		{ 0, 5 }, { 0, 19 }, { 0, 16 }, { 0, -20 }, { 0, -20 },
		{ 0, 10 }, { -EPERM, 10 }, { 0, 7 }, { -EPERM, 7 },
	};
	for (int i = 0; i < 9; i++)
		if (c.results[i] != want[i].result || c.nices[i] != want[i].nice)
			ktest_fail(t, __FILE__, __LINE__, "row %d: %ld nice %d, want %ld nice %d", i, c.results[i],
				   c.nices[i], want[i].result, want[i].nice);
}

KTEST(sched_syscalls, priority_ranges_and_yield, KTEST_STAGE_LATE)
{
	static const struct {
		int policy;
		long max, min;
	} cases[] = {
		{ SCHED_NORMAL, 0, 0 }, { SCHED_FIFO, 99, 1 }, { SCHED_RR, 99, 1 }, { SCHED_BATCH, 0, 0 },
		{ SCHED_IDLE, 0, 0 }, { SCHED_DEADLINE, 0, 0 }, { 4, -EINVAL, -EINVAL }, { -1, -EINVAL, -EINVAL },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(t, SyS_sched_get_priority_max(c.policy), c.max);
		KT_EXPECT_EQ(t, sys_sched_get_priority_min(c.policy), c.min);
	}
	KT_EXPECT_EQ(t, sys_sched_yield(), 0L);
}

/* The real-time bandwidth and round-robin slice files refuse and convert what they must. */
KTEST(sched_syscalls, sysctl_rows_refuse_bad_bandwidth_and_default_the_slice, KTEST_STAGE_LATE)
{
	user_view w;
	int saved_period = sysctl_sched_rt_period, saved_runtime = sysctl_sched_rt_runtime;
	int saved_slice = sched_rr_timeslice;
	ctl_table period = { .procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period,
			     .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler };
	ctl_table runtime = { .procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime,
			      .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rt_handler };
	ctl_table slice = { .procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice,
			    .maxlen = sizeof(int), .mode = 0644, .proc_handler = sched_rr_handler };
	static const struct {
		ctl_table *row;
		const char *text;
		int want;
		const int *var;
		int reads;
	} cases[] = {
		{ &runtime, "2000000", -EINVAL, &sysctl_sched_rt_runtime, 950000 },	/* above the period */
		{ &period, "0", -EINVAL, &sysctl_sched_rt_period, 1000000 },
		{ &period, "500000", -EINVAL, &sysctl_sched_rt_period, 1000000 },	/* under the runtime */
		{ &runtime, "-1", 0, &sysctl_sched_rt_runtime, -1 },
		{ &period, "500000", 0, &sysctl_sched_rt_period, 500000 },
		{ &runtime, "400000", 0, &sysctl_sched_rt_runtime, 400000 },
		{ &slice, "0", 0, &sched_rr_timeslice, 100 },
		{ &slice, "-5", 0, &sched_rr_timeslice, 100 },
		{ &slice, "30", 0, &sched_rr_timeslice, 30 },
	};
	KT_ASSERT(t, saved_period == 1000000 && saved_runtime == 950000);
	for (const auto &c : cases) {
		strcpy(ua.text, c.text);
		size_t len = strlen(ua.text);
		loff_t pos = 0;
		int got = c.row->proc_handler(c.row, 1, user_ptr<>(uaddr(ua.text)), &len, &pos);
		if (got != c.want || *c.var != c.reads)
			ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %d, reads %d; want %d, %d", c.row->procname,
				   c.text, got, *c.var, c.want, c.reads);
	}
	/* The run queues took the new runtime, in ns. */
	KT_EXPECT_EQ(t, cpu_rq(1)->rt.rt_runtime, 400000ULL * 1000);
	KT_EXPECT_EQ(t, dl_bw_of(1)->bw, to_ratio(500000ULL * 1000, 400000ULL * 1000));

	/* Back as they were, through the handlers. */
	static const struct {
		ctl_table *row;
		const char *text;
	} restore[] = { { &period, "1000000" }, { &runtime, "950000" } };
	for (const auto &r : restore) {
		strcpy(ua.text, r.text);
		size_t len = strlen(ua.text);
		loff_t pos = 0;
		KT_EXPECT_EQ(t, r.row->proc_handler(r.row, 1, user_ptr<>(uaddr(ua.text)), &len, &pos), 0);
	}
	sched_rr_timeslice = saved_slice;
	KT_EXPECT_EQ(t, sysctl_sched_rt_runtime, saved_runtime);
	KT_EXPECT_EQ(t, cpu_rq(0)->rt.rt_runtime, 950000ULL * 1000);
}
