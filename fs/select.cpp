/*
 * select, pselect6, poll and ppoll: ask many open files at once whether
 * they are ready, and sleep until one is, a signal comes or the deadline
 * passes.
 *
 * A call hands each file's poll operation a table whose callback
 * (__pollwait) hooks an entry of the call's waiting context into every
 * wait queue the file names.  A wake-up on such a queue sets the
 * context's triggered flag and wakes the caller, so a readiness change
 * between the last check and the sleep is never lost: the caller does
 * not sleep when triggered is set.  Once a pass has registered on every
 * queue (or something counted), later passes only ask.  The entries hold
 * file references until the call tears them down.
 *
 * Deadlines are absolute monotonic times; the remaining time goes back
 * to the user's timeval or timespec unless the task has sticky
 * time-outs.  Relies on the wait queues, the high-resolution sleep, the
 * descriptor table and the signal masks.
 */
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/hrtimer.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/sched_clock.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <asm/uaccess.h>

extern "C" {
/*
 * The network core's busy-poll setting; until sockets exist nothing
 * answers with the busy-poll bit, and the setting stays 0.
 */
__attribute__((weak)) constinit unsigned int sysctl_net_busy_poll = 0;
}

namespace {

constexpr unsigned int POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned int POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned int POLLEX_SET = POLLPRI;

constexpr long MAX_SLACK = 100 * NSEC_PER_MSEC;
constexpr unsigned int STICKY_TIMEOUTS = 0x4000000;
constexpr unsigned long PAGE = 4096;

} // namespace

static_assert(sizeof(poll_table_entry) == 32 && sizeof(poll_table_page) <= PAGE);
static_assert(sizeof(poll_table_page::entries) / sizeof(poll_table_entry) == 127);

namespace {

bool poll_table_full(const poll_table_page *table)
{
	return table->entry == table->entries + sizeof(table->entries) / sizeof(table->entries[0]);
}

/* A free entry, or null with the context's error set when a page could not be had. */
poll_table_entry *poll_get_entry(poll_wait_set *p)
{
	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;
	poll_table_page *table = p->table;
	if (!table || poll_table_full(table)) {
		auto *fresh = reinterpret_cast<poll_table_page *>(__get_free_page(GFP_KERNEL));
		if (!fresh) {
			p->error = -ENOMEM;
			return nullptr;
		}
		fresh->entry = fresh->entries;
		fresh->next = table;
		p->table = fresh;
		table = fresh;
	}
	return table->entry++;
}

void free_poll_entry(poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

poll_wait_set *entry_context(wait_queue_entry *wait)
{
	return reinterpret_cast<poll_wait_set *>(wait->task);
}

} // namespace

extern "C" {

void poll_initwait(struct poll_wait_set *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->table = nullptr;
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->inline_index = 0;
}

void poll_freewait(struct poll_wait_set *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	poll_table_page *p = pwq->table;
	while (p) {
		poll_table_entry *entry = p->entry;
		while (entry > p->entries)
			free_poll_entry(--entry);
		poll_table_page *old = p;
		p = p->next;
		free_page(reinterpret_cast<unsigned long>(old));
	}
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

void __pollwait(struct file *filp, struct waitqueue_head *wait_address, poll_table *p)
{
	poll_wait_set *pwq = container_of(p, poll_wait_set, pt);
	poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.task = reinterpret_cast<struct task_struct *>(pwq);
	add_wait_queue(wait_address, &entry->wait);
}

/* Called with the woken queue's lock held and interrupts off. */
int pollwake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
	if (key && !(reinterpret_cast<unsigned long>(key) & entry->key))
		return 0;
	poll_wait_set *pwq = entry_context(wait);
	struct wait_queue_entry dummy;
	init_waitqueue_entry(&dummy, pwq->polling_task);
	/* The caller tests triggered after setting its state; it must see the flag before the wake-up. */
	smp_wmb();
	__atomic_store_n(&pwq->triggered, 1, __ATOMIC_RELAXED);
	return default_wake_function(&dummy, mode, sync, key);
}

int poll_schedule_timeout(struct poll_wait_set *pwq, int state, ktime_t *expires, unsigned long slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!__atomic_load_n(&pwq->triggered, __ATOMIC_RELAXED))
		rc = schedule_hrtimeout_range(expires, (u32)slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	/* The next pass must see what the waker changed before it set triggered. */
	smp_store_mb(pwq->triggered, 0);
	return rc;
}

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec)
{
	if (sec < 0 || (u64)nsec >= (u64)NSEC_PER_SEC)
		return -EINVAL;
	if (!sec && !nsec) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
		return 0;
	}
	struct timespec64 now;
	ktime_get_ts64(&now);
	s64 ns = (s64)now.tv_nsec + nsec;
	time64_t carry = ns >= NSEC_PER_SEC ? 1 : 0;
	/* now.tv_sec is small and positive: only sec can carry the sum past the largest time. */
	if (sec > INT64_MAX - now.tv_sec - carry) {
		to->tv_sec = INT64_MAX;
		to->tv_nsec = 0;
		return 0;
	}
	to->tv_sec = now.tv_sec + sec + carry;
	to->tv_nsec = (s32)(ns - carry * NSEC_PER_SEC);
	return 0;
}

u64 select_estimate_accuracy(struct timespec64 *end_time)
{
	if (rt_task(current))
		return 0;
	struct timespec64 now;
	ktime_get_ts64(&now);
	time64_t sec = end_time->tv_sec - now.tv_sec;
	s64 nsec = (s64)end_time->tv_nsec - now.tv_nsec;
	if (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec--;
	}
	u64 slack;
	if (sec < 0) {
		slack = 0;
	} else {
		long divfactor = task_nice(current) > 0 ? 200 : 1000;
		long per_sec = NSEC_PER_SEC / divfactor;
		if (sec > MAX_SLACK / per_sec)
			slack = MAX_SLACK;
		else
			slack = (u64)((long)nsec / divfactor) + (u64)sec * (u64)per_sec;
		if (slack > (u64)MAX_SLACK)
			slack = MAX_SLACK;
	}
	if (slack < current->timer_slack_ns)
		slack = current->timer_slack_ns;
	return slack;
}

} // extern "C"

namespace {

/* The remaining time written back to tsp, unless the task keeps its time-outs; see the file comment. */
int poll_select_copy_remaining(struct timespec64 *end_time, unsigned long p, bool timeval, int ret)
{
	if (!p || (!end_time->tv_sec && !end_time->tv_nsec))
		return ret;
	if (!(current->personality & STICKY_TIMEOUTS)) {
		struct timespec64 now;
		ktime_get_ts64(&now);
		time64_t sec = end_time->tv_sec - now.tv_sec;
		s64 nsec = (s64)end_time->tv_nsec - now.tv_nsec;
		if (nsec < 0) {
			nsec += NSEC_PER_SEC;
			sec--;
		}
		if (sec < 0)
			sec = nsec = 0;
		if (sec > INT32_MAX)
			sec = INT32_MAX;
		unsigned long left;
		if (timeval) {
			struct timeval rtv = { (s32)sec, (s32)nsec / (s32)NSEC_PER_USEC };
			left = copy_to_user(user_ptr<struct timeval>(p), &rtv, sizeof(rtv));
		} else {
			struct timespec rts = { (s32)sec, (s32)nsec };
			left = copy_to_user(user_ptr<struct timespec>(p), &rts, sizeof(rts));
		}
		if (!left)
			return ret;
	}
	/* Nothing written: a restart would wait the whole time again, so the call ends here. */
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

/* Busy polling's clock: about a microsecond per unit. */
unsigned long busy_loop_us_clock()
{
	return (unsigned long)(local_clock() >> 10);
}

bool net_busy_loop_on()
{
	return __atomic_load_n(&sysctl_net_busy_poll, __ATOMIC_RELAXED) != 0;
}

unsigned long busy_loop_end_time()
{
	return busy_loop_us_clock() + __atomic_load_n(&sysctl_net_busy_poll, __ATOMIC_RELAXED);
}

bool busy_loop_timeout(unsigned long end_time)
{
	return (long)(busy_loop_us_clock() - end_time) > 0;
}

constexpr int BITS = 32;

/* The six bitmaps of one select call: three asked, three answered. */
struct fd_set_bits {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

unsigned long fds_bytes(int n)
{
	return (unsigned long)((n + BITS - 1) / BITS) * sizeof(unsigned long);
}

int get_fd_set(int n, unsigned long ufdset, unsigned long *fdset)
{
	unsigned long nr = fds_bytes(n);
	if (ufdset)
		return copy_from_user(fdset, user_ptr<unsigned long>(ufdset), nr) ? -EFAULT : 0;
	memset(fdset, 0, nr);
	return 0;
}

int set_fd_set(int n, unsigned long ufdset, const unsigned long *fdset)
{
	if (ufdset)
		return copy_to_user(user_ptr<unsigned long>(ufdset), fdset, fds_bytes(n)) ? -EFAULT : 0;
	return 0;
}

/* The highest descriptor set in any of the sets, plus one; -EBADF when one of them is not open. */
int max_select_fd(int n, const fd_set_bits *fds)
{
	rcu_read_lock();
	struct fdtable *fdt = files_fdtable(current->files);
	const unsigned long *open_fds = fdt->open_fds;
	int max = 0;
	int words = (n + BITS - 1) / BITS;
	for (int i = words - 1; i >= 0; i--) {
		unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
		if (i == n / BITS && n % BITS)
			set &= (1UL << (n % BITS)) - 1;
		if (!set)
			continue;
		if (set & ~open_fds[i]) {
			rcu_read_unlock();
			return -EBADF;
		}
		if (!max)
			max = i * BITS + (BITS - __builtin_clzl(set));
	}
	rcu_read_unlock();
	return max;
}

void wait_key_set(poll_table *wait, unsigned long in, unsigned long out, unsigned long bit,
		  unsigned int busy_flag)
{
	wait->_key = POLLEX_SET | busy_flag;
	if (in & bit)
		wait->_key |= POLLIN_SET;
	if (out & bit)
		wait->_key |= POLLOUT_SET;
}

unsigned int file_poll(struct file *file, poll_table *wait)
{
	if (file->f_op && file->f_op->poll)
		return file->f_op->poll(file, wait);
	return DEFAULT_POLLMASK;
}

int do_select(int n, fd_set_bits *fds, struct timespec64 *end_time)
{
	int retval = max_select_fd(n, fds);
	if (retval < 0)
		return retval;
	n = retval;

	poll_wait_set table;
	poll_initwait(&table);
	poll_table *wait = &table.pt;
	bool timed_out = false;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		wait->_qproc = nullptr;
		timed_out = true;
	}
	unsigned long slack = 0;
	if (end_time && !timed_out)
		slack = (unsigned long)select_estimate_accuracy(end_time);

	ktime_t expire, *to = nullptr;
	unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
	unsigned long busy_end = 0;
	retval = 0;
	for (;;) {
		bool can_busy_loop = false;
		unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;
		unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
		for (int i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in = *inp++, out = *outp++, ex = *exp++;
			unsigned long all_bits = in | out | ex;
			if (!all_bits) {
				i += BITS;
				continue;
			}
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			unsigned long bit = 1;
			for (int j = 0; j < BITS && i < n; ++j, ++i, bit <<= 1) {
				if (!(bit & all_bits))
					continue;
				struct fd f = fdget((unsigned int)i);
				if (!f.file)
					continue;
				wait_key_set(wait, in, out, bit, busy_flag);
				unsigned int mask = file_poll(f.file, wait);
				fdput(f);
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if (retval) {
					can_busy_loop = false;
					busy_flag = 0;
				} else if (busy_flag & mask) {
					can_busy_loop = true;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
			cond_resched();
		}
		wait->_qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (can_busy_loop && !need_resched()) {
			if (!busy_end) {
				busy_end = busy_loop_end_time();
				continue;
			}
			if (!busy_loop_timeout(busy_end))
				continue;
		}
		busy_flag = 0;
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	poll_freewait(&table);
	return retval;
}

/* Six sets of up to 42 bytes fit the stack area; larger calls allocate theirs. */
constexpr unsigned long SELECT_STACK_ALLOC = 256;

} // namespace

extern "C" int core_sys_select(int n, unsigned long inp, unsigned long outp, unsigned long exp,
			       struct timespec64 *end_time)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	unsigned int max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	unsigned long stack_fds[SELECT_STACK_ALLOC / sizeof(unsigned long)];
	unsigned long size = fds_bytes(n);
	unsigned long *bits = stack_fds;
	if (size > sizeof(stack_fds) / 6) {
		bits = static_cast<unsigned long *>(kmalloc(6 * size, GFP_KERNEL));
		if (!bits)
			return -ENOMEM;
	}
	unsigned long words = size / sizeof(unsigned long);
	fd_set_bits fds = {
		.in = bits,
		.out = bits + words,
		.ex = bits + 2 * words,
		.res_in = bits + 3 * words,
		.res_out = bits + 4 * words,
		.res_ex = bits + 5 * words,
	};
	int ret;
	if ((ret = get_fd_set(n, inp, fds.in)) || (ret = get_fd_set(n, outp, fds.out)) ||
	    (ret = get_fd_set(n, exp, fds.ex)))
		goto out;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	if (set_fd_set(n, inp, fds.res_in) || set_fd_set(n, outp, fds.res_out) || set_fd_set(n, exp, fds.res_ex))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kfree(bits);
	return ret;
}

extern "C" long sys_select(int n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tvp)
{
	struct timespec64 end_time = {}, *to = nullptr;
	if (tvp) {
		struct timeval tv;
		if (copy_from_user(&tv, user_ptr<struct timeval>(tvp), sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, (time64_t)tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
					    (s64)(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	int ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_copy_remaining(&end_time, tvp, true, ret);
}

namespace {

/*
 * Reads the temporary mask of pselect6 or ppoll and installs it, keeping
 * the old one in *saved: 0, -EINVAL for a wrong size, -EFAULT.
 */
int install_temporary_mask(unsigned long usigmask, size_t sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t ksigmask;
	if (copy_from_user(&ksigmask, user_ptr<sigset_t>(usigmask), sizeof(ksigmask)))
		return -EFAULT;
	sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	(void)sigprocmask(SIG_SETMASK, &ksigmask, saved);
	return 0;
}

/*
 * After a call that ran under a temporary mask: a call that is to be
 * restarted keeps it until the signal was delivered under it, every
 * other puts the old mask back now.
 */
void finish_temporary_mask(long ret, sigset_t *saved)
{
	if (ret == -ERESTARTNOHAND) {
		current->saved_sigmask = *saved;
		set_restore_sigmask();
	} else {
		(void)sigprocmask(SIG_SETMASK, saved, nullptr);
	}
}

int copy_timeout(unsigned long tsp, struct timespec64 *end_time)
{
	struct timespec ts;
	if (copy_from_user(&ts, user_ptr<struct timespec>(tsp), sizeof(ts)))
		return -EFAULT;
	return poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec);
}

} // namespace

extern "C" long sys_pselect6(int n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tsp,
			     unsigned long sig)
{
	unsigned long up = 0;
	size_t sigsetsize = 0;
	if (sig) {
		u32 arg[2];
		if (copy_from_user(arg, user_ptr<u32>(sig), sizeof(arg)))
			return -EFAULT;
		up = arg[0];
		sigsetsize = arg[1];
	}
	struct timespec64 end_time = {}, *to = nullptr;
	if (tsp) {
		to = &end_time;
		int err = copy_timeout(tsp, to);
		if (err)
			return err;
	}
	sigset_t saved;
	if (up) {
		int err = install_temporary_mask(up, sigsetsize, &saved);
		if (err)
			return err;
	}
	long ret = core_sys_select(n, inp, outp, exp, to);
	ret = poll_select_copy_remaining(&end_time, tsp, false, (int)ret);
	if (up)
		finish_temporary_mask(ret, &saved);
	return ret;
}

namespace {

struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(pollfd) == 8);

/* One block of copied records; the first lives on the stack. */
struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};

constexpr unsigned long POLL_STACK_ALLOC = 256;
constexpr int N_STACK_PPS = (POLL_STACK_ALLOC - sizeof(poll_list)) / sizeof(pollfd);
constexpr int POLLFD_PER_PAGE = (PAGE - sizeof(poll_list)) / sizeof(pollfd);
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

/* The revents of one record; registers on its file's queues while wait's callback is set. */
unsigned int do_pollfd(pollfd *pfd, poll_table *pwait, bool *can_busy_poll, unsigned int busy_flag)
{
	unsigned int mask = 0;
	int fd = pfd->fd;
	if (fd >= 0) {
		struct fd f = fdget((unsigned int)fd);
		mask = POLLNVAL;
		if (f.file) {
			/* The requested events are sign-extended, as the 16-bit field always was. */
			unsigned int filter = (unsigned int)(int)pfd->events | POLLERR | POLLHUP;
			mask = DEFAULT_POLLMASK;
			if (f.file->f_op && f.file->f_op->poll) {
				pwait->_key = filter | busy_flag;
				mask = f.file->f_op->poll(f.file, pwait);
				if (mask & busy_flag)
					*can_busy_poll = true;
			}
			mask &= filter;
			fdput(f);
		}
	}
	pfd->revents = (short)mask;
	return mask;
}

int do_poll(poll_list *list, poll_wait_set *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	bool timed_out = false;
	int count = 0;
	if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
		pt->_qproc = nullptr;
		timed_out = true;
	}
	unsigned long slack = 0;
	if (end_time && !timed_out)
		slack = (unsigned long)select_estimate_accuracy(end_time);

	ktime_t expire, *to = nullptr;
	unsigned int busy_flag = net_busy_loop_on() ? POLL_BUSY_LOOP : 0;
	unsigned long busy_end = 0;
	for (;;) {
		bool can_busy_loop = false;
		for (poll_list *walk = list; walk; walk = walk->next) {
			for (int k = 0; k < walk->len; k++) {
				if (do_pollfd(&walk->entries[k], pt, &can_busy_loop, busy_flag)) {
					count++;
					pt->_qproc = nullptr;
					busy_flag = 0;
					can_busy_loop = false;
				}
			}
		}
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || timed_out)
			break;
		if (can_busy_loop && !need_resched()) {
			if (!busy_end) {
				busy_end = busy_loop_end_time();
				continue;
			}
			if (!busy_loop_timeout(busy_end))
				continue;
		}
		busy_flag = 0;
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	return count;
}

} // namespace

extern "C" int do_sys_poll(unsigned long ufds, unsigned int nfds, struct timespec64 *end_time)
{
	if (nfds > task_rlimit(current, RLIMIT_NOFILE))
		return -EINVAL;

	alignas(poll_list) unsigned char stack_pps[POLL_STACK_ALLOC];
	auto *const head = reinterpret_cast<poll_list *>(stack_pps);
	poll_list *walk = head;
	unsigned int todo = nfds;
	int len = (int)(nfds < (unsigned int)N_STACK_PPS ? nfds : N_STACK_PPS);
	int err = -EFAULT;
	for (;;) {
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, user_ptr<pollfd>(ufds) + (nfds - todo) * sizeof(pollfd),
				   sizeof(pollfd) * (unsigned long)walk->len))
			goto out_fds;
		todo -= (unsigned int)walk->len;
		if (!todo)
			break;
		len = (int)(todo < (unsigned int)POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE);
		walk = walk->next = static_cast<poll_list *>(
			kmalloc(sizeof(poll_list) + sizeof(pollfd) * (unsigned long)len, GFP_KERNEL));
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	{
		poll_wait_set table;
		poll_initwait(&table);
		int fdcount = do_poll(head, &table, end_time);
		poll_freewait(&table);

		unsigned long at = ufds;
		for (walk = head; walk; walk = walk->next) {
			for (int j = 0; j < walk->len; j++, at += sizeof(pollfd)) {
				short revents = walk->entries[j].revents;
				if (copy_to_user(user_ptr<short>(at + offsetof(pollfd, revents)), &revents,
						 sizeof(revents)))
					goto out_fds;
			}
		}
		err = fdcount;
	}
out_fds:
	walk = head->next;
	while (walk) {
		poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

namespace {

/* The restart record of an interrupted poll: array, count, and the absolute deadline if any. */
void save_poll_restart(struct restart_block *r, unsigned long ufds, unsigned int nfds,
		       const struct timespec64 *end_time)
{
	r->fn = do_restart_poll;
	r->arg[0] = ufds;
	r->arg[1] = nfds;
	r->arg[2] = end_time ? 1 : 0;
	if (end_time) {
		r->arg[3] = (u32)(u64)end_time->tv_sec;
		r->arg[4] = (u32)((u64)end_time->tv_sec >> 32);
		r->arg[5] = (unsigned long)end_time->tv_nsec;
	}
}

} // namespace

extern "C" long do_restart_poll(struct restart_block *restart_block)
{
	unsigned long ufds = restart_block->arg[0];
	unsigned int nfds = (unsigned int)restart_block->arg[1];
	struct timespec64 end_time, *to = nullptr;
	if (restart_block->arg[2]) {
		end_time.tv_sec = (time64_t)((u64)(u32)restart_block->arg[3] | (u64)(u32)restart_block->arg[4] << 32);
		end_time.tv_nsec = (s32)restart_block->arg[5];
		to = &end_time;
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		restart_block->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

extern "C" long sys_poll(unsigned long ufds, unsigned int nfds, int timeout_msecs)
{
	struct timespec64 end_time, *to = nullptr;
	if (timeout_msecs >= 0) {
		to = &end_time;
		(void)poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					      NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR) {
		save_poll_restart(&current->restart_block, ufds, nfds, to);
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

extern "C" long sys_ppoll(unsigned long ufds, unsigned int nfds, unsigned long tsp, unsigned long usigmask,
			  size_t sigsetsize)
{
	struct timespec64 end_time = {}, *to = nullptr;
	if (tsp) {
		to = &end_time;
		int err = copy_timeout(tsp, to);
		if (err)
			return err;
	}
	sigset_t saved;
	if (usigmask) {
		int err = install_temporary_mask(usigmask, sigsetsize, &saved);
		if (err)
			return err;
	}
	long ret = do_sys_poll(ufds, nfds, to);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	if (usigmask)
		finish_temporary_mask(ret, &saved);
	return poll_select_copy_remaining(&end_time, tsp, false, (int)ret);
}
