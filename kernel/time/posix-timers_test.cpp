/*
 * Tests of the POSIX timers and clocks through their system calls: the
 * clock table's refusals, timer ids and signals, overruns while a signal
 * waits or is ignored, the SIGEV_NONE reading, and deletion racing the
 * expiry on the other CPU.  Process 1 owns the timers (its signals are
 * blocked and taken by hand, ktest_timer_signals.h).
 */
#include <vexor/ktest.h>
#include "ktest_timer_signals.h"

#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/kthread.h>
#include <vexor/pid.h>
#include <vexor/timekeeping.h>
#include <uapi/timex.h>

using namespace ktest_timers;

namespace {

long create(clockid_t clock, struct sigevent *ev, timer_t *id)
{
	return sys_timer_create(clock, ev ? uaddr(ev) : 0, uaddr(id));
}

long arm(timer_t id, long value_ms, long interval_ms, int flags = 0)
{
	struct itimerspec its = { ms_ts(interval_ms), ms_ts(value_ms) };
	return sys_timer_settime(id, flags, uaddr(&its), 0);
}

struct itimerspec get(timer_t id)
{
	struct itimerspec its;
	memset(&its, 0xff, sizeof(its));
	if (sys_timer_gettime(id, uaddr(&its)) != 0)
		memset(&its, 0xee, sizeof(its));
	return its;
}

struct sigevent event(int notify, int signo, int value, int tid = 0)
{
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_value = value;
	ev._sigev_un._tid = tid;
	return ev;
}

} // namespace

KTEST(posix_timers, clock_table_refuses_what_a_clock_lacks, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	struct timespec ts;
	struct timex tx;
	timer_t id;
	const clockid_t own_thread_sched = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
	const clockid_t process_sched = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);

	static const struct {
		const char *what;
		clockid_t clock;
		int op;	/* 0 getres, 1 settime, 2 gettime, 3 nanosleep, 4 timer_create, 5 adjtime */
		long want;
		s32 res_ns;	/* for getres */
	} cases[] = {
		{ "realtime res", CLOCK_REALTIME, 0, 0, 1000000 },
		{ "monotonic res", CLOCK_MONOTONIC, 0, 0, 1000000 },
		{ "boottime res", CLOCK_BOOTTIME, 0, 0, 1000000 },
		{ "process cputime res", CLOCK_PROCESS_CPUTIME_ID, 0, 0, 1 },
		{ "thread prof res", MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 0, 0, 1000000 },
		{ "clock 16", 16, 0, -EINVAL, 0 },
		{ "clock 10", 10, 2, -EINVAL, 0 },
		{ "dynamic clock of fd 3", FD_TO_CLOCKID(3), 2, -EINVAL, 0 },
		{ "cpu clock kind 3", MAKE_PROCESS_CPUCLOCK(0, 3), 2, -EINVAL, 0 },
		{ "set monotonic", CLOCK_MONOTONIC, 1, -EINVAL, 0 },
		{ "set process cpu clock", process_sched, 1, -EPERM, 0 },
		{ "set monotonic raw", CLOCK_MONOTONIC_RAW, 1, -EINVAL, 0 },
		{ "sleep on monotonic raw", CLOCK_MONOTONIC_RAW, 3, -EOPNOTSUPP, 0 },
		{ "sleep on thread cputime", CLOCK_THREAD_CPUTIME_ID, 3, -EOPNOTSUPP, 0 },
		{ "sleep on own thread clock", own_thread_sched, 3, -EINVAL, 0 },
		{ "timer on clock 16", 16, 4, -EINVAL, 0 },
		{ "timer on coarse clock", CLOCK_REALTIME_COARSE, 4, -EOPNOTSUPP, 0 },
		{ "adjtime monotonic", CLOCK_MONOTONIC, 5, -EOPNOTSUPP, 0 },
		{ "read realtime alarm", CLOCK_REALTIME_ALARM, 2, -EINVAL, 0 },
		{ "res of boottime alarm", CLOCK_BOOTTIME_ALARM, 0, -EINVAL, 0 },
		{ "timer on boottime alarm", CLOCK_BOOTTIME_ALARM, 4, -ENOTSUPP, 0 },
		{ "sleep on realtime alarm", CLOCK_REALTIME_ALARM, 3, -ENOTSUPP, 0 },
		{ "adjtime realtime", CLOCK_REALTIME, 5, 5, 0 },	/* unsynchronised */
	};
	for (const auto &c : cases) {
		long got = 0;
		ts = { 7, 7 };
		switch (c.op) {
		case 0:
			got = sys_clock_getres(c.clock, uaddr(&ts));
			break;
		case 1:
			ts = { 100, 0 };
			got = sys_clock_settime(c.clock, uaddr(&ts));
			break;
		case 2:
			got = sys_clock_gettime(c.clock, uaddr(&ts));
			break;
		case 3:
			ts = { 0, 1000 };
			got = sys_clock_nanosleep(c.clock, 0, uaddr(&ts), 0);
			break;
		case 4:
			got = create(c.clock, nullptr, &id);
			break;
		case 5:
			memset(&tx, 0, sizeof(tx));
			got = sys_clock_adjtime(c.clock, uaddr(&tx));
			break;
		}
		if (got != c.want || (c.op == 0 && !got && (ts.tv_sec != 0 || ts.tv_nsec != c.res_ns)))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld (res %d.%09d), want %ld", c.what, got, ts.tv_sec,
				   ts.tv_nsec, c.want);
	}
	/* getres without a buffer only checks the clock. */
	KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, 0), 0l);

	/* The coarse and fine clocks agree to a tick or two; the raw clock runs beside monotonic. */
	struct timespec fine, coarse;
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC_COARSE, uaddr(&coarse)), 0l);
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_MONOTONIC, uaddr(&fine)), 0l);
	KT_EXPECT(t, ts_ns(fine) >= ts_ns(coarse) && ts_ns(fine) - ts_ns(coarse) < 50 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_REALTIME_COARSE, uaddr(&coarse)), 0l);
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_REALTIME, uaddr(&fine)), 0l);
	KT_EXPECT(t, ts_ns(fine) >= ts_ns(coarse) && ts_ns(fine) - ts_ns(coarse) < 50 * NSEC_PER_MSEC);
}

KTEST(posix_timers, timer_signal_names_its_timer_and_counts_overruns_while_blocked, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	timer_t id = -1, id2 = -1;
	siginfo_t info;

	/* No event: SIGALRM to the process, with the id as value. */
	KT_ASSERT(t, create(CLOCK_MONOTONIC, nullptr, &id) == 0);
	KT_EXPECT(t, id >= 0);
	const ktime_t armed = ktime_get();
	KT_EXPECT_EQ(t, arm(id, 2, 2), 0l);
	struct itimerspec its = get(id);
	KT_EXPECT(t, its.it_interval.tv_sec == 0 && its.it_interval.tv_nsec == 2000000);
	KT_EXPECT(t, ts_ns(its.it_value) > 0 && ts_ns(its.it_value) <= 2000000);

	/* Blocked, the signal waits once; the periods it missed are its overruns. */
	msleep(40);
	KT_EXPECT(t, own_signals::pending(SIGALRM));
	memset(&info, 0, sizeof(info));
	KT_ASSERT(t, own_signals::take(&info) == SIGALRM);
	KT_EXPECT_EQ(t, info.si_code, SI_TIMER);
	KT_EXPECT_EQ(t, info.si_tid, id);
	KT_EXPECT_EQ(t, info.si_value.sival_int, id);
	const s64 periods = __ktime_divns(ktime_get() - armed, 2 * NSEC_PER_MSEC);
	if (info.si_overrun < 10 || info.si_overrun > periods)
		ktest_fail(t, __FILE__, __LINE__, "%d overruns in %lld periods", info.si_overrun, periods);
	KT_EXPECT_EQ(t, sys_timer_getoverrun(id), (long)info.si_overrun);

	/* Taking it re-armed the timer: it fires again. */
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGALRM); }));
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGALRM);

	/* A zero value disarms, and reads as zero with no interval. */
	KT_EXPECT_EQ(t, arm(id, 0, 0), 0l);
	its = get(id);
	KT_EXPECT(t, !ts_ns(its.it_value) && !ts_ns(its.it_interval));
	KT_EXPECT_EQ(t, sys_timer_getoverrun(id), 0l);

	/* A signal still queued from before the re-arm is stale: it re-arms nothing. */
	KT_EXPECT_EQ(t, arm(id, 1, 1), 0l);
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGALRM); }));
	KT_EXPECT_EQ(t, arm(id, 0, 0), 0l);
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGALRM);
	msleep(5);
	KT_EXPECT(t, !own_signals::pending(SIGALRM));

	/* The settime checks, and the old setting. */
	struct itimerspec bad = { { 0, 0 }, { 0, 1000000000 } };
	KT_EXPECT_EQ(t, sys_timer_settime(id, 0, uaddr(&bad), 0), (long)-EINVAL);
	bad = { { -1, 0 }, { 1, 0 } };
	KT_EXPECT_EQ(t, sys_timer_settime(id, 0, uaddr(&bad), 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_timer_settime(id, 0, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, arm(id, 5000, 100), 0l);
	struct itimerspec nv = {}, old;
	KT_EXPECT_EQ(t, sys_timer_settime(id, 0, uaddr(&nv), uaddr(&old)), 0l);
	KT_EXPECT_EQ(t, ts_ns(old.it_interval), 100 * NSEC_PER_MSEC);
	if (!(ts_ns(old.it_value) > 4900ll * NSEC_PER_MSEC && ts_ns(old.it_value) <= 5000ll * NSEC_PER_MSEC))
		ktest_fail(t, __FILE__, __LINE__, "old value %d s %d ns", old.it_value.tv_sec, old.it_value.tv_nsec);

	/* Ids go on counting; a deleted id is gone. */
	KT_ASSERT(t, create(CLOCK_MONOTONIC, nullptr, &id2) == 0);
	KT_EXPECT_EQ(t, id2, id + 1);
	KT_EXPECT_EQ(t, sys_timer_delete(id), 0l);
	KT_EXPECT_EQ(t, sys_timer_delete(id), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_timer_getoverrun(id), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_timer_gettime(id, uaddr(&its)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_timer_delete(-1), (long)-EINVAL);
	timer_t id3 = -1;
	KT_ASSERT(t, create(CLOCK_MONOTONIC, nullptr, &id3) == 0);
	KT_EXPECT_EQ(t, id3, id2 + 1);
	KT_EXPECT_EQ(t, sys_timer_delete(id2), 0l);
	KT_EXPECT_EQ(t, sys_timer_delete(id3), 0l);
}

KTEST(posix_timers, ignored_periodic_timer_keeps_running_and_counts_overruns, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	timer_t id = -1;
	struct sigevent ev = event(SIGEV_SIGNAL, SIGUSR2, 0x5151);
	/* A blocked signal is never ignored at sending: unblock it. */
	sigset_t usr2;
	sigemptyset(&usr2);
	sigaddset(&usr2, SIGUSR2);
	KT_ASSERT(t, sigprocmask(SIG_UNBLOCK, &usr2, nullptr) == 0);
	own_signals::set_handler(SIGUSR2, SIG_IGN);
	KT_ASSERT(t, create(CLOCK_MONOTONIC, &ev, &id) == 0);
	KT_EXPECT_EQ(t, arm(id, 1, 1), 0l);
	msleep(30);
	KT_EXPECT(t, !own_signals::pending(SIGUSR2));
	/* Still armed, a period ahead. */
	struct itimerspec its = get(id);
	KT_EXPECT(t, ts_ns(its.it_value) > 0 && ts_ns(its.it_value) <= NSEC_PER_MSEC);

	/* Caught again, the first signal carries what the ignored ones missed. */
	KT_ASSERT(t, sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0);
	own_signals::set_handler(SIGUSR2, user_handler);
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGUSR2); }));
	siginfo_t info;
	KT_ASSERT(t, own_signals::take(&info) == SIGUSR2);
	KT_EXPECT_EQ(t, info.si_value.sival_int, 0x5151);
	KT_EXPECT(t, info.si_overrun >= 20);
	KT_EXPECT_EQ(t, sys_timer_delete(id), 0l);
}

KTEST(posix_timers, sigev_none_counts_down_and_thread_id_names_the_thread, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	timer_t id = -1;

	/* SIGEV_NONE: no signal and no signal number needed; it reads as it runs down. */
	struct sigevent ev = event(SIGEV_NONE, 0, 0);
	KT_ASSERT(t, create(CLOCK_MONOTONIC, &ev, &id) == 0);
	KT_EXPECT_EQ(t, arm(id, 30, 0), 0l);
	struct itimerspec its = get(id);
	KT_EXPECT(t, ts_ns(its.it_value) > 0 && ts_ns(its.it_value) <= 30 * NSEC_PER_MSEC);
	msleep(40);
	its = get(id);
	KT_EXPECT(t, !ts_ns(its.it_value) && !ts_ns(its.it_interval));	/* expired one-shot: disarmed */
	KT_EXPECT_EQ(t, arm(id, 10, 10), 0l);
	msleep(35);
	its = get(id);
	KT_EXPECT(t, ts_ns(its.it_value) > 0 && ts_ns(its.it_value) <= 10 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, ts_ns(its.it_interval), 10 * NSEC_PER_MSEC);
	KT_EXPECT(t, !own_signals::pending(SIGALRM) && !own_signals::pending(SIGUSR1));
	KT_EXPECT_EQ(t, sys_timer_delete(id), 0l);

	/* SIGEV_THREAD_ID: to the thread's own queue, not the process's. */
	ev = event(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 9, current->pid);
	KT_ASSERT(t, create(CLOCK_MONOTONIC, &ev, &id) == 0);
	KT_EXPECT_EQ(t, arm(id, 1, 0), 0l);
	KT_EXPECT(t, eventually([] { return sigismember(&current->pending.signal, SIGUSR1); }));
	KT_EXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGUSR1));
	KT_EXPECT_EQ(t, sys_timer_delete(id), 0l);

	/* Requests that name no valid target or signal. */
	long kthreadd_pid = 2;
	static const struct {
		int notify, signo;
		long tid;
	} bad[] = {
		{ SIGEV_SIGNAL, 0, 0 },
		{ SIGEV_SIGNAL, 129, 0 },
		{ SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, -1 },		/* another process's thread */
		{ SIGEV_NONE | SIGEV_THREAD_ID, SIGUSR1, 0 },		/* thread id with a non-signal notify */
		{ SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1, 99999 },	/* no such thread */
	};
	for (const auto &b : bad) {
		const long tid = b.tid == -1 ? kthreadd_pid : b.tid == 0 ? current->pid : b.tid;
		ev = event(b.notify, b.signo, 0, static_cast<int>(tid));
		long got = create(CLOCK_MONOTONIC, &ev, &id);
		if (got != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "notify %d signo %d tid %ld: %ld", b.notify, b.signo, tid, got);
	}
	KT_EXPECT(t, list_empty(&current->signal->posix_timers));
}

namespace {

/*
 * A process whose two threads race: one on CPU 0 arms periodic timers whose
 * (ignored) signal keeps their expiry running every tick on CPU 0, the
 * other deletes each of them from CPU 1 at a different moment.
 */
struct race_ctl {
	struct completion armer_done;
	atomic_t id;		/* the id to delete, -1 when none */
	atomic_t deleted;
	int failures;
	int nr;
};

constexpr int race_rounds = 150;

int race_armer(void *arg)
{
	auto *ctl = static_cast<race_ctl *>(arg);
	(void)set_cpus_allowed_ptr(current, cpumask_of(0));
	{
		ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
		for (int i = 0; i < race_rounds; i++) {
			timer_t id = -1;
			struct sigevent ev = event(SIGEV_SIGNAL, SIGUSR1, i);
			if (create(CLOCK_MONOTONIC, &ev, &id) || arm(id, 1, 1)) {
				ctl->failures++;
				break;
			}
			atomic_set(&ctl->id, id);
			while (atomic_read(&ctl->id) != -1)
				cond_resched();
		}
	}
	atomic_set(&ctl->id, -2);
	complete(&ctl->armer_done);
	do_exit(0);
}

int race_leader(void *arg)
{
	auto *ctl = static_cast<race_ctl *>(arg);
	(void)set_cpus_allowed_ptr(current, cpumask_of(1));
	struct k_sigaction ign = {};
	ign.sa_handler = SIG_IGN;
	(void)do_sigaction(SIGUSR1, &ign, nullptr);
	if (kernel_thread(race_armer, ctl, CLONE_THREAD | CLONE_SIGHAND) < 0) {
		ctl->failures++;
		do_exit(0);
	}
	for (int n = 0;; n++) {
		int id;
		while ((id = atomic_read(&ctl->id)) == -1)
			cond_resched();
		if (id == -2)
			break;
		udelay((unsigned int)(n * 37) % 3000);
		if (sys_timer_delete(id) != 0)
			ctl->failures++;
		else
			atomic_inc(&ctl->deleted);
		atomic_set(&ctl->id, -1);
	}
	wait_for_completion(&ctl->armer_done);
	if (!list_empty(&current->signal->posix_timers))
		ctl->failures++;
	do_exit(0);
}

} // namespace

KTEST(posix_timers, timer_delete_racing_the_expiry_on_the_other_cpu, KTEST_STAGE_LATE)
{
	/* No window of our own: the armer makes its one on this CPU (there is one address for them). */
	static race_ctl ctl;
	memset(&ctl, 0, sizeof(ctl));
	init_completion(&ctl.armer_done);
	atomic_set(&ctl.id, -1);
	long pid = kernel_thread(race_leader, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
	KT_EXPECT_EQ(t, ctl.failures, 0);
	KT_EXPECT_EQ(t, atomic_read(&ctl.deleted), race_rounds);
	/* The records go after a grace period: none may be touched after that. */
	synchronize_sched();
}
