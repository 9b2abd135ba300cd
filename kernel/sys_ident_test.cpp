/*
 * Tests of the identity, limit and information calls through real user
 * buffers (a static block seen at a user address through
 * ktest_user_window), each in a child of process 1 whose credentials the
 * rows set: the saved-id rules of the set-uid calls as root and not,
 * setfsuid's answers, process-group and session errors, priorities by
 * process, the host and domain names and uname's three forms, limits of the caller and of another
 * process (with every 64-bit value from the 32-bit "unlimited" up stored
 * as unlimited), the prctl table, times, getrusage and sysinfo.
 */
#include <vexor/completion.h>
#include <vexor/cputime.h>
#include <vexor/fdtable.h>
#include <vexor/jiffies.h>
#include <vexor/math64.h>
#include <vexor/mm_init.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/rcupdate.h>
#include <vexor/string.h>
#include <vexor/syscalls.h>
#include <vexor/tick.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>
#include <vexor/utsname.h>
#include <vexor/vmstat.h>
#include <uapi/prctl.h>
#include <uapi/resource.h>
#include <asm/ktest_user_window.h>
#include "ident_test_util.h"

using namespace ident_test;

namespace {

constexpr u32 none = 0xFFFFFFFFu;
constexpr unsigned int rlimit_nice = 13;

struct alignas(8192) user_area {
	u32 ids[3];
	char name[80];
	struct rlimit64 r64[2];
	struct user_rlimit r32;
	struct tms tms;
	struct rusage ru;
	struct sysinfo si;
	s32 word;
	struct new_utsname uts;
};

user_area ua;

unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

ident_ids ids_now()
{
	const struct cred *c = current_cred();
	return { c->uid, c->euid, c->suid };
}

/* A child of the caller that waits to be released; run_first runs in it before it waits. */
struct parked {
	struct completion release, ready;
	long (*run_first)() = nullptr;
	long first_result = 0;
	long pid = 0;

	[[noreturn]] static int park(void *arg)
	{
		auto *p = static_cast<parked *>(arg);
		if (p->run_first)
			p->first_result = p->run_first();
		complete(&p->ready);
		wait_for_completion(&p->release);
		do_exit(0);
	}

	bool start(long (*first)() = nullptr)
	{
		init_completion(&release);
		init_completion(&ready);
		run_first = first;
		pid = kernel_thread(park, this, SIGCHLD);
		if (pid > 0)
			wait_for_completion(&ready);
		return pid > 0;
	}

	struct task_struct *task()
	{
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid((int)pid);
		rcu_read_unlock();
		return p;
	}

	~parked()
	{
		if (pid <= 0)
			return;
		complete(&release);
		(void)SyS_wait4((int)pid, 0, 0, 0);
	}
};

/* ---- The set-uid calls ---- */

enum class call { setuid, setreuid, setresuid };

struct setid_row {
	const char *what;
	ident_ids start;
	bool cap;
	call c;
	u32 a, b, d;
	long want;
	ident_ids after;
};

const setid_row setid_rows[] = {
	{ "root setuid sets all three", { 0, 0, 0 }, true, call::setuid, 1000, 0, 0, 0, { 1000, 1000, 1000 } },
	{ "user setuid to saved", { 1000, 1000, 2000 }, false, call::setuid, 2000, 0, 0, 0, { 1000, 2000, 2000 } },
	{ "user setuid to real", { 1000, 2000, 3000 }, false, call::setuid, 1000, 0, 0, 0, { 1000, 1000, 3000 } },
	{ "user setuid to a stranger", { 1000, 1000, 2000 }, false, call::setuid, 3000, 0, 0, -EPERM, { 1000, 1000, 2000 } },
	{ "setuid(-1)", { 0, 0, 0 }, true, call::setuid, none, 0, 0, -EINVAL, { 0, 0, 0 } },
	{ "setreuid(-1, -1)", { 1000, 2000, 3000 }, false, call::setreuid, none, none, 0, 0, { 1000, 2000, 3000 } },
	{ "setreuid(-1, e != real) moves saved", { 1000, 2000, 3000 }, false, call::setreuid, none, 3000, 0, 0, { 1000, 3000, 3000 } },
	{ "setreuid(-1, real) keeps saved", { 1000, 2000, 3000 }, false, call::setreuid, none, 1000, 0, 0, { 1000, 1000, 3000 } },
	{ "setreuid(effective, -1) moves saved", { 1000, 2000, 3000 }, false, call::setreuid, 2000, none, 0, 0, { 2000, 2000, 2000 } },
	{ "setreuid(saved, -1) refused", { 1000, 2000, 3000 }, false, call::setreuid, 3000, none, 0, -EPERM, { 1000, 2000, 3000 } },
	{ "setreuid(-1, stranger) refused", { 1000, 2000, 3000 }, false, call::setreuid, none, 4000, 0, -EPERM, { 1000, 2000, 3000 } },
	{ "root setreuid", { 0, 0, 0 }, true, call::setreuid, 1000, 2000, 0, 0, { 1000, 2000, 2000 } },
	{ "user setresuid permutes", { 1000, 2000, 3000 }, false, call::setresuid, 3000, 1000, 2000, 0, { 3000, 1000, 2000 } },
	{ "user setresuid to a stranger", { 1000, 2000, 3000 }, false, call::setresuid, none, 4000, none, -EPERM, { 1000, 2000, 3000 } },
	{ "user setresuid(-1, -1, -1)", { 1000, 2000, 3000 }, false, call::setresuid, none, none, none, 0, { 1000, 2000, 3000 } },
	{ "root setresuid", { 0, 0, 0 }, true, call::setresuid, 5, 6, 7, 0, { 5, 6, 7 } },
};

void setid_rows_child(struct ktest *t, void *)
{
	for (const auto &r : setid_rows) {
		KT_ASSERT(t, set_ids(r.start, 100, r.cap));
		long got = r.c == call::setuid	   ? sys_setuid(r.a)
			   : r.c == call::setreuid ? sys_setreuid(r.a, r.b)
						   : sys_setresuid(r.a, r.b, r.d);
		ident_ids now = ids_now();
		const struct cred *c = current_cred();
		if (got != r.want || now.r != r.after.r || now.e != r.after.e || now.s != r.after.s ||
		    c->fsuid != r.after.e || c->user->uid != r.after.r)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, ids %u/%u/%u fs %u user %u", r.what, got, now.r,
				   now.e, now.s, c->fsuid, c->user->uid);
	}

	/* getresuid reports them one word each, and faults on a bad address. */
	KT_ASSERT(t, set_ids({ 11, 12, 13 }, 100, false));
	KT_EXPECT_EQ(t, sys_getresuid(uaddr(&ua.ids[0]), uaddr(&ua.ids[1]), uaddr(&ua.ids[2])), 0);
	KT_EXPECT(t, ua.ids[0] == 11 && ua.ids[1] == 12 && ua.ids[2] == 13);
	KT_EXPECT_EQ(t, sys_getresuid(uaddr(&ua.ids[0]), USER_ADDR_LIMIT - 2, uaddr(&ua.ids[2])), -EFAULT);
	KT_EXPECT_EQ(t, sys_getuid(), 11);
	KT_EXPECT_EQ(t, sys_geteuid(), 12);
}

} // namespace

KTEST(sys_ident, setuid_calls_follow_the_saved_id_rules, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, setid_rows_child);
}

namespace {

void setfsuid_child(struct ktest *t, void *)
{
	static const struct {
		ident_ids start;
		bool cap;
		u32 arg;
		u32 fs_after;
	} rows[] = {
		{ { 1000, 2000, 3000 }, false, none, 2000 },	/* -1 only asks */
		{ { 1000, 2000, 3000 }, false, 3000, 3000 },	/* the saved uid may be taken */
		{ { 1000, 2000, 3000 }, false, 4000, 2000 },	/* a stranger is not, and no error shows */
		{ { 0, 0, 0 }, true, 4000, 4000 },		/* with the capability anything */
	};
	for (const auto &r : rows) {
		KT_ASSERT(t, set_ids(r.start, 100, r.cap));
		/* Every answer is the fs uid from before the call. */
		KT_EXPECT_EQ(t, sys_setfsuid(r.arg), (long)r.start.e);
		KT_EXPECT_EQ(t, current_cred()->fsuid, r.fs_after);
		KT_EXPECT_EQ(t, sys_setfsuid(none), (long)r.fs_after);
	}
	/* The gid form, the same rules. */
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	KT_EXPECT_EQ(t, sys_setfsgid(none), 100);
	KT_EXPECT_EQ(t, sys_setfsgid(555), 100);
	KT_EXPECT_EQ(t, current_cred()->fsgid, 100u);
}

} // namespace

KTEST(sys_ident, setfsuid_answers_the_old_value_and_minus_one_only_asks, KTEST_STAGE_LATE)
{
	run_in_child(t, setfsuid_child);
}

/* ---- Process groups and sessions ---- */

namespace {

long make_session()
{
	return sys_setsid();
}

void pgid_child(struct ktest *t, void *)
{
	const long me = sys_getpid();
	parked other_session, same_session;
	KT_ASSERT(t, other_session.start(make_session));
	KT_EXPECT_EQ(t, other_session.first_result, other_session.pid);
	KT_ASSERT(t, same_session.start());

	const struct {
		const char *what;
		int pid, pgid;
		long want;
	} rows[] = {
		{ "no such process", 0x7ffff, 0, -ESRCH },
		{ "not a child and not the caller", 1, 0, -ESRCH },
		{ "negative group", 0, -1, -EINVAL },
		{ "a child in another session", (int)other_session.pid, (int)other_session.pid, -EPERM },
		{ "a group that does not exist", 0, 0x7ffff, -EPERM },
		{ "a group in another session", 0, (int)other_session.pid, -EPERM },
		{ "own group", 0, 0, 0 },
		{ "a child joins the caller's group", (int)same_session.pid, (int)me, 0 },
	};
	for (const auto &r : rows) {
		long got = sys_setpgid(r.pid, r.pgid);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", r.what, got, r.want);
	}
	KT_EXPECT_EQ(t, sys_getpgid(0), me);
	KT_EXPECT_EQ(t, sys_getpgrp(), me);
	KT_EXPECT_EQ(t, sys_getpgid((int)same_session.pid), me);
	KT_EXPECT_EQ(t, sys_getsid((int)other_session.pid), other_session.pid);
	KT_EXPECT_EQ(t, sys_getpgid(0x7ffff), -ESRCH);
	/* A group named after the caller exists now: no new session for it. */
	KT_EXPECT_EQ(t, sys_setsid(), -EPERM);
}

void setsid_child(struct ktest *t, void *)
{
	const long me = sys_getpid();
	KT_EXPECT(t, sys_getsid(0) != me);
	KT_EXPECT_EQ(t, sys_setsid(), me);
	KT_EXPECT_EQ(t, sys_getsid(0), me);
	KT_EXPECT_EQ(t, sys_getpgid(0), me);
	KT_EXPECT_EQ(t, sys_setsid(), -EPERM);
	/* A session leader cannot move to another group. */
	KT_EXPECT_EQ(t, sys_setpgid(0, 0), -EPERM);
}

} // namespace

KTEST(sys_ident, setpgid_refuses_strangers_other_sessions_and_missing_groups, KTEST_STAGE_LATE)
{
	run_in_child(t, pgid_child);
}

KTEST(sys_ident, getpid_answers_the_number_in_the_callers_namespace, KTEST_STAGE_LATE)
{
	/* The kept number in the initial namespace and the level-by-level lookup must agree. */
	struct task_struct *tsk = current;
	KT_ASSERT(t, tsk->group_leader == tsk);
	KT_EXPECT_EQ(t, sys_getpid(), (long)pid_vnr(tsk->pids[PIDTYPE_PID].pid));
	KT_EXPECT_EQ(t, sys_getpid(), (long)tsk->tgid);

	/* Seen from a namespace one level down, the number is that level's, not the kept one. */
	static struct pid_namespace child_ns;
	static struct {
		struct pid p;
		struct upid level1;
	} rec;
	child_ns.level = 1;
	child_ns.parent = task_active_pid_ns(tsk);
	rec.p.level = 1;
	rec.p.numbers[0].nr = tsk->tgid;
	rec.p.numbers[0].ns = child_ns.parent;
	rec.level1.nr = tsk->tgid == 7 ? 8 : 7;
	rec.level1.ns = &child_ns;
	unsigned long flags;
	local_irq_save(flags);
	struct pid *own = tsk->pids[PIDTYPE_PID].pid;
	tsk->pids[PIDTYPE_PID].pid = &rec.p;
	long nested = sys_getpid();
	long looked_up = pid_vnr(&rec.p);
	tsk->pids[PIDTYPE_PID].pid = own;
	local_irq_restore(flags);
	KT_EXPECT_EQ(t, nested, (long)rec.level1.nr);
	KT_EXPECT_EQ(t, looked_up, (long)rec.level1.nr);
}

KTEST(sys_ident, setsid_twice_is_refused, KTEST_STAGE_LATE)
{
	run_in_child(t, setsid_child);
}

/* ---- Priorities ---- */

namespace {

void priority_child(struct ktest *t, void *arg)
{
	auto *target = static_cast<parked *>(arg);
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	/* No nice limit: a nice value may only go up. */
	ua.r32 = { 0, 0 };
	KT_ASSERT(t, sys_setrlimit(rlimit_nice, uaddr(&ua.r32)) == 0);
	KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, (int)target->pid, 5), -EPERM);
	KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 5), 0);
	KT_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0), 15);
	/* Back down needs the nice limit, which is 0 here. */
	KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0, 0), -EACCES);
}

} // namespace

KTEST(sys_ident, priorities_read_back_from_1_to_40, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	parked p;
	KT_ASSERT(t, p.start());
	static const struct {
		int nice;
		long reads;
	} rows[] = { { -20, 40 }, { 0, 20 }, { 19, 1 }, { 25, 1 }, { -30, 40 }, { 7, 13 } };
	for (const auto &r : rows) {
		KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, (int)p.pid, r.nice), 0);
		KT_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, (int)p.pid), r.reads);
	}
	KT_EXPECT_EQ(t, sys_getpriority(3, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_setpriority(-1, 0, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0x7ffff), -ESRCH);
	KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0x7ffff, 0), -ESRCH);
	run_in_child(t, priority_child, &p);
	KT_EXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, (int)p.pid, 0), 0);
}

/* ---- Names ---- */

namespace {

void unprivileged_sethostname(struct ktest *t, void *)
{
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	KT_EXPECT_EQ(t, sys_sethostname(uaddr(ua.name), 3), -EPERM);
}

} // namespace

KTEST(sys_ident, host_and_domain_names_take_64_bytes_and_refuse_65, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	struct new_utsname saved = init_uts_ns.name;
	struct {
		long (*set)(unsigned long, unsigned long);
		const char *field;
	} kinds[] = {
		{ sys_sethostname, init_uts_ns.name.nodename },
		{ sys_setdomainname, init_uts_ns.name.domainname },
	};
	for (const auto &k : kinds) {
		char before[65];
		memcpy(before, k.field, sizeof(before));
		memset(ua.name, 'a', sizeof(ua.name));
		KT_EXPECT_EQ(t, k.set(uaddr(ua.name), 65), -EINVAL);
		KT_EXPECT_STREQ(t, k.field, before);
		KT_EXPECT_EQ(t, k.set(uaddr(ua.name), 64), 0);
		KT_EXPECT_EQ(t, strnlen(k.field, 65), 64u);
		/* A shorter name leaves no tail of the longer one. */
		memcpy(ua.name, "box", 3);
		KT_EXPECT_EQ(t, k.set(uaddr(ua.name), 3), 0);
		KT_EXPECT_STREQ(t, k.field, "box");
		KT_EXPECT_EQ(t, k.set(USER_ADDR_LIMIT - 2, 3), -EFAULT);
		KT_EXPECT_STREQ(t, k.field, "box");
	}
	memset(ua.name, 0x55, sizeof(ua.name));
	KT_EXPECT_EQ(t, sys_gethostname(uaddr(ua.name), 2), 0);
	KT_EXPECT(t, ua.name[0] == 'b' && ua.name[1] == 'o' && ua.name[2] == 0x55);
	KT_EXPECT_EQ(t, sys_gethostname(uaddr(ua.name), -1), -EINVAL);
	run_in_child(t, unprivileged_sethostname);

	/* uname copies the whole record, the new names with it. */
	memset(&ua.uts, 0x55, sizeof(ua.uts));
	KT_EXPECT_EQ(t, sys_newuname(uaddr(&ua.uts)), 0);
	KT_EXPECT_STREQ(t, ua.uts.sysname, "Vexor");
	KT_EXPECT_STREQ(t, ua.uts.nodename, "box");
	KT_EXPECT_STREQ(t, ua.uts.domainname, "box");
	KT_EXPECT_STREQ(t, ua.uts.release, init_uts_ns.name.release);
	KT_EXPECT_EQ(t, sys_newuname(USER_ADDR_LIMIT - 8), -EFAULT);
	init_uts_ns.name = saved;
}

/* ---- Limits ---- */

namespace {

constexpr unsigned int rlimit_msgqueue = RLIMIT_MSGQUEUE;

void nofile_child(struct ktest *t, void *)
{
	/* A known hard limit to start from, below nr_open. */
	const u32 hard = 1024;
	ua.r32 = { 64, hard };
	KT_ASSERT(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)) == 0);
	/* Soft above hard, whatever the privilege. */
	ua.r32 = { hard, hard - 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), -EINVAL);
	/* A hard limit above nr_open, even for root. */
	ua.r32 = { 16, (u32)sysctl_nr_open + 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), -EPERM);

	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	/* Raising the hard limit needs CAP_SYS_RESOURCE; lowering it does not, nor raising it back to where it was. */
	ua.r32 = { hard + 1, hard + 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), -EPERM);
	ua.r32 = { 16, hard - 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), 0);
	ua.r32 = { 16, hard };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), -EPERM);
	KT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_NOFILE, uaddr(&ua.r32)), 0);
	KT_EXPECT(t, ua.r32.rlim_cur == 16 && ua.r32.rlim_max == hard - 1);
	KT_EXPECT_EQ(t, sys_getrlimit(RLIM_NLIMITS, uaddr(&ua.r32)), -EINVAL);
	/* A CPU soft limit of 0 would read as "never set": it becomes 1. */
	ua.r32 = { 0, (u32)RLIM_INFINITY };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, uaddr(&ua.r32)), 0);
	KT_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CPU].rlim_cur, 1ul);
	ua.r32 = { (u32)RLIM_INFINITY, (u32)RLIM_INFINITY };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, uaddr(&ua.r32)), 0);
}

void prlimit_stranger_child(struct ktest *t, void *arg)
{
	auto *target = static_cast<parked *>(arg);
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	KT_EXPECT_EQ(t, sys_prlimit64((int)target->pid, rlimit_msgqueue, 0, uaddr(&ua.r64[1])), -EPERM);
	/* The same ids as the target's own would do. */
	KT_EXPECT_EQ(t, sys_prlimit64(0, rlimit_msgqueue, 0, uaddr(&ua.r64[1])), 0);
}

} // namespace

KTEST(sys_ident, setrlimit_refuses_soft_above_hard_and_raising_hard_without_the_capability, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, nofile_child);
}

/* Regression: 64-bit values from 0x80000000 to 0xFFFFFFFE were stored as limits above "unlimited". */
KTEST(sys_ident, prlimit64_stores_every_value_from_the_32_bit_unlimited_up_as_unlimited, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	parked p;
	KT_ASSERT(t, p.start());
	struct task_struct *task = p.task();
	KT_ASSERT(t, task != nullptr);

	static const struct {
		u64 in;
		unsigned long stored;
		u64 reads;
	} rows[] = {
		{ 4096, 4096, 4096 },
		{ 0x7FFFFFFEull, 0x7FFFFFFE, 0x7FFFFFFEull },
		{ 0x7FFFFFFFull, RLIM_INFINITY, RLIM64_INFINITY },
		{ 0x80000000ull, RLIM_INFINITY, RLIM64_INFINITY },
		{ 0xFFFFFFFEull, RLIM_INFINITY, RLIM64_INFINITY },
		{ 0x100000000ull, RLIM_INFINITY, RLIM64_INFINITY },
		{ RLIM64_INFINITY, RLIM_INFINITY, RLIM64_INFINITY },
	};
	for (const auto &r : rows) {
		ua.r64[0] = { r.in, r.in };
		KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, rlimit_msgqueue, uaddr(&ua.r64[0]), 0), 0);
		KT_EXPECT_EQ(t, task->signal->rlim[rlimit_msgqueue].rlim_cur, r.stored);
		KT_EXPECT_EQ(t, task->signal->rlim[rlimit_msgqueue].rlim_max, r.stored);
		KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, rlimit_msgqueue, 0, uaddr(&ua.r64[1])), 0);
		KT_EXPECT_EQ(t, ua.r64[1].rlim_cur, r.reads);
		KT_EXPECT_EQ(t, ua.r64[1].rlim_max, r.reads);
	}
	/* The old value comes back with the new one set in one call. */
	ua.r64[0] = { 100, 200 };
	KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, rlimit_msgqueue, uaddr(&ua.r64[0]), uaddr(&ua.r64[1])), 0);
	KT_EXPECT_EQ(t, ua.r64[1].rlim_cur, RLIM64_INFINITY);
	KT_EXPECT_EQ(t, task->signal->rlim[rlimit_msgqueue].rlim_max, 200ul);
	ua.r64[0] = { 300, 200 };
	KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, rlimit_msgqueue, uaddr(&ua.r64[0]), 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, RLIM_NLIMITS, 0, uaddr(&ua.r64[1])), -EINVAL);
	KT_EXPECT_EQ(t, sys_prlimit64(0x7ffff, rlimit_msgqueue, 0, uaddr(&ua.r64[1])), -ESRCH);
	KT_EXPECT_EQ(t, sys_prlimit64((int)p.pid, rlimit_msgqueue, USER_ADDR_LIMIT - 4, 0), -EFAULT);
	run_in_child(t, prlimit_stranger_child, &p);
}

/* ---- prctl ---- */

namespace {

void prctl_child(struct ktest *t, void *)
{
	/* PR_SET_NAME keeps 15 bytes of a longer name. */
	memcpy(ua.name, "abcdefghijklmnopqrst", 21);
	KT_EXPECT_EQ(t, sys_prctl(PR_SET_NAME, uaddr(ua.name), 0, 0, 0), 0);
	KT_EXPECT_STREQ(t, current->comm, "abcdefghijklmno");
	memset(ua.name, 0x55, sizeof(ua.name));
	KT_EXPECT_EQ(t, sys_prctl(PR_GET_NAME, uaddr(ua.name), 0, 0, 0), 0);
	KT_EXPECT(t, !memcmp(ua.name, "abcdefghijklmno", 16) && ua.name[16] == 0x55);
	KT_EXPECT_EQ(t, sys_prctl(PR_SET_NAME, USER_ADDR_LIMIT - 2, 0, 0, 0), -EFAULT);

	static const struct {
		const char *what;
		int option;
		unsigned long a2, a3, a4, a5;
		long want;
	} rows[] = {
		{ "pdeath signal 10", PR_SET_PDEATHSIG, 10, 0, 0, 0, 0 },
		{ "pdeath signal 129", PR_SET_PDEATHSIG, 129, 0, 0, 0, -EINVAL },
		{ "no address space, no dump mode", PR_GET_DUMPABLE, 0, 0, 0, 0, 0 },
		{ "dump mode 2", PR_SET_DUMPABLE, 2, 0, 0, 0, -EINVAL },
		{ "timing", PR_GET_TIMING, 0, 0, 0, 0, PR_TIMING_STATISTICAL },
		{ "timestamp timing", PR_SET_TIMING, 1, 0, 0, 0, -EINVAL },
		{ "no new privileges with 0", PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, -EINVAL },
		{ "no new privileges, extra argument", PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, -EINVAL },
		{ "not yet", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 0 },
		{ "no new privileges", PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0 },
		{ "for good", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 1 },
		{ "asking with arguments", PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, -EINVAL },
		{ "machine-check default", PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_DEFAULT },
		{ "machine-check early", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0, 0 },
		{ "reads early", PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_EARLY },
		{ "machine-check bad mode", PR_MCE_KILL, PR_MCE_KILL_SET, 3, 0, 0, -EINVAL },
		{ "machine-check clear", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0, 0 },
		{ "reads default", PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_DEFAULT },
		{ "timer slack 5000", PR_SET_TIMERSLACK, 5000, 0, 0, 0, 0 },
		{ "reads 5000", PR_GET_TIMERSLACK, 0, 0, 0, 0, 5000 },
		{ "unknown option", 9999, 0, 0, 0, 0, -EINVAL },
		{ "option 0", 0, 0, 0, 0, 0, -EINVAL },
	};
	for (const auto &r : rows) {
		long got = sys_prctl(r.option, r.a2, r.a3, r.a4, r.a5);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", r.what, got, r.want);
	}
	KT_EXPECT_EQ(t, current->pdeath_signal, 10);
	KT_EXPECT_EQ(t, sys_prctl(PR_GET_PDEATHSIG, uaddr(&ua.word), 0, 0, 0), 0);
	KT_EXPECT_EQ(t, ua.word, 10);
	/* Slack 0 brings back the task's default. */
	KT_EXPECT_EQ(t, sys_prctl(PR_SET_TIMERSLACK, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(t, sys_prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), (long)current->default_timer_slack_ns);
	/* A change of effective uid clears the parent-death signal. */
	KT_ASSERT(t, set_ids({ 0, 1000, 0 }, 0, true));
	KT_EXPECT_EQ(t, current->pdeath_signal, 0);
}

} // namespace

KTEST(sys_ident, prctl_table, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, prctl_child);
}

/* ---- times, getrusage, sysinfo ---- */

namespace {

void busy_child(struct ktest *t, void *)
{
	/*
	 * 200 ms on the CPU, in the kernel: system time.  Counted by the
	 * child's own run time, not by jiffies: on a loaded host the tick may
	 * stand still while the clock runs, or other tasks take the CPU.
	 */
	const u64 start = task_sched_runtime(current);
	while (task_sched_runtime(current) - start < 200 * NSEC_PER_MSEC)
		cpu_relax();

	const u64 before = jiffies_64_to_clock_t(get_jiffies_64());
	const long ticks = sys_times(uaddr(&ua.tms));
	const u64 after = jiffies_64_to_clock_t(get_jiffies_64());
	const u64 ran = task_sched_runtime(current);
	KT_EXPECT(t, (u32)ticks >= (u32)before && (u32)ticks <= (u32)after);
	const s32 used = ua.tms.tms_utime + ua.tms.tms_stime;
	/* 100 clock ticks a second: about 20, and never more than the child has run. */
	const s32 ran_ticks = (s32)div_u64(ran, NSEC_PER_SEC / 100);
	KT_EXPECT(t, used >= 10 && used <= ran_ticks + 1);
	KT_EXPECT_EQ(t, ua.tms.tms_cutime, 0);
	KT_EXPECT(t, (u32)sys_times(0) >= (u32)before);
	KT_EXPECT_EQ(t, sys_times(USER_ADDR_LIMIT - 4), -EFAULT);

	KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, uaddr(&ua.ru)), 0);
	const s64 us = (s64)(ua.ru.ru_utime.tv_sec + ua.ru.ru_stime.tv_sec) * 1000000 + ua.ru.ru_utime.tv_usec +
		       ua.ru.ru_stime.tv_usec;
	KT_EXPECT(t, us >= 100000 && us <= (s64)div_u64(task_sched_runtime(current), NSEC_PER_USEC) + 10000);
	KT_EXPECT(t, ua.ru.ru_utime.tv_usec < 1000000 && ua.ru.ru_stime.tv_usec < 1000000);
	KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_THREAD, uaddr(&ua.ru)), 0);
	KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, uaddr(&ua.ru)), 0);
	KT_EXPECT_EQ(t, ua.ru.ru_utime.tv_sec + ua.ru.ru_stime.tv_sec + ua.ru.ru_utime.tv_usec + ua.ru.ru_stime.tv_usec, 0);
	KT_EXPECT_EQ(t, sys_getrusage(2, uaddr(&ua.ru)), -EINVAL);
	KT_EXPECT_EQ(t, sys_getrusage(RUSAGE_SELF, USER_ADDR_LIMIT - 4), -EFAULT);
}

} // namespace

KTEST(sys_ident, times_and_getrusage_count_the_time_a_child_spent, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, busy_child);
}

KTEST(sys_ident, sysinfo_reports_uptime_memory_in_bytes_and_threads, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	const unsigned long saved_limit = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	memset(&ua.si, 0x55, sizeof(ua.si));
	u32 ns;
	const u64 secs_before = div_u64_rem((u64)ktime_get_boottime(), NSEC_PER_SEC, &ns);
	KT_EXPECT_EQ(t, sys_sysinfo(uaddr(&ua.si)), 0);
	const u64 secs_after = div_u64_rem((u64)ktime_get_boottime(), NSEC_PER_SEC, &ns);
	/* Rounded up: never below the whole seconds, at most one past them. */
	KT_EXPECT(t, (u64)ua.si.uptime >= secs_before && (u64)ua.si.uptime <= secs_after + 1);
	/* Under 4 GiB of memory the figures are bytes. */
	KT_EXPECT_EQ(t, ua.si.mem_unit, 1u);
	KT_EXPECT_EQ(t, ua.si.totalram, (u32)(totalram_pages * PAGE_SIZE));
	if (!(ua.si.freeram > 0 && ua.si.freeram <= ua.si.totalram))
		ktest_fail(t, __FILE__, __LINE__, "free %u of %u bytes (%lu free pages, %lu total)", ua.si.freeram,
			   ua.si.totalram, global_page_state(NR_FREE_PAGES), totalram_pages);
	KT_EXPECT(t, ua.si.freeram % PAGE_SIZE == 0);
	/* Workers may come and go meanwhile. */
	KT_EXPECT(t, ua.si.procs + 4 >= nr_threads && ua.si.procs <= nr_threads + 4);
	KT_EXPECT_EQ(t, ua.si.totalswap, 0u);
	KT_EXPECT_EQ(t, ua.si.pad, 0);
	KT_EXPECT_EQ(t, sys_sysinfo(USER_ADDR_LIMIT - 8), -EFAULT);
	current_thread_info()->addr_limit = saved_limit;
}

namespace {

void uname_forms_child(struct ktest *t, void *)
{
	/* The oldest form: five fields of 8 characters and a NUL. */
	memset(&ua.uts, 0x55, sizeof(ua.uts));
	KT_EXPECT_EQ(t, sys_olduname(uaddr(&ua.uts)), 0);
	const char *old = reinterpret_cast<const char *>(&ua.uts);
	KT_EXPECT_STREQ(t, old, "Vexor");
	KT_EXPECT(t, old[8] == 0 && old[45] == 0x55);
	KT_EXPECT_STREQ(t, old + 18, "4.2.1");
	/* The older form: the first five 65-byte fields, no domain name. */
	memset(&ua.uts, 0x55, sizeof(ua.uts));
	KT_EXPECT_EQ(t, sys_uname(uaddr(&ua.uts)), 0);
	KT_EXPECT_STREQ(t, ua.uts.machine, "mips");
	KT_EXPECT_EQ(t, ua.uts.domainname[0], 0x55);
	/* Under the 2.6-release personality every form reports 2.6.62. */
	current->personality |= 0x0020000;
	KT_EXPECT_EQ(t, sys_newuname(uaddr(&ua.uts)), 0);
	KT_EXPECT_STREQ(t, ua.uts.release, "2.6.62");
	KT_EXPECT_EQ(t, sys_olduname(uaddr(&ua.uts)), 0);
	KT_EXPECT_STREQ(t, old + 18, "2.6.62");
	KT_EXPECT_STREQ(t, init_uts_ns.name.release, "4.2.1");
}

} // namespace

KTEST(sys_ident, uname_forms_and_the_2_6_release_personality, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, uname_forms_child);
}
