/*
 * poll and select: the waiting context's registrations (inline entries,
 * then extra pages, with their file references and teardown), the wake
 * key filter and the triggered flag, the time-out and slack rules, and
 * the four calls on pipes through user buffers mapped by the test:
 * descriptor errors, POLLNVAL, the table-size cut, a sleeper woken by a
 * kernel thread's write on the 19th queue, the restart rules and the
 * temporary signal mask.
 */
#include "test_file.h"

#include <vexor/fdtable.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/timekeeping.h>
#include <asm/ktest_user_window.h>

using namespace testfile;

namespace {

constexpr int MAX_QUEUES = 160;

/* A file type whose poll registers on n queues of the test and answers a mask the test sets. */
struct multi_queue {
	struct waitqueue_head q[MAX_QUEUES];
	int n;
	unsigned int mask;
};
constinit multi_queue mq = {};

unsigned int mq_poll(struct file *f, poll_table *wait)
{
	for (int i = 0; i < mq.n; i++)
		poll_wait(f, &mq.q[i], wait);
	return mq.mask;
}

constexpr file_operations mq_fops = {
	.poll = mq_poll,
	.release = mf_release,
};

int queued_on(struct waitqueue_head *q)
{
	int n = 0;
	struct list_head *p;
	list_for_each(p, &q->task_list)
		n++;
	return n;
}

void mq_reset(int n)
{
	mq.n = n;
	mq.mask = 0;
	for (int i = 0; i < MAX_QUEUES; i++)
		init_waitqueue_head(&mq.q[i]);
}

} // namespace

/*
 * The first 18 registrations use the inline entries, the rest pages of
 * 127 entries each, newest first; every registration holds a file
 * reference, and teardown takes each entry off its queue and drops it.
 */
KTEST(select, registrations_fill_inline_entries_then_pages, KTEST_STAGE_LATE)
{
	static const struct {
		int queues;
		int pages;
		int on_newest;	/* entries used on the newest page */
	} cases[] = {
		{ 1, 0, 0 },
		{ 18, 0, 0 },
		{ 19, 1, 1 },
		{ 18 + 127, 1, 127 },
		{ 18 + 127 + 1, 2, 1 },
	};
	static constinit memfile mf = {};
	mf_init(&mf);
	for (const auto &c : cases) {
		mq_reset(c.queues);
		struct file *f = mf_open(&mf, &mq_fops);
		KT_ASSERT(t, !IS_ERR(f));
		long before = file_count(f);
		poll_wait_set pws;
		poll_initwait(&pws);
		(void)mq_poll(f, &pws.pt);
		KT_EXPECT_EQ(t, pws.error, 0);
		KT_EXPECT_EQ(t, pws.inline_index, c.queues < 18 ? c.queues : 18);
		KT_EXPECT_EQ(t, file_count(f), before + c.queues);
		int pages = 0;
		for (poll_table_page *p = pws.table; p; p = p->next)
			pages++;
		KT_EXPECT_EQ(t, pages, c.pages);
		if (pws.table)
			KT_EXPECT_EQ(t, (int)(pws.table->entry - pws.table->entries), c.on_newest);
		int hooked = 0;
		for (int i = 0; i < c.queues; i++)
			hooked += queued_on(&mq.q[i]);
		KT_EXPECT_EQ(t, hooked, c.queues);
		poll_freewait(&pws);
		hooked = 0;
		for (int i = 0; i < c.queues; i++)
			hooked += queued_on(&mq.q[i]);
		KT_EXPECT_EQ(t, hooked, 0);
		KT_EXPECT_EQ(t, file_count(f), before);
		fput(f);
	}
	flush_delayed_fput();
}

/*
 * A wake-up whose key shares no bit with the registration's is ignored;
 * a matching or keyless one sets triggered, after which the sleep
 * returns at once and clears the flag.
 */
KTEST(select, wake_key_filter_and_triggered_flag, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long reg_key;
		unsigned long wake_key;
		bool triggers;
	} cases[] = {
		{ POLLIN | POLLRDNORM, POLLOUT | POLLWRNORM, false },
		{ POLLIN | POLLRDNORM, POLLIN, true },
		{ POLLOUT, 0, true },
		{ POLLPRI, POLLIN | POLLOUT | POLLERR, false },
	};
	static constinit memfile mf = {};
	mf_init(&mf);
	for (const auto &c : cases) {
		mq_reset(1);
		struct file *f = mf_open(&mf, &mq_fops);
		KT_ASSERT(t, !IS_ERR(f));
		poll_wait_set pws;
		poll_initwait(&pws);
		pws.pt._key = c.reg_key;
		(void)mq_poll(f, &pws.pt);
		__wake_up(&mq.q[0], __WAKE_NORMAL, 1, reinterpret_cast<void *>(c.wake_key));
		KT_EXPECT_EQ(t, pws.triggered != 0, c.triggers);
		if (c.triggers) {
			ktime_t never = KTIME_MAX;
			u64 t0 = ktime_get();
			KT_EXPECT_EQ(t, poll_schedule_timeout(&pws, TASK_INTERRUPTIBLE, &never, 0), -EINTR);
			KT_EXPECT(t, ktime_get() - t0 < 100 * NSEC_PER_MSEC);
			KT_EXPECT_EQ(t, pws.triggered, 0);
		}
		poll_freewait(&pws);
		fput(f);
	}
	flush_delayed_fput();
}

/* Invalid intervals are refused, 0/0 means no wait, and a huge one saturates. */
KTEST(select, timeout_intervals, KTEST_STAGE_LATE)
{
	static const struct {
		time64_t sec;
		s64 nsec;
		int err;
		bool zero;
		bool saturated;
	} cases[] = {
		{ -1, 0, -EINVAL, false, false },
		{ 0, 1000000000, -EINVAL, false, false },
		{ 0, -1, -EINVAL, false, false },
		{ 0, 0, 0, true, false },
		{ 2, 999999999, 0, false, false },
		{ INT64_MAX, 999999999, 0, false, true },
	};
	for (const auto &c : cases) {
		struct timespec64 now, to = { 12345, 678 };
		ktime_get_ts64(&now);
		KT_EXPECT_EQ(t, poll_select_set_timeout(&to, c.sec, c.nsec), c.err);
		if (c.err)
			continue;
		if (c.zero) {
			KT_EXPECT(t, to.tv_sec == 0 && to.tv_nsec == 0);
		} else if (c.saturated) {
			KT_EXPECT(t, to.tv_sec == INT64_MAX);
		} else {
			s64 d = (to.tv_sec - now.tv_sec) * NSEC_PER_SEC + (to.tv_nsec - now.tv_nsec);
			s64 want = c.sec * NSEC_PER_SEC + c.nsec;
			KT_EXPECT(t, d >= want && d < want + 50 * NSEC_PER_MSEC);
			KT_EXPECT(t, to.tv_nsec >= 0 && to.tv_nsec < NSEC_PER_SEC);
		}
	}
}

/*
 * Slack: a thousandth of the wait, a two-hundredth for a nice task,
 * capped at 100 ms, at least the task's timer slack, none for a
 * real-time task.
 */
KTEST(select, slack_follows_the_wait_and_the_task, KTEST_STAGE_LATE)
{
	enum kind { NORMAL, NICE, RT };
	static const struct {
		kind who;
		long wait_ms;
		u64 want_ns;
	} cases[] = {
		{ NORMAL, 10000, 10 * NSEC_PER_MSEC },
		{ NICE, 10000, 50 * NSEC_PER_MSEC },
		{ NORMAL, 1000000, 100 * NSEC_PER_MSEC },
		{ NICE, 30000, 100 * NSEC_PER_MSEC },
		{ NORMAL, 1, 0 },	/* under the timer slack: raised to it */
		{ NORMAL, -1000, 0 },	/* already past: raised to the timer slack */
		{ RT, 10000, 0 },
	};
	long old_nice = task_nice(current);
	int old_policy = (int)current->policy;
	struct sched_param old_param = { .sched_priority = (int)current->rt_priority };
	for (const auto &c : cases) {
		if (c.who == NICE)
			set_user_nice(current, 5);
		if (c.who == RT) {
			struct sched_param p = { .sched_priority = 10 };
			KT_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &p) == 0);
		}
		struct timespec64 end;
		ktime_get_ts64(&end);
		end.tv_sec += c.wait_ms / 1000;
		long ns = end.tv_nsec + (c.wait_ms % 1000) * NSEC_PER_MSEC;
		if (ns >= NSEC_PER_SEC) {
			ns -= NSEC_PER_SEC;
			end.tv_sec++;
		}
		if (ns < 0) {
			ns += NSEC_PER_SEC;
			end.tv_sec--;
		}
		end.tv_nsec = (s32)ns;
		u64 got = select_estimate_accuracy(&end);
		u64 want = c.want_ns;
		if (c.who != RT && want < current->timer_slack_ns)
			want = current->timer_slack_ns;
		/* The clock moves between the two reads: allow a millisecond's worth of the divisor. */
		KT_EXPECT(t, got <= want && got + 10 * NSEC_PER_USEC >= want);
		if (c.who == NICE)
			set_user_nice(current, old_nice);
		if (c.who == RT)
			KT_EXPECT_EQ(t, sched_setscheduler_nocheck(current, old_policy, &old_param), 0);
	}
}

namespace {

constexpr int NPIPES = 19;

struct user_area {
	int fds[2];
	struct {
		int fd;
		short events, revents;
	} pfd[2 * NPIPES + 4];
	unsigned long sets[3][4];
	struct timeval tv;
	struct timespec ts;
	unsigned long sigarg[2];
	sigset_t mask;
	char buf[64];
};
constexpr unsigned long UAREA = 0x2b000000;
constexpr unsigned long UAREA_PAGES = 1;
static_assert(sizeof(user_area) <= UAREA_PAGES * 4096);
constinit user_area ua __aligned(4096) = {};

struct user_window : ktest_user_pages {
	user_window() : ktest_user_pages(UAREA, &ua, UAREA_PAGES) {}
};

unsigned long uaddr(const void *p)
{
	return UAREA + (unsigned long)(static_cast<const char *>(p) - reinterpret_cast<const char *>(&ua));
}

void close_now(int fd)
{
	(void)sys_close((unsigned int)fd);
	flush_delayed_fput();
}

/* A pipe as (read end, write end). */
bool make_pipe(int *rd, int *wr)
{
	if (sys_pipe2(uaddr(ua.fds), 0))
		return false;
	*rd = ua.fds[0];
	*wr = ua.fds[1];
	return true;
}

void set_bit_in(unsigned long *set, int fd)
{
	set[fd / 32] |= 1UL << (fd % 32);
}

bool bit_in(const unsigned long *set, int fd)
{
	return set[fd / 32] & (1UL << (fd % 32));
}

/*
 * A SIGUSR2 marked pending on the running task for the calls' checks
 * (nothing is queued, so nothing is delivered), taken back at the end.
 */
struct fake_signal {
	fake_signal() { mark(true); }
	~fake_signal() { mark(false); }

	static void mark(bool on)
	{
		spin_lock_irq(&current->sighand->siglock);
		if (on)
			sigaddset(&current->pending.signal, SIGUSR2);
		else
			sigdelset(&current->pending.signal, SIGUSR2);
		recalc_sigpending();
		spin_unlock_irq(&current->sighand->siglock);
	}
};

/* What the writer thread does: wait until the poller sleeps, then write one byte. */
struct wake_job {
	struct task_struct *sleeper;
	struct file *file;
	int asleep;
};

int writer_thread(void *data)
{
	auto *job = static_cast<wake_job *>(data);
	__atomic_store_n(&job->asleep, ktest_wait_asleep(job->sleeper, TASK_INTERRUPTIBLE) ? 1 : 0,
			 __ATOMIC_RELEASE);
	char c = 'x';
	struct kvec kv = { &c, 1 };
	struct iov_iter it;
	(void)iov_iter_kvec(&it, ITER_KVEC | WRITE, &kv, 1, 1);
	loff_t pos = 0;
	(void)vfs_iter_write(job->file, &it, &pos);
	fput(job->file);
	ktest_wait_for_stop();
	return 0;
}

struct file *file_of(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = f.file;
	fdput(f);
	return file;
}

} // namespace

/*
 * select on pipes: readable and writable ends are reported in their
 * sets only, a set bit for a closed descriptor is EBADF, n beyond the
 * table is cut to it, and empty sets with a short time-out sleep and
 * write back a remaining time of 0.
 */
KTEST(select, select_reports_ready_ends_and_refuses_closed_ones, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	KT_EXPECT_EQ(t, sys_write((unsigned int)wr, uaddr(ua.buf), 1), 1L);

	memset(ua.sets, 0, sizeof(ua.sets));
	set_bit_in(ua.sets[0], rd);
	set_bit_in(ua.sets[0], wr);
	set_bit_in(ua.sets[1], rd);
	set_bit_in(ua.sets[1], wr);
	set_bit_in(ua.sets[2], rd);
	ua.tv = { 0, 0 };
	/* n far beyond the table: cut to it, not refused. */
	KT_EXPECT_EQ(t, sys_select(1 << 20, uaddr(ua.sets[0]), uaddr(ua.sets[1]), uaddr(ua.sets[2]), uaddr(&ua.tv)),
		     2L);
	KT_EXPECT(t, bit_in(ua.sets[0], rd) && !bit_in(ua.sets[0], wr));
	KT_EXPECT(t, !bit_in(ua.sets[1], rd) && bit_in(ua.sets[1], wr));
	KT_EXPECT(t, !bit_in(ua.sets[2], rd));

	/* A bit for a descriptor that is not open. */
	memset(ua.sets, 0, sizeof(ua.sets));
	set_bit_in(ua.sets[0], rd);
	set_bit_in(ua.sets[1], wr + 1);
	u64 t0 = ktime_get();
	ua.tv = { 5, 0 };
	KT_EXPECT_EQ(t, sys_select(wr + 2, uaddr(ua.sets[0]), uaddr(ua.sets[1]), 0, uaddr(&ua.tv)), -(long)EBADF);
	KT_EXPECT(t, ktime_get() - t0 < 1000 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, sys_select(-1, 0, 0, 0, 0), -(long)EINVAL);

	/* Nothing asked, a short time-out: sleeps it and writes back 0/0. */
	ua.tv = { 0, 30000 };
	t0 = ktime_get();
	KT_EXPECT_EQ(t, sys_select(0, 0, 0, 0, uaddr(&ua.tv)), 0L);
	KT_EXPECT(t, ktime_get() - t0 >= 30 * NSEC_PER_MSEC);
	KT_EXPECT(t, ua.tv.tv_sec == 0 && ua.tv.tv_usec == 0);

	/* Microseconds of a second or more fold into seconds; negative ones are invalid. */
	memset(ua.sets, 0, sizeof(ua.sets));
	set_bit_in(ua.sets[0], rd);
	ua.tv = { 0, 2500000 };
	KT_EXPECT_EQ(t, sys_select(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.tv)), 1L);
	long left_us = ua.tv.tv_sec * 1000000L + ua.tv.tv_usec;
	KT_EXPECT(t, ua.tv.tv_usec < 1000000 && left_us > 2000000 && left_us <= 2500000);
	ua.tv = { 0, -1 };
	KT_EXPECT_EQ(t, sys_select(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.tv)), -(long)EINVAL);
	KT_EXPECT_EQ(t, sys_select(rd + 1, uaddr(ua.sets[0]), 0, 0, 0x7ffffff0), -(long)EFAULT);
	KT_EXPECT_EQ(t, sys_select(rd + 1, 0x7ffffff0, 0, 0, 0), -(long)EFAULT);
	close_now(rd);
	close_now(wr);
}

/*
 * poll's per-record answers: a negative descriptor gets 0 and does not
 * count, a closed one POLLNVAL and counts, an open one what it was asked
 * for plus error and hang-up; more records than the open-files limit
 * are refused.
 */
KTEST(select, poll_records_get_their_own_answers, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	static const struct {
		int which;	/* 0 read end, 1 write end, 2 closed, 3 negative */
		short events;
		short want;
	} cases[] = {
		{ 3, POLLIN, 0 },
		{ 2, POLLIN, POLLNVAL },
		{ 0, POLLIN | POLLOUT, 0 },
		{ 1, POLLIN, 0 },
		{ 1, POLLOUT | POLLWRNORM | POLLPRI, POLLOUT | POLLWRNORM },
	};
	constexpr int N = sizeof(cases) / sizeof(cases[0]);
	int fds[] = { rd, wr, wr + 5, -7 };
	for (int i = 0; i < N; i++)
		ua.pfd[i] = { fds[cases[i].which], cases[i].events, 0x5555 };
	KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), N, 0), 2L);
	for (int i = 0; i < N; i++)
		KT_EXPECT_EQ(t, ua.pfd[i].revents, cases[i].want);

	/* Once the pipe has data and lost its writer, the read end reports both. */
	KT_EXPECT_EQ(t, sys_write((unsigned int)wr, uaddr(ua.buf), 1), 1L);
	close_now(wr);
	ua.pfd[0] = { rd, POLLIN, 0 };
	KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), 1, -1), 1L);
	KT_EXPECT_EQ(t, ua.pfd[0].revents, (short)(POLLIN | POLLHUP));

	unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
	KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), (unsigned int)limit + 1, 0), -(long)EINVAL);
	KT_EXPECT_EQ(t, sys_poll(0x7ffffff0, 2, 0), -(long)EFAULT);
	close_now(rd);
}

/*
 * A poll and a select over 19 idle pipes register 19 queues (one extra
 * page), sleep, and are woken by a kernel thread's write on the last
 * one, which alone is reported.
 */
KTEST(select, sleepers_on_nineteen_queues_wake_on_the_last, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd[NPIPES], wr[NPIPES];
	for (int i = 0; i < NPIPES; i++)
		KT_ASSERT(t, make_pipe(&rd[i], &wr[i]));
	for (int round = 0; round < 2; round++) {
		static constinit wake_job job = {};
		job = { current, get_file(file_of(wr[NPIPES - 1])), 0 };
		struct task_struct *k = ktest_kthread_on(writer_thread, &job, 1, "select-writer");
		KT_ASSERT(t, !IS_ERR(k));
		if (round == 0) {
			for (int i = 0; i < NPIPES; i++)
				ua.pfd[i] = { rd[i], POLLIN, 0 };
			KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), NPIPES, 5000), 1L);
			for (int i = 0; i < NPIPES - 1; i++)
				KT_EXPECT_EQ(t, ua.pfd[i].revents, 0);
			KT_EXPECT_EQ(t, ua.pfd[NPIPES - 1].revents, (short)POLLIN);
		} else {
			memset(ua.sets, 0, sizeof(ua.sets));
			for (int i = 0; i < NPIPES; i++)
				set_bit_in(ua.sets[0], rd[i]);
			KT_EXPECT_EQ(t, sys_select(wr[NPIPES - 1] + 1, uaddr(ua.sets[0]), 0, 0, 0), 1L);
			for (int i = 0; i < NPIPES; i++)
				KT_EXPECT_EQ(t, bit_in(ua.sets[0], rd[i]), i == NPIPES - 1);
		}
		(void)kthread_stop(k);
		KT_EXPECT_EQ(t, __atomic_load_n(&job.asleep, __ATOMIC_ACQUIRE), 1);
		KT_EXPECT_EQ(t, sys_read((unsigned int)rd[NPIPES - 1], uaddr(ua.buf), 1), 1L);
	}
	for (int i = 0; i < NPIPES; i++) {
		close_now(rd[i]);
		close_now(wr[i]);
	}
}

/*
 * Interrupted calls: poll leaves a restart record that resumes with the
 * same array and deadline; ppoll and select ask for a restart with no
 * handler, or end with EINTR when the task keeps its time-outs (and
 * leave the timeval alone).
 */
KTEST(select, interrupted_calls_restart_or_end, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	ua.pfd[0] = { rd, POLLIN, 0 };
	{
		fake_signal sig;
		KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), 1, 60000), -(long)ERESTART_RESTARTBLOCK);
	}
	struct restart_block *r = &current->restart_block;
	KT_EXPECT(t, r->fn == do_restart_poll);
	KT_EXPECT_EQ(t, r->arg[0], uaddr(ua.pfd));
	KT_EXPECT_EQ(t, r->arg[1], 1UL);
	KT_EXPECT_EQ(t, r->arg[2], 1UL);
	struct timespec64 now;
	ktime_get_ts64(&now);
	time64_t end_sec = (time64_t)((u64)(u32)r->arg[3] | (u64)(u32)r->arg[4] << 32);
	KT_EXPECT(t, end_sec >= now.tv_sec + 59 && end_sec <= now.tv_sec + 60);
	/* The restarted call sees the data that came meanwhile. */
	KT_EXPECT_EQ(t, sys_write((unsigned int)wr, uaddr(ua.buf), 1), 1L);
	KT_EXPECT_EQ(t, r->fn(r), 1L);
	KT_EXPECT_EQ(t, ua.pfd[0].revents, (short)POLLIN);
	KT_EXPECT_EQ(t, sys_read((unsigned int)rd, uaddr(ua.buf), 1), 1L);
	{
		fake_signal sig;
		KT_EXPECT_EQ(t, r->fn(r), -(long)ERESTART_RESTARTBLOCK);
		KT_EXPECT(t, r->fn == do_restart_poll);
		/* Without a time-out the record says so. */
		KT_EXPECT_EQ(t, sys_poll(uaddr(ua.pfd), 1, -1), -(long)ERESTART_RESTARTBLOCK);
		KT_EXPECT_EQ(t, r->arg[2], 0UL);
		ua.ts = { 30, 0 };
		KT_EXPECT_EQ(t, sys_ppoll(uaddr(ua.pfd), 1, uaddr(&ua.ts), 0, 0), -(long)ERESTARTNOHAND);
		KT_EXPECT(t, ua.ts.tv_sec == 29 || ua.ts.tv_sec == 30);

		memset(ua.sets, 0, sizeof(ua.sets));
		set_bit_in(ua.sets[0], rd);
		ua.tv = { 30, 0 };
		KT_EXPECT_EQ(t, sys_select(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.tv)), -(long)ERESTARTNOHAND);
		KT_EXPECT(t, ua.tv.tv_sec == 29 || ua.tv.tv_sec == 30);

		unsigned int old_personality = current->personality;
		current->personality |= 0x4000000;
		ua.tv = { 30, 0 };
		KT_EXPECT_EQ(t, sys_select(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.tv)), -(long)EINTR);
		KT_EXPECT(t, ua.tv.tv_sec == 30 && ua.tv.tv_usec == 0);
		current->personality = old_personality;
	}
	close_now(rd);
	close_now(wr);
}

/*
 * The temporary masks of pselect6 and ppoll: a wrong size is refused, a
 * finished call puts the old mask back, and an interrupted one keeps
 * the temporary mask (less SIGKILL and SIGSTOP) for the delivery with
 * the old one saved to be put back.
 */
KTEST(select, temporary_masks_stay_only_for_a_restart, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	sigset_t old = current->blocked;
	memset(&ua.mask, 0, sizeof(ua.mask));
	sigaddset(&ua.mask, SIGUSR1);
	sigaddset(&ua.mask, SIGKILL);
	sigaddset(&ua.mask, SIGSTOP);
	ua.ts = { 0, 0 };
	memset(ua.sets, 0, sizeof(ua.sets));
	set_bit_in(ua.sets[0], rd);

	ua.sigarg[0] = uaddr(&ua.mask);
	ua.sigarg[1] = 8;
	KT_EXPECT_EQ(t, sys_pselect6(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.ts), uaddr(ua.sigarg)),
		     -(long)EINVAL);
	KT_EXPECT_EQ(t, sys_ppoll(uaddr(ua.pfd), 0, uaddr(&ua.ts), uaddr(&ua.mask), 8), -(long)EINVAL);
	ua.sigarg[1] = sizeof(sigset_t);
	KT_EXPECT_EQ(t, sys_pselect6(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.ts), 0x7ffffff0), -(long)EFAULT);
	KT_EXPECT_EQ(t, sys_pselect6(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.ts), uaddr(ua.sigarg)), 0L);
	KT_EXPECT(t, memcmp(&current->blocked, &old, sizeof(old)) == 0);
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));

	for (int call = 0; call < 2; call++) {
		{
			fake_signal sig;
			set_bit_in(ua.sets[0], rd);
			ua.pfd[0] = { rd, POLLIN, 0 };
			ua.ts = { 10, 0 };
			long ret = call == 0 ? sys_pselect6(rd + 1, uaddr(ua.sets[0]), 0, 0, uaddr(&ua.ts),
							    uaddr(ua.sigarg))
					     : sys_ppoll(uaddr(ua.pfd), 1, uaddr(&ua.ts), uaddr(&ua.mask),
							 sizeof(sigset_t));
			KT_EXPECT_EQ(t, ret, -(long)ERESTARTNOHAND);
		}
		KT_EXPECT(t, test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
		KT_EXPECT(t, sigismember(&current->blocked, SIGUSR1));
		KT_EXPECT(t, !sigismember(&current->blocked, SIGKILL) && !sigismember(&current->blocked, SIGSTOP));
		KT_EXPECT(t, memcmp(&current->saved_sigmask, &old, sizeof(old)) == 0);
		clear_restore_sigmask();
		sigset_t back = old;
		set_current_blocked(&back);
	}
	close_now(rd);
	close_now(wr);
}
