/*
 * Event poll through its calls, on pipes and on test files, with user
 * buffers mapped by the test: level, edge and one-shot delivery with the
 * data and padding of the records, the control errors, a waiter woken
 * by a kernel thread through a nested instance, readiness that arrives
 * during a transfer, the loop, depth and path limits, item removal when
 * the watched file goes, the wake-up bit and its right (seen in the
 * descriptor information), and epoll_pwait's temporary mask.
 */
#include "test_file.h"

#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/eventpoll.h>
#include <vexor/fdtable.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/timekeeping.h>
#include <asm/ktest_user_window.h>
#include <uapi/eventpoll.h>

using namespace testfile;

namespace {

struct user_area {
	int fds[2];
	struct epoll_event ev;
	struct epoll_event out[8];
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

bool make_pipe(int *rd, int *wr)
{
	if (sys_pipe2(uaddr(ua.fds), 0))
		return false;
	*rd = ua.fds[0];
	*wr = ua.fds[1];
	return true;
}

long ctl(int epfd, int op, int fd, u32 events, u64 data = 0)
{
	ua.ev = { events, 0, data };
	return sys_epoll_ctl(epfd, op, fd, uaddr(&ua.ev));
}

long wait_for(int epfd, int max, int timeout)
{
	for (auto &e : ua.out)
		e = { 0, 0x5a5a5a5a, 0 };
	return sys_epoll_wait(epfd, uaddr(ua.out), max, timeout);
}

long put_byte(int wr)
{
	return sys_write((unsigned int)wr, uaddr(ua.buf), 1);
}

struct file *file_of(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = f.file;
	fdput(f);
	return file;
}

/* The descriptor information of an instance, as its show routine writes it. */
char info_buf[512];
const char *fdinfo(int epfd)
{
	static constinit struct seq_file m = {};
	m = {};
	m.buf = info_buf;
	m.size = sizeof(info_buf);
	memset(info_buf, 0, sizeof(info_buf));
	struct file *f = file_of(epfd);
	f->f_op->show_fdinfo(&m, f);
	if (m.count < sizeof(info_buf))
		info_buf[m.count] = '\0';
	return info_buf;
}

} // namespace

/*
 * A level-triggered item is returned by every wait while data is there,
 * an edge-triggered one once per wake-up, a one-shot one once and then
 * not until modified.  Data comes back unchanged, padding untouched.
 */
KTEST(eventpoll, level_edge_and_one_shot_delivery, KTEST_STAGE_LATE)
{
	static const struct {
		const char *name;
		u32 mode;
		int first, second;	/* events of two waits after one write */
		int after_write;	/* after a second write */
		int after_mod;		/* after re-arming with MOD */
	} cases[] = {
		{ "level", 0, 1, 1, 1, 1 },
		{ "edge", EPOLLET, 1, 0, 1, 1 },
		{ "one-shot", EPOLLONESHOT, 1, 0, 0, 1 },
	};
	own_table tbl;
	user_window w;
	for (const auto &c : cases) {
		int rd, wr;
		KT_ASSERT(t, make_pipe(&rd, &wr));
		int ep = (int)sys_epoll_create1(0);
		KT_ASSERT(t, ep >= 0);
		const u64 data = 0x123456789abcdef0ULL;
		KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, rd, EPOLLIN | c.mode, data), 0L);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 0L);
		KT_EXPECT_EQ(t, put_byte(wr), 1L);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), (long)c.first);
		KT_EXPECT_EQ(t, ua.out[0].events, (u32)EPOLLIN);
		KT_EXPECT_EQ(t, ua.out[0].data, data);
		KT_EXPECT_EQ(t, ua.out[0].pad, 0x5a5a5a5au);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), (long)c.second);
		KT_EXPECT_EQ(t, put_byte(wr), 1L);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), (long)c.after_write);
		KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_MOD, rd, EPOLLIN | c.mode, data + 1), 0L);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), (long)c.after_mod);
		if (c.after_mod)
			KT_EXPECT_EQ(t, ua.out[0].data, data + 1);
		/* Consumed, nothing is reported whatever the mode. */
		KT_EXPECT_EQ(t, sys_read((unsigned int)rd, uaddr(ua.buf), sizeof(ua.buf)), 2L);
		KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 0L);
		close_now(ep);
		close_now(rd);
		close_now(wr);
	}
}

namespace {

unsigned int always_poll(struct file *, poll_table *) { return POLLIN; }
constexpr file_operations no_poll_fops = { .release = mf_release };
constexpr file_operations ready_fops = { .poll = always_poll, .release = mf_release };

} // namespace

/* Each refusal of the control and wait calls, one per row. */
KTEST(eventpoll, control_and_wait_errors, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	static constinit memfile mf = {};
	mf_init(&mf);
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int ep = (int)sys_epoll_create1(EPOLL_CLOEXEC);
	KT_ASSERT(t, ep >= 0);
	KT_EXPECT(t, get_close_on_exec((unsigned int)ep));
	int nopoll = mf_open_fd(&mf, &no_poll_fops);
	KT_ASSERT(t, nopoll >= 0);
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, rd, EPOLLIN), 0L);
	const int closed = nopoll + 3;

	const struct {
		const char *what;
		long got;
		long want;
	} rows[] = {
		{ "create1 with other flags", sys_epoll_create1(O_NONBLOCK), -EINVAL },
		{ "create with size 0", sys_epoll_create(0), -EINVAL },
		{ "add twice", ctl(ep, EPOLL_CTL_ADD, rd, EPOLLIN), -EEXIST },
		{ "delete what is not there", ctl(ep, EPOLL_CTL_DEL, wr, 0), -ENOENT },
		{ "modify what is not there", ctl(ep, EPOLL_CTL_MOD, wr, EPOLLOUT), -ENOENT },
		{ "unknown operation", ctl(ep, 7, rd, EPOLLIN), -EINVAL },
		{ "watching itself", ctl(ep, EPOLL_CTL_ADD, ep, EPOLLIN), -EINVAL },
		{ "not an instance", ctl(rd, EPOLL_CTL_ADD, wr, EPOLLOUT), -EINVAL },
		{ "closed instance", ctl(closed, EPOLL_CTL_ADD, rd, EPOLLIN), -EBADF },
		{ "closed target", ctl(ep, EPOLL_CTL_ADD, closed, EPOLLIN), -EBADF },
		{ "target without poll", ctl(ep, EPOLL_CTL_ADD, nopoll, EPOLLIN), -EPERM },
		{ "event out of reach", sys_epoll_ctl(ep, EPOLL_CTL_ADD, wr, 0x7ffffff8), -EFAULT },
		{ "delete ignores the event", sys_epoll_ctl(ep, EPOLL_CTL_DEL, rd, 0x7ffffff8), 0 },
		{ "no events", sys_epoll_wait(ep, uaddr(ua.out), 0, 0), -EINVAL },
		{ "too many events", sys_epoll_wait(ep, uaddr(ua.out), 0x8000000, 0), -EINVAL },
		{ "array out of reach", sys_epoll_wait(ep, 0x7ffff100, 0x100, 0), -EFAULT },
		{ "wait on a pipe", sys_epoll_wait(rd, uaddr(ua.out), 1, 0), -EINVAL },
		{ "wait on a closed one", sys_epoll_wait(closed, uaddr(ua.out), 1, 0), -EBADF },
		{ "pwait mask size", sys_epoll_pwait(ep, uaddr(ua.out), 1, 0, uaddr(&ua.mask), 8), -EINVAL },
	};
	for (const auto &r : rows) {
		if (r.got != r.want)
			ktest_printf("ktest:   row: %s\n", r.what);
		KT_EXPECT_EQ(t, r.got, r.want);
	}
	/* A full set of ready records stops at the maximum; the rest wait for the next call. */
	int fds[3];
	for (int &fd : fds) {
		fd = mf_open_fd(&mf, &ready_fops);
		KT_ASSERT(t, fd >= 0);
		KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, fd, EPOLLIN, (u64)fd), 0L);
	}
	KT_EXPECT_EQ(t, wait_for(ep, 2, 0), 2L);
	KT_EXPECT_EQ(t, ua.out[2].events, 0u);
	KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 3L);
	close_now(nopoll);
	close_now(ep);
	for (int fd : fds)
		close_now(fd);
	close_now(rd);
	close_now(wr);
}

namespace {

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

} // namespace

/*
 * An outer instance watches an inner one that watches a pipe: a waiter
 * on the outer one sleeps until a kernel thread writes, the inner
 * instance reports readable to poll, and an empty wait with a time-out
 * sleeps it out.
 */
KTEST(eventpoll, nested_instances_pass_readiness_up, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int inner = (int)sys_epoll_create(1), outer = (int)sys_epoll_create(1);
	KT_ASSERT(t, inner >= 0 && outer >= 0);
	KT_EXPECT_EQ(t, ctl(inner, EPOLL_CTL_ADD, rd, EPOLLIN, 1), 0L);
	KT_EXPECT_EQ(t, ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 2), 0L);

	u64 t0 = ktime_get();
	KT_EXPECT_EQ(t, wait_for(outer, 8, 40), 0L);
	KT_EXPECT(t, ktime_get() - t0 >= 40 * NSEC_PER_MSEC);

	static constinit wake_job job = {};
	job = { current, get_file(file_of(wr)), 0 };
	struct task_struct *k = ktest_kthread_on(writer_thread, &job, 1, "epoll-writer");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, wait_for(outer, 8, 5000), 1L);
	KT_EXPECT_EQ(t, ua.out[0].data, 2ULL);
	KT_EXPECT_EQ(t, ua.out[0].events, (u32)EPOLLIN);
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, __atomic_load_n(&job.asleep, __ATOMIC_ACQUIRE), 1);

	struct file *inner_file = file_of(inner);
	KT_EXPECT_EQ(t, inner_file->f_op->poll(inner_file, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	KT_EXPECT_EQ(t, wait_for(inner, 8, 0), 1L);
	KT_EXPECT_EQ(t, ua.out[0].data, 1ULL);
	/* Drained, the inner instance is no longer readable and drops the item from its ready list. */
	KT_EXPECT_EQ(t, sys_read((unsigned int)rd, uaddr(ua.buf), 1), 1L);
	KT_EXPECT_EQ(t, inner_file->f_op->poll(inner_file, nullptr), 0u);
	KT_EXPECT_EQ(t, wait_for(outer, 8, 0), 0L);
	close_now(outer);
	close_now(inner);
	close_now(rd);
	close_now(wr);
}

namespace {

/* A file that signals readiness again on its own queue the first time it is asked during a transfer. */
struct rearming {
	struct waitqueue_head q;
	int fire;
};
constinit rearming rearm = {};

unsigned int rearming_poll(struct file *f, poll_table *wait)
{
	poll_wait(f, &rearm.q, wait);
	if (poll_does_not_wait(wait) && rearm.fire) {
		rearm.fire = 0;
		wake_up_poll(&rearm.q, POLLIN);
	}
	return POLLIN;
}

constexpr file_operations rearming_fops = { .poll = rearming_poll, .release = mf_release };

} // namespace

/*
 * Readiness that arrives while events are being copied out goes to the
 * overflow chain and is merged back: an edge-triggered item woken then
 * is reported by the next wait, and only by that one.
 */
KTEST(eventpoll, readiness_during_a_transfer_is_kept, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	static constinit memfile mf = {};
	mf_init(&mf);
	init_waitqueue_head(&rearm.q);
	rearm.fire = 0;
	int fd = mf_open_fd(&mf, &rearming_fops);
	KT_ASSERT(t, fd >= 0);
	int ep = (int)sys_epoll_create1(0);
	KT_ASSERT(t, ep >= 0);
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, 9), 0L);
	rearm.fire = 1;
	KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 1L);
	KT_EXPECT_EQ(t, rearm.fire, 0);
	KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 1L);
	KT_EXPECT_EQ(t, ua.out[0].data, 9ULL);
	KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 0L);
	close_now(ep);
	close_now(fd);
}

/*
 * Loops and depth: A watching B makes B watching A a loop; a target
 * with a chain of four instances below it is accepted, with five it is
 * refused.
 */
KTEST(eventpoll, loops_and_nesting_depth, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int a = (int)sys_epoll_create1(0), b = (int)sys_epoll_create1(0);
	KT_ASSERT(t, a >= 0 && b >= 0);
	KT_EXPECT_EQ(t, ctl(a, EPOLL_CTL_ADD, b, EPOLLIN), 0L);
	KT_EXPECT_EQ(t, ctl(b, EPOLL_CTL_ADD, a, EPOLLIN), -(long)ELOOP);
	close_now(a);
	close_now(b);

	static const struct {
		int below;	/* instances chained below the target */
		long want;
	} cases[] = { { 4, 0 }, { 5, -ELOOP } };
	for (const auto &c : cases) {
		int chain[6];
		for (int i = 0; i <= c.below; i++) {
			chain[i] = (int)sys_epoll_create1(0);
			KT_ASSERT(t, chain[i] >= 0);
		}
		for (int i = c.below - 1; i >= 0; i--)
			KT_EXPECT_EQ(t, ctl(chain[i], EPOLL_CTL_ADD, chain[i + 1], EPOLLIN), 0L);
		int top = (int)sys_epoll_create1(0);
		KT_EXPECT_EQ(t, ctl(top, EPOLL_CTL_ADD, chain[0], EPOLLIN), c.want);
		close_now(top);
		for (int i = 0; i <= c.below; i++)
			close_now(chain[i]);
	}
}

/*
 * Wake-up paths: any number of unwatched instances may watch one file,
 * but 500 paths through watched instances are the most; the 501st add
 * fails and leaves its instance without the item.
 */
KTEST(eventpoll, the_501st_path_of_length_two_is_refused, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	constexpr int N = 501;
	static constinit int mid[N];
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int top = (int)sys_epoll_create1(0);
	KT_ASSERT(t, top >= 0);
	for (int i = 0; i < N; i++) {
		mid[i] = (int)sys_epoll_create1(0);
		KT_ASSERT(t, mid[i] >= 0);
		KT_ASSERT(t, ctl(top, EPOLL_CTL_ADD, mid[i], EPOLLIN) == 0);
	}
	for (int i = 0; i < N - 1; i++)
		KT_ASSERT(t, ctl(mid[i], EPOLL_CTL_ADD, rd, EPOLLIN) == 0);
	KT_EXPECT_EQ(t, ctl(mid[N - 1], EPOLL_CTL_ADD, rd, EPOLLIN), -(long)EINVAL);
	KT_EXPECT_EQ(t, ctl(mid[N - 1], EPOLL_CTL_DEL, rd, 0), -(long)ENOENT);
	/* Paths of one, from unwatched instances, are not counted. */
	int plain[3];
	for (int &p : plain) {
		p = (int)sys_epoll_create1(0);
		KT_EXPECT_EQ(t, ctl(p, EPOLL_CTL_ADD, rd, EPOLLIN), 0L);
	}
	/* Each of the 500 still delivers. */
	KT_EXPECT_EQ(t, put_byte(wr), 1L);
	KT_EXPECT_EQ(t, wait_for(top, 8, 0), 8L);
	KT_EXPECT_EQ(t, wait_for(mid[N - 2], 8, 0), 1L);
	KT_EXPECT_EQ(t, wait_for(mid[N - 1], 8, 0), 0L);
	for (int p : plain)
		close_now(p);
	close_now(top);
	for (int i = 0; i < N; i++)
		(void)sys_close((unsigned int)mid[i]);
	close_now(rd);
	close_now(wr);
}

/*
 * Items go with the watched file, not with a descriptor: closing one of
 * two descriptors keeps both items, closing the last removes them from
 * every instance (and gives the watch count back).
 */
KTEST(eventpoll, items_go_when_the_file_goes, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int rd2 = (int)sys_dup((unsigned int)rd);
	KT_ASSERT(t, rd2 >= 0);
	int e1 = (int)sys_epoll_create1(0), e2 = (int)sys_epoll_create1(0);
	atomic_t *watches = &current_user()->epoll_watches;
	int before = atomic_read(watches);
	KT_EXPECT_EQ(t, ctl(e1, EPOLL_CTL_ADD, rd, EPOLLIN, 1), 0L);
	KT_EXPECT_EQ(t, ctl(e1, EPOLL_CTL_ADD, rd2, EPOLLIN, 2), 0L);
	KT_EXPECT_EQ(t, ctl(e2, EPOLL_CTL_ADD, rd, EPOLLIN, 3), 0L);
	KT_EXPECT_EQ(t, atomic_read(watches), before + 3);
	KT_EXPECT_EQ(t, put_byte(wr), 1L);
	close_now(rd);
	KT_EXPECT_EQ(t, wait_for(e1, 8, 0), 2L);
	KT_EXPECT_EQ(t, wait_for(e2, 8, 0), 1L);
	close_now(rd2);
	KT_EXPECT_EQ(t, atomic_read(watches), before);
	KT_EXPECT_EQ(t, wait_for(e1, 8, 0), 0L);
	KT_EXPECT_EQ(t, wait_for(e2, 8, 0), 0L);
	KT_EXPECT_STREQ(t, fdinfo(e1), "");
	close_now(e1);
	close_now(e2);
	close_now(wr);
}

/*
 * The descriptor information lists items in tree order with error and
 * hang-up added; the wake-up bit is kept only with the right to block
 * suspend.
 */
KTEST(eventpoll, fdinfo_and_the_wakeup_right, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int ep = (int)sys_epoll_create1(0);
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, rd, EPOLLIN | EPOLLWAKEUP, 0xabcULL), 0L);

	struct cred *weak = prepare_creds();
	KT_ASSERT(t, weak);
	cap_lower(&weak->cap_effective, CAP_BLOCK_SUSPEND);
	const struct cred *old = override_creds(weak);
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, wr, EPOLLOUT | EPOLLWAKEUP | EPOLLET, 0x1122334455667788ULL), 0L);
	revert_creds(old);
	put_cred(weak);

	char want[256];
	snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx\ntfd: %8d events: %8x data: %16llx\n", rd,
		 EPOLLIN | EPOLLWAKEUP | EPOLLERR | EPOLLHUP, 0xabcULL, wr, EPOLLOUT | EPOLLET | EPOLLERR | EPOLLHUP,
		 0x1122334455667788ULL);
	/* Tree order is file address order; the pair may come either way round. */
	char swapped[256];
	snprintf(swapped, sizeof(swapped),
		 "tfd: %8d events: %8x data: %16llx\ntfd: %8d events: %8x data: %16llx\n", wr,
		 EPOLLOUT | EPOLLET | EPOLLERR | EPOLLHUP, 0x1122334455667788ULL, rd,
		 EPOLLIN | EPOLLWAKEUP | EPOLLERR | EPOLLHUP, 0xabcULL);
	const bool rd_first = file_of(rd) < file_of(wr);
	KT_EXPECT_STREQ(t, fdinfo(ep), rd_first ? want : swapped);

	/* Both deliver: the read end readable, the write end (edge-triggered) writable. */
	KT_EXPECT_EQ(t, put_byte(wr), 1L);
	KT_EXPECT_EQ(t, wait_for(ep, 8, 0), 2L);
	close_now(ep);
	close_now(rd);
	close_now(wr);
}

/*
 * epoll_pwait: a wait cut short by a signal keeps the given mask for
 * the delivery and saves the old one; a finished wait puts it back.
 */
KTEST(eventpoll, pwait_mask_stays_only_for_the_signal, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int ep = (int)sys_epoll_create1(0);
	KT_ASSERT(t, ep >= 0);
	sigset_t old = current->blocked;
	memset(&ua.mask, 0, sizeof(ua.mask));
	sigaddset(&ua.mask, SIGUSR1);
	KT_EXPECT_EQ(t, sys_epoll_pwait(ep, uaddr(ua.out), 1, 0, uaddr(&ua.mask), sizeof(sigset_t)), 0L);
	KT_EXPECT(t, memcmp(&current->blocked, &old, sizeof(old)) == 0);
	KT_EXPECT_EQ(t, sys_epoll_pwait(ep, uaddr(ua.out), 1, 0, 0x7ffffff0, sizeof(sigset_t)), -(long)EFAULT);

	spin_lock_irq(&current->sighand->siglock);
	sigaddset(&current->pending.signal, SIGUSR2);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	KT_EXPECT_EQ(t, sys_epoll_pwait(ep, uaddr(ua.out), 1, -1, uaddr(&ua.mask), sizeof(sigset_t)), -(long)EINTR);
	KT_EXPECT(t, test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
	KT_EXPECT(t, sigismember(&current->blocked, SIGUSR1));
	KT_EXPECT(t, memcmp(&current->saved_sigmask, &old, sizeof(old)) == 0);
	spin_lock_irq(&current->sighand->siglock);
	sigdelset(&current->pending.signal, SIGUSR2);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	clear_restore_sigmask();
	set_current_blocked(&old);
	close_now(ep);
}

/* The per-user watch limit refuses the add past it with ENOSPC and counts nothing for it. */
KTEST(eventpoll, watch_limit_refuses_with_enospc, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	int rd, wr;
	KT_ASSERT(t, make_pipe(&rd, &wr));
	int ep = (int)sys_epoll_create1(0);
	KT_ASSERT(t, ep >= 0);
	auto *limit = static_cast<unsigned long *>(epoll_table[0].data);
	KT_EXPECT_STREQ(t, epoll_table[0].procname, "max_user_watches");
	KT_EXPECT(t, *limit > 1000);
	const unsigned long saved = *limit;
	atomic_t *watches = &current_user()->epoll_watches;
	*limit = (unsigned long)atomic_read(watches) + 1;
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, rd, EPOLLIN), 0L);
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, wr, EPOLLOUT), -(long)ENOSPC);
	KT_EXPECT_EQ(t, (unsigned long)atomic_read(watches), *limit);
	*limit = saved;
	KT_EXPECT_EQ(t, ctl(ep, EPOLL_CTL_ADD, wr, EPOLLOUT), 0L);
	close_now(ep);
	close_now(rd);
	close_now(wr);
}
