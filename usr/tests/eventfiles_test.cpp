// Event, timer and signal files through their system calls: the counter's
// limits and semaphore mode, waking a blocked reader, periodic and
// one-shot timers with their old values, cancellation by a clock change,
// and the records a signal file returns.  Bounds on time are loose on
// the late side: the host running the emulator may be busy.
#include "utest.h"

#include <uapi/signalfd.h>

namespace {

constexpr uint64_t ALL_ONES = ~0ULL;
constexpr int64_t MS = 1000000;
constexpr int EFD_SEMAPHORE = 1;
constexpr int TFD_ABS = 1, TFD_CANCEL = 2;

long eventfd2(unsigned count, int flags) { return vx_syscall(__NR_eventfd2, (long)count, flags, 0, 0, 0, 0); }
long timerfd_create(int clock, int flags) { return vx_syscall(__NR_timerfd_create, clock, flags, 0, 0, 0, 0); }
long timerfd_settime(int fd, int flags, const struct itimerspec *n, struct itimerspec *o)
{
	return vx_syscall(__NR_timerfd_settime, fd, flags, (long)n, (long)o, 0, 0);
}
long timerfd_gettime(int fd, struct itimerspec *o) { return vx_syscall(__NR_timerfd_gettime, fd, (long)o, 0, 0, 0, 0); }
long signalfd4(int fd, const sigset_t *set, unsigned long size, int flags)
{
	return vx_syscall(__NR_signalfd4, fd, (long)set, (long)size, flags, 0, 0);
}
long clock_settime(clockid_t c, const struct timespec *ts) { return vx_syscall(__NR_clock_settime, c, (long)ts, 0, 0, 0, 0); }

long put(int fd, uint64_t v) { return vx_write(fd, &v, sizeof(v)); }
uint64_t got;
long take(int fd) { return vx_read(fd, &got, sizeof(got)); }

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts((int64_t)ms * MS);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

struct itimerspec spec(int64_t value_ns, int64_t interval_ns)
{
	struct itimerspec s;
	s.it_value = vx_ns_ts(value_ns);
	s.it_interval = vx_ns_ts(interval_ns);
	return s;
}

alignas(8) char reader_stack[16384];
volatile int reader_fd, reader_result, reader_tid;
int reader_ctid;
int reader_body(void *)
{
	reader_tid = (int)vx_gettid();
	struct signalfd_siginfo r;
	long n = vx_read(reader_fd, &r, sizeof(r));
	reader_result = n == 128 ? (int)r.ssi_signo : (int)n;
	return 0;
}

void unblock_all()
{
	sigset_t none;
	vx_sigemptyset(&none);
	vx_sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

UTEST(eventfd_counter_limits_and_buffer_sizes)
{
	int fd = (int)eventfd2(0, O_NONBLOCK);
	UT_EXPECT(fd >= 0);
	/* The largest value a write can leave; one more has no room. */
	UT_EQ(put(fd, ALL_ONES - 1), 8);
	UT_EQ(put(fd, 1), -EAGAIN);
	UT_EQ(put(fd, ALL_ONES), -EINVAL);
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == ALL_ONES - 1);
	UT_EQ(take(fd), -EAGAIN);

	struct {
		const char *row;
		size_t len;
		long want;
	} rows[] = {{"4-byte read", 4, -EINVAL}, {"16-byte read", 16, 8}};
	uint64_t big[2];
	for (auto &r : rows) {
		put(fd, 5);
		big[0] = 0;
		big[1] = 0x1122334455667788ULL;
		UT_EQ_ROW(r.row, vx_read(fd, big, r.len), r.want);
		if (r.want == 8) {
			UT_EXPECT(big[0] == 5);
			UT_EXPECT(big[1] == 0x1122334455667788ULL);
		}
		take(fd);
	}
	UT_EQ(vx_write(fd, big, 4), -EINVAL);
	UT_EQ(vx_write(fd, (void *)16, 8), -EFAULT);
	UT_EQ(vx_read(fd, (void *)16, 8), -EAGAIN);
	put(fd, 1);
	UT_EQ(vx_read(fd, (void *)16, 8), -EFAULT);
	vx_close(fd);

	/* The initial count is the call's; unknown flags are refused. */
	fd = (int)eventfd2(7, 0);
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == 7);
	vx_close(fd);
	UT_EQ(eventfd2(0, 0x2), -EINVAL);
	UT_EXPECT(vx_syscall(__NR_eventfd, 3, 0, 0, 0, 0, 0) >= 0);
}

UTEST(eventfd_semaphore_hands_out_units)
{
	int fd = (int)eventfd2(0, EFD_SEMAPHORE | O_NONBLOCK);
	UT_EQ(put(fd, 3), 8);
	for (int i = 0; i < 3; i++) {
		UT_EQ(take(fd), 8);
		UT_EXPECT(got == 1);
	}
	UT_EQ(take(fd), -EAGAIN);
	vx_close(fd);
}

UTEST(eventfd_wakes_a_blocked_reader_and_writer)
{
	int fd = (int)eventfd2(0, 0);
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(50);
		put(fd, 42);
		/* Fill the counter, then wait for the parent to make room. */
		uint64_t v = ALL_ONES - 1;
		vx_write(fd, &v, 8);
		put(fd, 9);
		vx_exit(0);
	}
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == 42);
	sleep_ms(100);
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == ALL_ONES - 1);
	int status = -1;
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EQ(status, 0);
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == 9);
	vx_close(fd);
}

UTEST(timerfd_refuses_bad_clocks_flags_and_times)
{
	struct {
		const char *row;
		int clock, flags;
	} bad_create[] = {{"process clock", 2, 0}, {"raw clock", 4, 0}, {"flag 1", 1, 1}};
	for (auto &r : bad_create)
		UT_EQ_ROW(r.row, timerfd_create(r.clock, r.flags), -EINVAL);
	const int good[] = {0, 1, 7, 8, 9};
	for (int c : good) {
		long fd = timerfd_create(c, O_CLOEXEC);
		UT_EXPECT(fd >= 0);
		vx_close((int)fd);
	}

	int fd = (int)timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	struct itimerspec s = spec(MS, 0);
	UT_EQ(timerfd_settime(fd, 4, &s, nullptr), -EINVAL);
	s.it_value.tv_nsec = 1000000000;
	UT_EQ(timerfd_settime(fd, 0, &s, nullptr), -EINVAL);
	s = spec(MS, 0);
	s.it_interval.tv_sec = -1;
	UT_EQ(timerfd_settime(fd, 0, &s, nullptr), -EINVAL);
	UT_EQ(timerfd_settime(fd, 0, (struct itimerspec *)16, nullptr), -EFAULT);
	s = spec(MS, 0);
	UT_EQ(timerfd_settime(99, 0, &s, nullptr), -EBADF);
	int efd = (int)eventfd2(0, 0);
	UT_EQ(timerfd_settime(efd, 0, &s, nullptr), -EINVAL);
	UT_EQ(timerfd_gettime(efd, &s), -EINVAL);
	vx_close(efd);

	/* Nothing armed: no expiry to read, and a short buffer is refused first. */
	UT_EQ(take(fd), -EAGAIN);
	UT_EQ(vx_read(fd, &got, 4), -EINVAL);
	vx_close(fd);
}

UTEST(timerfd_periodic_timer_counts_missed_expiries_and_keeps_running)
{
	int fd = (int)timerfd_create(CLOCK_MONOTONIC, 0);
	struct itimerspec s = spec(10 * MS, 10 * MS);
	UT_EQ(timerfd_settime(fd, 0, &s, nullptr), 0);
	int64_t t0 = vx_now_ns();
	sleep_ms(200);
	UT_EQ(take(fd), 8);
	int64_t took = vx_now_ns() - t0;
	/* Every interval that passed counts once. */
	UT_EXPECT(got >= 15 && (int64_t)got <= took / (10 * MS) + 1);
	/* Still running: the next read blocks only until the next period. */
	t0 = vx_now_ns();
	UT_EQ(take(fd), 8);
	UT_EXPECT(got >= 1);
	UT_EXPECT(vx_now_ns() - t0 < 2000 * MS);

	struct itimerspec cur = {};
	UT_EQ(timerfd_gettime(fd, &cur), 0);
	UT_EQ(vx_ts_ns(&cur.it_interval), 10 * MS);
	UT_EXPECT(vx_ts_ns(&cur.it_value) > 0 && vx_ts_ns(&cur.it_value) <= 10 * MS);

	/* Value 0 disarms and reports the time that was left. */
	struct itimerspec off = spec(0, 0), old = {};
	UT_EQ(timerfd_settime(fd, 0, &off, &old), 0);
	UT_EQ(vx_ts_ns(&old.it_interval), 10 * MS);
	UT_EXPECT(vx_ts_ns(&old.it_value) <= 10 * MS);
	UT_EQ(timerfd_gettime(fd, &cur), 0);
	UT_EQ(vx_ts_ns(&cur.it_value), 0);
	vx_close(fd);
}

UTEST(timerfd_one_shot_absolute_and_relative)
{
	int fd = (int)timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	struct timespec now;
	vx_clock_gettime(CLOCK_MONOTONIC, &now);
	struct itimerspec s = spec(vx_ts_ns(&now) + 30 * MS, 0);
	UT_EQ(timerfd_settime(fd, TFD_ABS, &s, nullptr), 0);
	UT_EQ(take(fd), -EAGAIN);
	sleep_ms(100);
	UT_EQ(take(fd), 8);
	UT_EXPECT(got == 1);
	UT_EQ(take(fd), -EAGAIN);

	/* A relative timer of a second reports about a second left, and the old one nothing. */
	s = spec(1000 * MS, 0);
	struct itimerspec old = {};
	UT_EQ(timerfd_settime(fd, 0, &s, &old), 0);
	UT_EQ(vx_ts_ns(&old.it_value), 0);
	struct itimerspec cur;
	UT_EQ(timerfd_gettime(fd, &cur), 0);
	UT_EXPECT(vx_ts_ns(&cur.it_value) > 500 * MS && vx_ts_ns(&cur.it_value) <= 1000 * MS);
	vx_close(fd);
}

UTEST(timerfd_cancel_on_set_reports_a_clock_change_once)
{
	struct timespec now;
	vx_clock_gettime(CLOCK_REALTIME, &now);
	struct itimerspec far = spec(vx_ts_ns(&now) + 3600 * 1000 * MS, 0);

	int abs_fd = (int)timerfd_create(CLOCK_REALTIME, O_NONBLOCK);
	UT_EQ(timerfd_settime(abs_fd, TFD_ABS | TFD_CANCEL, &far, nullptr), 0);
	/* Only absolute real-time timers follow the clock; these do not register. */
	int rel_fd = (int)timerfd_create(CLOCK_REALTIME, O_NONBLOCK);
	struct itimerspec rel = spec(3600 * 1000 * MS, 0);
	UT_EQ(timerfd_settime(rel_fd, TFD_CANCEL, &rel, nullptr), 0);
	int mono_fd = (int)timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	UT_EQ(timerfd_settime(mono_fd, TFD_ABS | TFD_CANCEL, &far, nullptr), 0);
	int blocking = (int)timerfd_create(CLOCK_REALTIME, 0);
	UT_EQ(timerfd_settime(blocking, TFD_ABS | TFD_CANCEL, &far, nullptr), 0);

	UT_EQ(take(abs_fd), -EAGAIN);
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(100);
		struct timespec t;
		vx_clock_gettime(CLOCK_REALTIME, &t);
		t.tv_sec += 1;
		vx_exit(clock_settime(CLOCK_REALTIME, &t) == 0 ? 0 : 1);
	}
	/* A blocked read returns when the clock is set. */
	UT_EQ(take(blocking), -ECANCELED);
	int status = -1;
	vx_waitpid((pid_t)pid, &status, 0);
	UT_EQ(status, 0);
	UT_EQ(take(abs_fd), -ECANCELED);
	UT_EQ(take(abs_fd), -EAGAIN);
	UT_EQ(take(rel_fd), -EAGAIN);
	UT_EQ(take(mono_fd), -EAGAIN);
	/* The timer itself is still armed. */
	struct itimerspec cur;
	UT_EQ(timerfd_gettime(abs_fd, &cur), 0);
	UT_EXPECT(vx_ts_ns(&cur.it_value) > 3000 * 1000 * MS);

	/* Re-armed without the flag, a clock change leaves it alone. */
	UT_EQ(timerfd_settime(abs_fd, TFD_ABS, &far, nullptr), 0);
	vx_clock_gettime(CLOCK_REALTIME, &now);
	now.tv_sec -= 1;
	UT_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
	UT_EQ(take(abs_fd), -EAGAIN);
	/* Each change is reported once more to a file still armed with the flag. */
	UT_EQ(take(blocking), -ECANCELED);
	vx_close(abs_fd);
	vx_close(rel_fd);
	vx_close(mono_fd);
	vx_close(blocking);
}

UTEST(signalfd_records_and_their_fields)
{
	unblock_all();
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, SIGUSR1);
	vx_sigaddset(&set, SIGUSR2);
	vx_sigaddset(&set, SIGRTMIN + 1);
	vx_sigaddset(&set, SIGCHLD);
	vx_sigprocmask(SIG_BLOCK, &set, nullptr);

	UT_EQ(signalfd4(-1, &set, 8, 0), -EINVAL);
	UT_EQ(signalfd4(-1, &set, sizeof(set), 1), -EINVAL);
	UT_EQ(signalfd4(-1, (sigset_t *)16, sizeof(set), 0), -EINVAL);
	int fd = (int)signalfd4(-1, &set, sizeof(set), SFD_NONBLOCK);
	UT_EXPECT(fd >= 0);

	struct signalfd_siginfo rec[3];
	UT_EQ(vx_read(fd, rec, 100), -EINVAL);
	UT_EQ(vx_read(fd, rec, sizeof(rec)), -EAGAIN);

	/* Three pending, room for two whole records: the third stays. */
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	vx_kill((pid_t)vx_getpid(), SIGUSR2);
	vx_sigqueue((pid_t)vx_getpid(), SIGRTMIN + 1, 4321);
	UT_EQ(vx_read(fd, rec, 300), 256);
	UT_EQ(rec[0].ssi_signo, SIGUSR1);
	UT_EQ(rec[0].ssi_code, SI_USER);
	UT_EQ(rec[0].ssi_pid, vx_getpid());
	UT_EQ(rec[1].ssi_signo, SIGUSR2);
	UT_EQ(vx_read(fd, rec, sizeof(rec)), 128);
	UT_EQ(rec[0].ssi_signo, SIGRTMIN + 1);
	UT_EQ(rec[0].ssi_code, SI_QUEUE);
	UT_EQ(rec[0].ssi_int, 4321);
	UT_EQ(rec[0].ssi_pid, vx_getpid());
	bool pad_zero = true;
	for (uint8_t b : rec[0].__pad)
		pad_zero = pad_zero && b == 0;
	UT_EXPECT(pad_zero && rec[0].ssi_status == 0 && rec[0].ssi_addr == 0);

	/* A child's exit carries its status. */
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(7);
	sleep_ms(50);
	int n = 0;
	while (vx_read(fd, rec, sizeof(struct signalfd_siginfo)) == -EAGAIN && n++ < 100)
		sleep_ms(10);
	UT_EQ(rec[0].ssi_signo, SIGCHLD);
	UT_EQ(rec[0].ssi_code, VX_SI(CLD_EXITED));
	UT_EQ(rec[0].ssi_pid, pid);
	UT_EQ(rec[0].ssi_status, 7);
	vx_waitpid((pid_t)pid, nullptr, 0);

	/* A fault in the buffer consumes the signal and reports the fault. */
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	UT_EQ(vx_read(fd, (void *)16, 128), -EFAULT);
	UT_EQ(vx_read(fd, rec, 128), -EAGAIN);
	vx_close(fd);
	vx_sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

UTEST(signalfd_set_replacement_and_kill_only_set)
{
	unblock_all();
	sigset_t both, usr1, usr2, kill_only;
	vx_sigemptyset(&both);
	vx_sigaddset(&both, SIGUSR1);
	vx_sigaddset(&both, SIGUSR2);
	vx_sigprocmask(SIG_BLOCK, &both, nullptr);
	vx_sigemptyset(&usr1);
	vx_sigaddset(&usr1, SIGUSR1);
	vx_sigemptyset(&usr2);
	vx_sigaddset(&usr2, SIGUSR2);
	vx_sigemptyset(&kill_only);
	vx_sigaddset(&kill_only, SIGKILL);

	/* SIGKILL cannot be taken by a file: this one never returns a signal. */
	int kfd = (int)signalfd4(-1, &kill_only, sizeof(kill_only), SFD_NONBLOCK);
	vx_kill((pid_t)vx_getpid(), SIGUSR2);
	struct signalfd_siginfo rec;
	UT_EQ(vx_read(kfd, &rec, sizeof(rec)), -EAGAIN);
	/* Changing a file that is not a signal file, or no file, is refused. */
	int efd = (int)eventfd2(0, 0);
	UT_EQ(signalfd4(efd, &usr1, sizeof(usr1), 0), -EINVAL);
	UT_EQ(signalfd4(77, &usr1, sizeof(usr1), 0), -EBADF);
	vx_close(efd);

	/*
	 * A reader of {SIGUSR1} blocked in another thread (the same handler
	 * record, so the same queue) wakes when the set becomes {SIGUSR2}.
	 */
	int fd = (int)signalfd4(-1, &usr1, sizeof(usr1), 0);
	reader_fd = fd;
	reader_result = 0;
	reader_tid = 0;
	reader_ctid = 1;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(reader_body, reader_stack + sizeof(reader_stack), flags, nullptr, nullptr, 0, &reader_ctid);
	UT_EXPECT(tid > 0);
	int64_t t0 = vx_now_ns();
	while (!reader_tid && vx_now_ns() - t0 < 5000 * MS)
		vx_sched_yield();
	sleep_ms(100);
	/* Pending on the reader itself, outside its set: it wakes, looks and sleeps again. */
	vx_tgkill((pid_t)vx_getpid(), (pid_t)tid, SIGUSR2);
	sleep_ms(100);
	UT_EQ(reader_result, 0);
	UT_EQ(signalfd4(fd, &usr2, sizeof(usr2), 0), fd);
	while (*(volatile int *)&reader_ctid && vx_now_ns() - t0 < 5000 * MS)
		vx_sched_yield();
	UT_EQ(reader_result, SIGUSR2);
	/* The same descriptor now takes SIGUSR2 here too. */
	vx_kill((pid_t)vx_getpid(), SIGUSR2);
	UT_EQ(vx_read(fd, &rec, sizeof(rec)), 128);
	UT_EQ(rec.ssi_signo, SIGUSR2);
	vx_close(fd);
	vx_close(kfd);
	vx_sigprocmask(SIG_UNBLOCK, &both, nullptr);
}

UTEST(one_poll_loop_serves_every_kind_of_file)
{
	unblock_all();
	struct pollfd {
		int fd;
		short events, revents;
	};
	sigset_t usr1;
	vx_sigemptyset(&usr1);
	vx_sigaddset(&usr1, SIGUSR1);
	vx_sigprocmask(SIG_BLOCK, &usr1, nullptr);
	int efd = (int)eventfd2(0, O_NONBLOCK);
	int tfd = (int)timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	int sfd = (int)signalfd4(-1, &usr1, sizeof(usr1), SFD_NONBLOCK);
	int p[2];
	vx_pipe2(p, O_NONBLOCK);
	constexpr short IN = 0x1, OUT = 0x4;
	struct pollfd fds[4] = {{efd, IN | OUT, 0}, {tfd, IN, 0}, {sfd, IN, 0}, {p[0], IN, 0}};

	/* Nothing has happened: only the counter's room shows. */
	UT_EQ(vx_syscall(__NR_poll, (long)fds, 4, 0, 0, 0, 0), 1);
	UT_EQ(fds[0].revents, OUT);

	struct itimerspec s = spec(40 * MS, 0);
	timerfd_settime(tfd, 0, &s, nullptr);
	long parent = vx_getpid();
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(20);
		put(efd, 1);
		sleep_ms(20);
		vx_write(p[1], "x", 1);
		sleep_ms(20);
		vx_kill((pid_t)parent, SIGUSR1);
		vx_exit(0);
	}
	fds[0].events = IN;
	int seen = 0;
	int64_t t0 = vx_now_ns();
	while (seen != 0xf && vx_now_ns() - t0 < 3000 * MS) {
		long n = vx_syscall(__NR_poll, (long)fds, 4, 1000, 0, 0, 0);
		if (n == -EINTR)
			continue;
		UT_EXPECT(n >= 0);
		for (int i = 0; i < 4; i++) {
			if (!(fds[i].revents & IN))
				continue;
			seen |= 1 << i;
			/* Take what made it readable, so that the next poll sleeps again. */
			char sink[128];
			vx_read(fds[i].fd, sink, sizeof(sink));
		}
	}
	UT_EQ(seen, 0xf);
	vx_waitpid((pid_t)pid, nullptr, 0);
	vx_close(efd);
	vx_close(tfd);
	vx_close(sfd);
	vx_close(p[0]);
	vx_close(p[1]);
	vx_sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

int main(int argc, char **argv, char **)
{
	return utest_run("eventfiles", argc, argv);
}
