// Clocks, sleeps, interval timers and POSIX timers.  Bounds are loose on
// the late side: the host running the emulator may be busy.
#include "utest.h"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t LATE = 2000 * MS;	/* how late a wake-up may be on a loaded host */

volatile int hits[_NSIG];
void count(int sig) { hits[sig] = hits[sig] + 1; }

void quiet()
{
	struct itimerval off = {};
	const int timers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
	const int sigs[] = {SIGALRM, SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMIN + 1};
	for (int w : timers)
		vx_setitimer(w, &off, nullptr);
	/* Ignoring first discards what a timer queued after the test's last wait. */
	for (int s : sigs) {
		vx_signal(s, SIG_IGN, 0);
		vx_signal(s, SIG_DFL, 0);
	}
	sigset_t none;
	vx_sigemptyset(&none);
	vx_sigprocmask(SIG_SETMASK, &none, nullptr);
	for (auto &h : hits)
		h = 0;
}

/* The o32 time-adjustment record: 32-bit words, 128 bytes. */
struct timex_rec {
	unsigned modes;
	int offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	struct timeval time;
	int tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	int reserved[11];
};
static_assert(sizeof(timex_rec) == 128 && __builtin_offsetof(timex_rec, tai) == 80, "o32 timex");

constexpr unsigned ADJ_MAXERROR = 0x0004, ADJ_STATUS = 0x0010;
constexpr int STA_INS = 0x0010, STA_DEL = 0x0020, STA_UNSYNC = 0x0040;
constexpr int TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4;
constexpr int64_t DAY = 86400;

long adjtimex(timex_rec *tx) { return vx_syscall(__NR_adjtimex, (long)tx, 0, 0, 0, 0, 0); }
long settime(int64_t ns)
{
	struct timespec ts = vx_ns_ts(ns);
	return vx_syscall(__NR_clock_settime, CLOCK_REALTIME, (long)&ts, 0, 0, 0, 0);
}
int64_t clock_ns(clockid_t c)
{
	struct timespec ts = {};
	vx_clock_gettime(c, &ts);
	return vx_ts_ns(&ts);
}

long sys_mount(const char *dev, const char *dir, const char *type)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, 0, 0, 0);
}
long sys_umount(const char *dir) { return vx_syscall(__NR_umount, (long)dir, 2 /* MNT_DETACH */, 0, 0, 0, 0); }

} // namespace

UTEST(clocks_advance_and_bad_clocks_are_refused)
{
	struct timespec a = {}, b = {}, res = {};
	const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
	for (clockid_t c : clocks) {
		UT_EQ_ROW("gettime", vx_clock_gettime(c, &a), 0);
		/* CPU-time clocks advance by whole scheduler-clock steps: spin until one passed, within a bound. */
		int64_t t0 = vx_now_ns();
		do {
			vx_spin_ns(CLOCK_MONOTONIC, 2 * MS);
			UT_EQ_ROW("gettime", vx_clock_gettime(c, &b), 0);
		} while (vx_ts_ns(&b) <= vx_ts_ns(&a) && vx_now_ns() - t0 < 2000 * MS);
		UT_EXPECT(vx_ts_ns(&b) > vx_ts_ns(&a));
		UT_EXPECT(a.tv_nsec >= 0 && a.tv_nsec < 1000000000);
		UT_EQ_ROW("getres", vx_clock_getres(c, &res), 0);
		UT_EXPECT(vx_ts_ns(&res) > 0 && vx_ts_ns(&res) <= 10 * MS);
	}
	UT_EQ(vx_clock_gettime(77, &a), -EINVAL);
	UT_EQ(vx_clock_gettime(CLOCK_MONOTONIC, (struct timespec *)16), -EFAULT);
	struct timeval tv = {};
	UT_EQ(vx_gettimeofday(&tv, nullptr), 0);
	vx_clock_gettime(CLOCK_REALTIME, &a);
	UT_EXPECT(a.tv_sec - tv.tv_sec >= 0 && a.tv_sec - tv.tv_sec <= 2);
}

UTEST(sleeps_last_at_least_their_time_and_check_their_request)
{
	struct {
		const char *row;
		int64_t ns;
	} rows[] = {{"1 ms", MS}, {"30 ms", 30 * MS}, {"250 ms", 250 * MS}};
	for (auto &r : rows) {
		struct timespec req = vx_ns_ts(r.ns);
		int64_t t0 = vx_now_ns();
		UT_EQ_ROW(r.row, vx_nanosleep(&req, nullptr), 0);
		int64_t took = vx_now_ns() - t0;
		UT_EXPECT(took >= r.ns && took < r.ns + LATE);
		t0 = vx_now_ns();
		UT_EQ_ROW(r.row, vx_clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr), 0);
		took = vx_now_ns() - t0;
		UT_EXPECT(took >= r.ns && took < r.ns + LATE);
	}
	struct timespec bad_ns = {0, 1000000000}, neg = {-1, 0}, neg_ns = {0, -1};
	UT_EQ(vx_nanosleep(&bad_ns, nullptr), -EINVAL);
	UT_EQ(vx_nanosleep(&neg, nullptr), -EINVAL);
	UT_EQ(vx_nanosleep(&neg_ns, nullptr), -EINVAL);
	UT_EQ(vx_nanosleep((struct timespec *)16, nullptr), -EFAULT);
	/* A thread cannot wait for its own CPU time to pass: the thread clock has no sleep at all. */
	struct timespec us = {0, 1000};
	UT_EQ(vx_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &us, nullptr), -EOPNOTSUPP);
}

UTEST(absolute_sleep_wakes_at_its_time_and_a_past_one_returns_at_once)
{
	struct timespec now;
	vx_clock_gettime(CLOCK_MONOTONIC, &now);
	struct timespec until = vx_ns_ts(vx_ts_ns(&now) + 40 * MS);
	UT_EQ(vx_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr), 0);
	UT_EXPECT(vx_now_ns() >= vx_ts_ns(&until));
	int64_t t0 = vx_now_ns();
	UT_EQ(vx_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &now, nullptr), 0);
	UT_EXPECT(vx_now_ns() - t0 < LATE);
	struct timespec real;
	vx_clock_gettime(CLOCK_REALTIME, &real);
	until = vx_ns_ts(vx_ts_ns(&real) + 20 * MS);
	UT_EQ(vx_clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr), 0);
	vx_clock_gettime(CLOCK_REALTIME, &real);
	UT_EXPECT(vx_ts_ns(&real) >= vx_ts_ns(&until));
}

UTEST(interrupted_sleep_gives_eintr_and_what_was_left)
{
	quiet();
	vx_signal(SIGALRM, count, 0);
	struct itimerval it = {};
	it.it_value.tv_usec = 50000;
	vx_setitimer(ITIMER_REAL, &it, nullptr);
	struct timespec req = {2, 0}, rem = {};
	int64_t t0 = vx_now_ns();
	UT_EQ(vx_nanosleep(&req, &rem), -EINTR);
	int64_t took = vx_now_ns() - t0;
	UT_EQ(hits[SIGALRM], 1);
	UT_EXPECT(took >= 50 * MS && took < 2000 * MS);
	int64_t left = vx_ts_ns(&rem);
	/* The sleep began after the timer was set: a little less than 50 ms
	 * of it passed, and what is left adds up with what passed to 2 s
	 * (give or take a tick). */
	if (!(left > 0 && left <= 2000 * MS - 25 * MS && left + took >= 2000 * MS - 20 * MS)) {
		vx_printf("utest:   %lld ns left of 2 s after %lld ns\n", (long long)left, (long long)took);
		++*failures;
	}
	/* A handler with SA_RESTART does not restart a sleep: it still ends early. */
	vx_signal(SIGALRM, count, SA_RESTART);
	vx_setitimer(ITIMER_REAL, &it, nullptr);
	UT_EQ(vx_nanosleep(&req, &rem), -EINTR);
	quiet();
}

UTEST(real_interval_timer_repeats_and_reports_what_is_left)
{
	quiet();
	vx_signal(SIGALRM, count, SA_RESTART);
	struct itimerval it = {}, got = {};
	it.it_value.tv_usec = 20000;
	it.it_interval.tv_usec = 20000;
	/*
	 * Timed from before the setting: the expiries keep to its 20 ms grid,
	 * so the fourth comes 80 ms after it at the soonest, however long this
	 * program waited for its CPU in between.
	 */
	int64_t t0 = vx_now_ns();
	UT_EQ(vx_setitimer(ITIMER_REAL, &it, nullptr), 0);
	UT_EQ(vx_getitimer(ITIMER_REAL, &got), 0);
	UT_EQ(got.it_interval.tv_usec, 20000);
	UT_EXPECT(got.it_value.tv_sec == 0 && got.it_value.tv_usec >= 0 && got.it_value.tv_usec <= 20000);
	while (hits[SIGALRM] < 4 && vx_now_ns() - t0 < 5000 * MS)
		vx_pause();
	int64_t took = vx_now_ns() - t0;
	UT_EQ(hits[SIGALRM], 4);
	UT_EXPECT(took >= 80 * MS);
	struct itimerval off = {}, old = {};
	UT_EQ(vx_setitimer(ITIMER_REAL, &off, &old), 0);
	UT_EQ(old.it_interval.tv_usec, 20000);
	UT_EQ(vx_getitimer(ITIMER_REAL, &got), 0);
	UT_EXPECT(got.it_value.tv_sec == 0 && got.it_value.tv_usec == 0);
	it.it_value.tv_usec = 1000000;	/* not a valid microsecond count */
	UT_EQ(vx_setitimer(ITIMER_REAL, &it, nullptr), -EINVAL);
	UT_EQ(vx_setitimer(7, &off, nullptr), -EINVAL);
	quiet();
}

UTEST(cpu_time_interval_timers_count_only_running_time)
{
	quiet();
	struct {
		const char *row;
		int which, sig;
	} rows[] = {{"virtual", ITIMER_VIRTUAL, SIGVTALRM}, {"prof", ITIMER_PROF, SIGPROF}};
	for (auto &r : rows) {
		vx_signal(r.sig, count, 0);
		struct itimerval it = {};
		it.it_value.tv_usec = 30000;
		UT_EQ_ROW(r.row, vx_setitimer(r.which, &it, nullptr), 0);
		/* Sleeping uses no CPU time: nothing fires. */
		struct timespec nap = vx_ns_ts(60 * MS);
		vx_nanosleep(&nap, nullptr);
		UT_EQ_ROW(r.row, hits[r.sig], 0);
		struct timespec c0;
		vx_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
		int64_t t0 = vx_now_ns();
		/* Mostly user time between the clock reads: a system call costs the emulator far more than a loop step. */
		while (!hits[r.sig] && vx_now_ns() - t0 < 5000 * MS)
			for (volatile int spin = 0; spin < 20000; spin = spin + 1)
				;
		struct timespec c1;
		vx_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
		UT_EQ_ROW(r.row, hits[r.sig], 1);
		/* Within a tick or two of its value, counted in CPU time. */
		UT_EXPECT(vx_ts_ns(&c1) - vx_ts_ns(&c0) >= 15 * MS);
	}
	quiet();
}

UTEST(posix_timer_counts_overruns_while_its_signal_is_blocked)
{
	quiet();
	struct sigevent sev = {};
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGRTMIN;
	sev.sigev_value.sival_int = 4242;
	timer_t id = -1;
	UT_EQ(vx_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
	vx_sigmask_one(SIG_BLOCK, SIGRTMIN);
	struct itimerspec its = {vx_ns_ts(10 * MS), vx_ns_ts(10 * MS)}, cur = {};
	UT_EQ(vx_timer_settime(id, 0, &its, nullptr), 0);
	struct timespec nap = vx_ns_ts(105 * MS);
	vx_nanosleep(&nap, nullptr);
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, SIGRTMIN);
	siginfo_t info = {};
	struct timespec zero = {0, 0};
	UT_EQ(vx_sigtimedwait(&set, &info, &zero), SIGRTMIN);
	UT_EQ(info.si_code, VX_SI(SI_TIMER));
	UT_EQ(info.si_value.sival_int, 4242);
	UT_EQ(info.si_timerid, id);
	/* Ten expiries in the nap: one queued signal, the rest overruns. */
	UT_EXPECT(info.si_overrun >= 5 && info.si_overrun <= 12);
	UT_EQ(vx_timer_getoverrun(id), info.si_overrun);
	UT_EQ(vx_timer_gettime(id, &cur), 0);
	UT_EQ(vx_ts_ns(&cur.it_interval), 10 * MS);
	UT_EXPECT(vx_ts_ns(&cur.it_value) > 0 && vx_ts_ns(&cur.it_value) <= 10 * MS);
	UT_EQ(vx_timer_delete(id), 0);
	UT_EQ(vx_timer_gettime(id, &cur), -EINVAL);
	UT_EQ(vx_timer_delete(id), -EINVAL);
	quiet();
}

UTEST(posix_timer_without_notification_and_bad_requests)
{
	struct sigevent none = {};
	none.sigev_notify = SIGEV_NONE;
	timer_t id = -1;
	UT_EQ(vx_timer_create(CLOCK_MONOTONIC, &none, &id), 0);
	struct itimerspec its = {{0, 0}, vx_ns_ts(500 * MS)}, cur = {};
	UT_EQ(vx_timer_settime(id, 0, &its, nullptr), 0);
	struct timespec nap = vx_ns_ts(30 * MS);
	vx_nanosleep(&nap, nullptr);
	UT_EQ(vx_timer_gettime(id, &cur), 0);
	UT_EXPECT(vx_ts_ns(&cur.it_value) > 0 && vx_ts_ns(&cur.it_value) <= 470 * MS);
	struct itimerspec bad = {{0, 0}, {0, 1000000000}};
	struct sigevent badsig = {};
	badsig.sigev_notify = SIGEV_SIGNAL;
	badsig.sigev_signo = _NSIG + 1;
	timer_t other = -1;
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"settime nanoseconds past a second", vx_timer_settime(id, 0, &bad, nullptr), -EINVAL},
		{"create with signal 129", vx_timer_create(CLOCK_MONOTONIC, &badsig, &other), -EINVAL},
		{"create on a bad clock", vx_timer_create(77, &none, &other), -EINVAL},
		{"gettime of a timer never made", vx_timer_gettime(9999, &cur), -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	UT_EQ(vx_timer_delete(id), 0);
}

UTEST(cpu_time_posix_timer_fires_after_the_process_ran_its_value)
{
	quiet();
	struct sigevent sev = {};
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGRTMIN + 1;
	vx_signal(SIGRTMIN + 1, count, 0);
	timer_t id = -1;
	UT_EQ(vx_timer_create(CLOCK_PROCESS_CPUTIME_ID, &sev, &id), 0);
	struct timespec c0;
	vx_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
	struct itimerspec its = {{0, 0}, vx_ns_ts(40 * MS)};
	UT_EQ(vx_timer_settime(id, 0, &its, nullptr), 0);
	/*
	 * A host that stops the emulator charges the stop to this process, as
	 * if it ran: gaps in the loop's own clock readings are such stops, and
	 * the signal is not late by them.
	 */
	int64_t t0 = vx_now_ns(), last = t0, stopped = 0;
	while (!hits[SIGRTMIN + 1] && last - t0 < 5000 * MS) {
		int64_t now = vx_now_ns();
		if (now - last > 2 * MS)
			stopped += now - last;
		last = now;
	}
	struct timespec c1;
	vx_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
	UT_EQ(hits[SIGRTMIN + 1], 1);
	int64_t ran = vx_ts_ns(&c1) - vx_ts_ns(&c0);
	UT_EXPECT(ran >= 40 * MS && ran - stopped < 40 * MS + 30 * MS);
	if (ran - stopped >= 40 * MS + 30 * MS)
		vx_printf("utest:   ran %lld us, %lld us of it stopped\n", (long long)(ran / 1000), (long long)(stopped / 1000));
	vx_timer_delete(id);
	quiet();
}

namespace {
alignas(8) char thread_stack[16384];
volatile int fired_in, thread_tid, thread_go;
int ctid;
void note_thread(int) { fired_in = (int)vx_gettid(); }
int thread_body(void *)
{
	thread_tid = (int)vx_gettid();
	while (!thread_go)
		vx_sched_yield();
	return 0;
}
} // namespace

UTEST(thread_id_timer_signals_the_thread_it_names)
{
	quiet();
	fired_in = 0;
	thread_tid = 0;
	thread_go = 0;
	vx_signal(SIGRTMIN, note_thread, 0);
	ctid = 1;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(thread_body, thread_stack + sizeof(thread_stack), flags, nullptr, nullptr, 0, &ctid);
	UT_EXPECT(tid > 0);
	if (tid <= 0)
		return;
	int64_t t0 = vx_now_ns();
	while (!thread_tid && vx_now_ns() - t0 < 5000 * MS)
		vx_sched_yield();
	struct sigevent sev = {};
	sev.sigev_notify = SIGEV_THREAD_ID;
	sev.sigev_signo = SIGRTMIN;
	sev._sigev_un._tid = (int)tid;
	timer_t id = -1;
	UT_EQ(vx_timer_create(CLOCK_MONOTONIC, &sev, &id), 0);
	/* Directed at the thread: the main thread, which does not block it, never takes it. */
	struct itimerspec its = {{0, 0}, vx_ns_ts(20 * MS)};
	UT_EQ(vx_timer_settime(id, 0, &its, nullptr), 0);
	while (!fired_in && vx_now_ns() - t0 < 5000 * MS)
		vx_sched_yield();
	UT_EQ(fired_in, tid);
	vx_timer_delete(id);
	/* A thread id outside the process is refused. */
	sev._sigev_un._tid = 1;
	UT_EQ(vx_timer_create(CLOCK_MONOTONIC, &sev, &id), -EINVAL);
	thread_go = 1;
	while (*(volatile int *)&ctid && vx_now_ns() - t0 < 5000 * MS)
		vx_sched_yield();
	quiet();
}

UTEST(alarm_returns_the_seconds_that_were_left)
{
	quiet();
	UT_EQ(vx_alarm(5), 0);
	UT_EQ(vx_alarm(0), 5);
	UT_EQ(vx_alarm(0), 0);
}

// A leap second from user space: the clock is put 3 s before midnight and
// the state adjtimex reports is sampled across it.  An inserted second
// repeats 23:59:59 (TIME_OOP) and leaves the real-time clock 1 s behind
// the monotonic one; a deleted one skips 23:59:59 and puts it 1 s ahead.
UTEST(leap_second_state_table_across_midnight)
{
	const int64_t real0 = clock_ns(CLOCK_REALTIME), mono0 = clock_ns(CLOCK_MONOTONIC);
	struct {
		const char *row;
		int flag, armed;
		int64_t step_ns;	/* what the real-time clock gains against the monotonic one */
	} rows[] = {
		{"insert", STA_INS, TIME_INS, -1000 * MS},
		{"delete", STA_DEL, TIME_DEL, 1000 * MS},
	};
	for (auto &r : rows) {
		const int64_t midnight = (real0 / 1000000000 / DAY + 2) * DAY;
		UT_EQ_ROW(r.row, settime((midnight - 3) * 1000000000), 0);
		timex_rec tx = {};
		tx.modes = ADJ_STATUS | ADJ_MAXERROR;
		tx.status = r.flag;
		UT_EXPECT(adjtimex(&tx) >= 0);
		const int64_t offset0 = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);

		/* The states in the order they were seen, each once. */
		int seen[8], n = 0;
		bool repeated_59 = false, saw_59 = false;
		const int64_t until = vx_now_ns() + 5000 * MS;
		while (vx_now_ns() < until) {
			tx = {};
			long state = adjtimex(&tx);
			if (n == 0 || (seen[n - 1] != state && n < 8))
				seen[n++] = (int)state;
			if (tx.time.tv_sec % DAY == DAY - 1) {
				saw_59 = true;
				repeated_59 |= state == TIME_OOP;
			}
			vx_spin_ns(CLOCK_MONOTONIC, 20 * MS);
		}
		const int64_t step = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC) - offset0;

		/* Armed at the first second boundary, then the leap, then waiting for the flag to go. */
		int want_ins[] = {TIME_INS, TIME_OOP, TIME_WAIT}, want_del[] = {TIME_DEL, TIME_WAIT};
		const int *want = r.flag == STA_INS ? want_ins : want_del;
		const int want_n = r.flag == STA_INS ? 3 : 2;
		int from = seen[0] == TIME_OK ? 1 : 0;
		bool order = n - from == want_n;
		for (int i = 0; order && i < want_n; i++)
			order = seen[from + i] == want[i];
		if (!order) {
			vx_printf("utest:   %s: states", r.row);
			for (int i = 0; i < n; i++)
				vx_printf(" %d", seen[i]);
			vx_printf("\n");
			++*failures;
		}
		UT_EXPECT(step > r.step_ns - 100 * MS && step < r.step_ns + 100 * MS);
		if (r.flag == STA_INS)
			UT_EXPECT(repeated_59);
		else
			UT_EXPECT(!saw_59);

		/* Off again: the flag cleared, the state returns to TIME_OK after one more second. */
		tx = {};
		tx.modes = ADJ_STATUS;
		tx.status = 0;
		UT_EQ_ROW(r.row, adjtimex(&tx), TIME_WAIT);
		vx_spin_ns(CLOCK_MONOTONIC, 1100 * MS);
		tx = {};
		UT_EQ_ROW(r.row, adjtimex(&tx), TIME_OK);
	}
	/* Unsynchronised, as at boot, and the time it would have been. */
	timex_rec tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_UNSYNC;
	adjtimex(&tx);
	settime(real0 + (clock_ns(CLOCK_MONOTONIC) - mono0));
}

// /proc/timer_list walks the header, every CPU's timer bases, then every
// CPU's tick device, and a read in small pieces gives the same order.
UTEST(timer_list_shows_header_cpus_then_tick_devices)
{
	vx_syscall(__NR_mkdir, (long)"/tmp/proc", 0755, 0, 0, 0, 0);
	UT_EQ(sys_mount("proc", "/tmp/proc", "proc"), 0);
	static char buf[32768];
	const size_t chunks[] = {sizeof(buf) - 1, 100};
	for (size_t chunk : chunks) {
		long fd = vx_open("/tmp/proc/timer_list", O_RDONLY, 0);
		UT_EXPECT(fd >= 0);
		if (fd < 0)
			break;
		size_t got = 0;
		for (long r; got + chunk < sizeof(buf) && (r = vx_read((int)fd, buf + got, chunk)) > 0;)
			got += (size_t)r;
		buf[got] = 0;
		vx_close((int)fd);
		UT_EXPECT(!vx_strncmp(buf, "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59));
		const char *marks[] = {"\ncpu: 0\n", "\ncpu: 1\n", "\nTick Device: mode:", "Per CPU device: 0\n",
				       "Per CPU device: 1\n"};
		const char *at = buf;
		for (const char *m : marks) {
			const char *found = nullptr;
			size_t len = vx_strlen(m);
			for (const char *c = at; *c && !found; c++)
				if (!vx_strncmp(c, m, len))
					found = c;
			UT_EQ_ROW(m, found != nullptr, true);
			if (found)
				at = found;
		}
	}
	sys_umount("/tmp/proc");
}

int main(int argc, char **argv, char **)
{
	return utest_run("timer", argc, argv);
}
