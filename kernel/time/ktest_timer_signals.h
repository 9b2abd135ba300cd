/*
 * Tests only: process 1's signal state for a timer test.  Every signal but
 * SIGCHLD is blocked, so that timer signals wait in the queues where the
 * test takes them; the timer signals have a made-up handler (process 1
 * drops signals left at their default action).  On the way out the
 * interval timers are disarmed, the queues emptied and the actions and the
 * mask put back.  The test's stack is the user window for the calls.
 */
#pragma once

#include <asm/ktest_user_window.h>
#include <vexor/delay.h>
#include <vexor/hrtimer.h>
#include <vexor/posix-timers.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>

namespace ktest_timers {

/* A handler address no one runs: the tests take the signals themselves. */
inline void (*const user_handler)(int) = reinterpret_cast<void (*)(int)>(0x00400000);

inline unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

struct own_signals {
	static inline struct k_sigaction saved_actions[_NSIG];
	sigset_t saved_blocked = current->blocked;

	own_signals()
	{
		memcpy(saved_actions, current->sighand->action, sizeof(saved_actions));
		sigset_t all;
		sigfillset(&all);
		sigdelset(&all, SIGCHLD);
		set_current_blocked(&all);
		static constexpr int caught[] = { SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU };
		for (int sig : caught)
			set_handler(sig, user_handler);
	}
	~own_signals()
	{
		struct itimerval zero = {};
		for (int which = ITIMER_REAL; which <= ITIMER_PROF; which++)
			(void)do_setitimer(which, &zero, nullptr);
		exit_itimers(current->signal);
		flush_signals(current);
		spin_lock_irq(&current->sighand->siglock);
		memcpy(current->sighand->action, saved_actions, sizeof(saved_actions));
		spin_unlock_irq(&current->sighand->siglock);
		set_current_blocked(&saved_blocked);
	}
	static void set_handler(int sig, void (*handler)(int))
	{
		struct k_sigaction ka = {};
		ka.sa_handler = handler;
		(void)do_sigaction(sig, &ka, nullptr);
	}
	/* The next pending signal with its record; 0 when none. */
	static int take(siginfo_t *info)
	{
		sigset_t none;
		sigemptyset(&none);
		spin_lock_irq(&current->sighand->siglock);
		int sig = dequeue_signal(current, &none, info);
		spin_unlock_irq(&current->sighand->siglock);
		return sig;
	}
	static bool pending(int sig)
	{
		return sigismember(&current->pending.signal, sig) ||
		       sigismember(&current->signal->shared_pending.signal, sig);
	}
};

/* Polls for at most five seconds: the other side may run on the other CPU. */
template <typename F>
bool eventually(F cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

inline s64 ts_ns(const struct timespec &ts)
{
	return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
}

inline s64 tv_ns(const struct timeval &tv)
{
	return static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + static_cast<s64>(tv.tv_usec) * NSEC_PER_USEC;
}

inline struct timespec ms_ts(long ms)
{
	return { static_cast<s32>(ms / 1000), static_cast<s32>((ms % 1000) * NSEC_PER_MSEC) };
}

} // namespace ktest_timers
