/*
 * Tests of the CPU-time clocks and timers against a process that spins on
 * the other CPU: process 1 reads its clocks, puts timers on them and sleeps
 * on them; the spinner itself runs an ITIMER_PROF.  A kernel thread's
 * time is all system time, so PROF and SCHED are the clocks that move.
 */
#include <vexor/ktest.h>
#include "ktest_timer_signals.h"

#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/cputime.h>
#include <vexor/delay.h>
#include <vexor/timekeeping.h>

using namespace ktest_timers;

namespace {

struct spinner_ctl {
	volatile bool stop;
	volatile bool started;
	s64 prof_left_ns;	/* getitimer right after setting 20 ms */
	u64 prof_ticks_to_signal;	/* its PROF ticks from setting it to SIGPROF */
	bool got_sigprof;
};

int spinner_fn(void *arg)
{
	auto *ctl = static_cast<spinner_ctl *>(arg);
	(void)set_cpus_allowed_ptr(current, cpumask_of(1));
	struct k_sigaction ka = {};
	ka.sa_handler = user_handler;
	(void)do_sigaction(SIGPROF, &ka, nullptr);
	sigset_t all;
	sigfillset(&all);
	set_current_blocked(&all);

	struct itimerval it = { { 0, 0 }, { 0, 20000 } }, now;
	struct task_cputime c;
	thread_group_cputime(current, &c);
	const u64 start = static_cast<u64>(c.utime) + c.stime;
	(void)do_setitimer(ITIMER_PROF, &it, nullptr);
	(void)do_getitimer(ITIMER_PROF, &now);
	ctl->prof_left_ns = tv_ns(now.it_value);
	ctl->started = true;
	while (!ctl->stop) {
		if (!ctl->got_sigprof && sigismember(&current->signal->shared_pending.signal, SIGPROF)) {
			thread_group_cputime(current, &c);
			ctl->prof_ticks_to_signal = static_cast<u64>(c.utime) + c.stime - start;
			ctl->got_sigprof = true;
		}
		cpu_relax();
	}
	do_exit(0);
}

long create(clockid_t clock, int signo, timer_t *id)
{
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_signo = signo;
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_value = signo;
	return sys_timer_create(clock, uaddr(&ev), uaddr(id));
}

long arm_ns(timer_t id, s64 value, s64 interval, int flags = 0)
{
	struct itimerspec its = { ns_to_timespec(interval), ns_to_timespec(value) };
	return sys_timer_settime(id, flags, uaddr(&its), 0);
}

s64 clock_ns(clockid_t clock)
{
	struct timespec ts;
	if (sys_clock_gettime(clock, uaddr(&ts)))
		return -1;
	return ts_ns(ts);
}

} // namespace

KTEST(posix_cpu_timers, timers_and_sleeps_on_a_spinning_process, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	static spinner_ctl ctl;
	memset(&ctl, 0, sizeof(ctl));
	const long pid = kernel_thread(spinner_fn, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, eventually([] { return ctl.started; }));
	const clockid_t sched = MAKE_PROCESS_CPUCLOCK((int)pid, CPUCLOCK_SCHED);
	const clockid_t prof = MAKE_PROCESS_CPUCLOCK((int)pid, CPUCLOCK_PROF);

	/* Its thread clock is not ours to read; its process clock is, and runs. */
	struct timespec ts;
	KT_EXPECT_EQ(t, sys_clock_gettime(MAKE_THREAD_CPUCLOCK((int)pid, CPUCLOCK_SCHED), uaddr(&ts)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_clock_getres(sched, uaddr(&ts)), 0l);
	KT_EXPECT_EQ(t, ts.tv_nsec, 1);
	const s64 c0 = clock_ns(sched);
	msleep(10);
	KT_EXPECT(t, c0 >= 0 && clock_ns(sched) > c0);

	/* A one-shot timer on its runtime fires once it has run 30 ms more. */
	timer_t once = -1, periodic = -1, passed = -1;
	KT_ASSERT(t, create(sched, SIGUSR1, &once) == 0);
	const s64 armed_at = clock_ns(sched);
	KT_EXPECT_EQ(t, arm_ns(once, 30 * NSEC_PER_MSEC, 0), 0l);
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGUSR1); }));
	KT_EXPECT(t, clock_ns(sched) - armed_at >= 30 * NSEC_PER_MSEC);
	struct itimerspec its;
	KT_EXPECT_EQ(t, sys_timer_gettime(once, uaddr(&its)), 0l);
	KT_EXPECT(t, !ts_ns(its.it_value) && !ts_ns(its.it_interval));

	/* An absolute time already passed fires at once. */
	KT_ASSERT(t, create(sched, SIGALRM, &passed) == 0);
	KT_EXPECT_EQ(t, arm_ns(passed, 1, 0, TIMER_ABSTIME), 0l);
	KT_EXPECT(t, own_signals::pending(SIGALRM));

	/* A 1 ms PROF period whose signal waits: the periods it missed come as overruns. */
	KT_ASSERT(t, create(prof, SIGUSR2, &periodic) == 0);
	KT_EXPECT_EQ(t, arm_ns(periodic, NSEC_PER_MSEC, NSEC_PER_MSEC), 0l);
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGUSR2); }));
	/* 20 more periods of its time, however the host shares the CPU out. */
	static s64 p0;
	p0 = clock_ns(prof);
	KT_EXPECT(t, eventually([prof] { return clock_ns(prof) - p0 >= 20 * NSEC_PER_MSEC; }));
	siginfo_t info;
	int sig;
	while ((sig = own_signals::take(&info)) && sig != SIGUSR2)
		;
	KT_EXPECT_EQ(t, sig, SIGUSR2);
	KT_EXPECT_EQ(t, info.si_value.sival_int, SIGUSR2);
	KT_EXPECT(t, info.si_overrun >= 10);
	KT_EXPECT_EQ(t, sys_timer_getoverrun(periodic), (long)info.si_overrun);

	/* Sleeping on its clock: back once it has run the time asked. */
	ts = ms_ts(20);
	const s64 slept_at = clock_ns(sched);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(sched, 0, uaddr(&ts), 0), 0l);
	KT_EXPECT(t, clock_ns(sched) - slept_at >= 20 * NSEC_PER_MSEC);
	ts = ns_to_timespec(clock_ns(sched) + 10 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(sched, TIMER_ABSTIME, uaddr(&ts), 0), 0l);
	KT_EXPECT(t, clock_ns(sched) >= ts_ns(ts));

	/* Its own ITIMER_PROF: 20 ms rounded to ticks, plus one, of its time. */
	KT_EXPECT(t, eventually([] { return ctl.got_sigprof; }));
	if (!(ctl.prof_left_ns >= 15 * NSEC_PER_MSEC && ctl.prof_left_ns <= 21 * NSEC_PER_MSEC))
		ktest_fail(t, __FILE__, __LINE__, "ITIMER_PROF read %lld ns left after setting 20 ms", ctl.prof_left_ns);
	KT_EXPECT(t, ctl.prof_ticks_to_signal >= 21 && ctl.prof_ticks_to_signal < 40);

	/* Gone and reaped, its timers read as disarmed and delete cleanly. */
	ctl.stop = true;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
	KT_EXPECT_EQ(t, sys_timer_gettime(periodic, uaddr(&its)), 0l);
	KT_EXPECT(t, !ts_ns(its.it_value));
	KT_EXPECT_EQ(t, sys_clock_gettime(sched, uaddr(&ts)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_timer_delete(once), 0l);
	KT_EXPECT_EQ(t, sys_timer_delete(periodic), 0l);
	KT_EXPECT_EQ(t, sys_timer_delete(passed), 0l);
}

KTEST(posix_cpu_timers, own_clocks_read_and_refuse, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct timespec a, b;
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, uaddr(&a)), 0l);
	/* 10 ms of spinning by the clock on the wall; the runtime has tick resolution. */
	const ktime_t until = ktime_get() + 10 * NSEC_PER_MSEC;
	while (ktime_get() < until)
		cpu_relax();
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_THREAD_CPUTIME_ID, uaddr(&b)), 0l);
	KT_EXPECT(t, ts_ns(b) - ts_ns(a) >= 5 * NSEC_PER_MSEC);
	/* The process clock counts at least what its thread did. */
	KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, uaddr(&a)), 0l);
	KT_EXPECT(t, ts_ns(a) >= ts_ns(b));
	/* No such process. */
	KT_EXPECT_EQ(t, sys_clock_gettime(MAKE_PROCESS_CPUCLOCK(99999, CPUCLOCK_SCHED), uaddr(&a)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_clock_settime(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), uaddr(&a)), (long)-EPERM);
	/* The process clock's sleep has no restart of its own. */
	struct restart_block rb = {};
	rb.arg[0] = CLOCK_PROCESS_CPUTIME_ID;
	KT_EXPECT_EQ(t, clock_nanosleep_restart(&rb), (long)-EINVAL);
}

KTEST(posix_cpu_timers, own_thread_clock_timer_fires_while_the_thread_runs, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	timer_t id = -1;
	/* Made on the standard id, the timer works on the thread's own SCHED clock. */
	KT_ASSERT(t, create(CLOCK_THREAD_CPUTIME_ID, SIGUSR1, &id) == 0);
	const s64 armed_at = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	KT_EXPECT_EQ(t, arm_ns(id, 20 * NSEC_PER_MSEC, 0), 0l);
	struct itimerspec its;
	KT_EXPECT_EQ(t, sys_timer_gettime(id, uaddr(&its)), 0l);
	/*
	 * A host that stops the emulator charges the stop to the thread that
	 * was running: the timer may have run out already, and then its signal
	 * waits.
	 */
	KT_EXPECT(t, ts_ns(its.it_value) > 0 ? ts_ns(its.it_value) <= 20 * NSEC_PER_MSEC : own_signals::pending(SIGUSR1));
	/*
	 * Sleeping uses no CPU time; spinning does.  No signal waits while the
	 * thread has run less than the value (read after: the clock only grows).
	 */
	const s64 before_sleep = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	msleep(40);
	const bool pending = own_signals::pending(SIGUSR1);
	const s64 after_sleep = clock_ns(CLOCK_THREAD_CPUTIME_ID);
	KT_EXPECT(t, after_sleep - before_sleep < 10 * NSEC_PER_MSEC);
	if (after_sleep - armed_at < 20 * NSEC_PER_MSEC)
		KT_EXPECT(t, !pending);
	const ktime_t until = ktime_get() + 200 * NSEC_PER_MSEC;
	while (ktime_get() < until && !own_signals::pending(SIGUSR1))
		cpu_relax();
	KT_EXPECT(t, own_signals::pending(SIGUSR1));
	KT_EXPECT_EQ(t, sys_timer_delete(id), 0l);
}

namespace {

struct rlimit_ctl {
	int xcpu;
	volatile u64 ticks_at_xcpu[4];
	volatile bool started;
};

int rlimit_spinner(void *arg)
{
	auto *ctl = static_cast<rlimit_ctl *>(arg);
	(void)set_cpus_allowed_ptr(current, cpumask_of(1));
	struct k_sigaction ka = {};
	ka.sa_handler = user_handler;
	(void)do_sigaction(SIGXCPU, &ka, nullptr);
	struct task_cputime c;
	thread_group_cputime(current, &c);
	const u64 start = static_cast<u64>(c.utime) + c.stime;
	/* A CPU limit of 1 s (soft) and 3 s (hard) from now, as setrlimit would set it. */
	task_lock(current->group_leader);
	const unsigned long start_s = static_cast<unsigned long>(start) / HZ;
	current->signal->rlim[RLIMIT_CPU] = { 1 + start_s, 3 + start_s };
	task_unlock(current->group_leader);
	update_rlimit_cpu(current, current->signal->rlim[RLIMIT_CPU].rlim_cur);
	ctl->started = true;
	for (;;) {
		if (__fatal_signal_pending(current))
			do_exit(SIGKILL);
		if (signal_pending(current)) {
			smp_mb();
			siginfo_t info;
			sigset_t none;
			sigemptyset(&none);
			spin_lock_irq(&current->sighand->siglock);
			const int sig = dequeue_signal(current, &none, &info);
			spin_unlock_irq(&current->sighand->siglock);
			if (sig == SIGKILL)
				do_exit(SIGKILL);	/* it came between the check above and the dequeue */
			if (sig == SIGXCPU && ctl->xcpu < 4) {
				thread_group_cputime(current, &c);
				ctl->ticks_at_xcpu[ctl->xcpu] = static_cast<u64>(c.utime) + c.stime - start;
				ctl->xcpu++;
			}
		}
		cpu_relax();
	}
}

} // namespace

KTEST(posix_cpu_timers, cpu_limit_sends_sigxcpu_each_second_then_sigkill, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	static rlimit_ctl ctl;
	memset(&ctl, 0, sizeof(ctl));
	const long pid = kernel_thread(rlimit_spinner, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	int status = -1;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, uaddr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status & 0x7f, SIGKILL);
	/* At the soft limit and a second later; killed at the hard one. */
	KT_EXPECT_EQ(t, ctl.xcpu, 2);
	KT_EXPECT(t, ctl.ticks_at_xcpu[0] >= HZ - HZ / 10 && ctl.ticks_at_xcpu[0] <= HZ + HZ / 10);
	KT_EXPECT(t, ctl.ticks_at_xcpu[1] >= 2 * HZ - HZ / 10 && ctl.ticks_at_xcpu[1] <= 2 * HZ + HZ / 10);
}
