/*
 * Event files from inside the kernel: the counter signalled without a
 * file saturates instead of wrapping and poll follows it through its
 * four answers, the wake-up keys that pollers see (readable on a signal,
 * writable on a read, hang-up on the last close), taking the counter with
 * a poller's entry, the fdinfo line, and the lookups that refuse other
 * files.
 */
#include "test_file.h"

#include <vexor/eventfd.h>
#include <vexor/file.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/seq_file.h>
#include <vexor/wait.h>

using namespace testfile;

namespace {

constexpr u64 ALL = ~0ULL;

/* A poller that records the keys it is woken with. */
struct key_poller {
	poll_table pt;
	struct wait_queue_entry entry;
	struct waitqueue_head *head;
	unsigned long keys[8];
	int nkeys;
};

int record_key(struct wait_queue_entry *entry, unsigned int, int, void *key)
{
	key_poller *p = container_of(entry, key_poller, entry);
	if (p->nkeys < 8)
		p->keys[p->nkeys++] = (unsigned long)key;
	return 0;
}

void queue_poller(struct file *, struct waitqueue_head *head, poll_table *pt)
{
	key_poller *p = container_of(pt, key_poller, pt);
	p->head = head;
	init_waitqueue_func_entry(&p->entry, record_key);
	add_wait_queue(head, &p->entry);
}

void poller_init(key_poller *p)
{
	*p = {};
	init_poll_funcptr(&p->pt, queue_poller);
}

unsigned int mask_of(struct file *f)
{
	return f->f_op->poll(f, nullptr);
}

} // namespace

KTEST(eventfd, signal_saturates_and_poll_follows_the_counter, KTEST_STAGE_LATE)
{
	struct file *f = eventfd_file_create(0, 0);
	KT_ASSERT(t, !IS_ERR(f));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	KT_ASSERT(t, !IS_ERR(ctx));
	KT_EXPECT_EQ(t, mask_of(f), (unsigned)POLLOUT);
	const struct {
		u64 n, added;
		unsigned int mask;
	} rows[] = {
		{1, 1, POLLIN | POLLOUT},
		{ALL - 4, ALL - 4, POLLIN | POLLOUT},	/* to all ones - 3 */
		{0, 0, POLLIN | POLLOUT},
		{5, 3, POLLIN | POLLERR},		/* 3 of the 5 fit: all ones */
		{1, 0, POLLIN | POLLERR},
	};
	u64 count = 0;
	for (const auto &r : rows) {
		u64 added = eventfd_signal(ctx, r.n);
		KT_EXPECT_EQ(t, added, r.added);
		count += added;
		if (r.n == ALL - 4)
			KT_EXPECT_EQ(t, count, ALL - 3);
		KT_EXPECT_EQ(t, mask_of(f), r.mask);
	}
	/* A read takes everything, even the overflowed value, and the file is writable again. */
	u64 v = 0;
	KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &v), (ssize_t)0);
	KT_EXPECT_EQ(t, v, ALL);
	KT_EXPECT_EQ(t, mask_of(f), (unsigned)POLLOUT);
	KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &v), (ssize_t)-EAGAIN);
	KT_EXPECT_EQ(t, v, (u64)0);
	/* One short of all ones is readable but not writable. */
	eventfd_signal(ctx, ALL - 1);
	KT_EXPECT_EQ(t, mask_of(f), (unsigned)POLLIN);
	eventfd_ctx_put(ctx);
	fput(f);
	flush_delayed_fput();
}

KTEST(eventfd, pollers_see_readable_writable_and_hangup_keys, KTEST_STAGE_LATE)
{
	struct file *f = eventfd_file_create(0, EFD_NONBLOCK);
	KT_ASSERT(t, !IS_ERR(f));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	key_poller p;
	poller_init(&p);
	(void)f->f_op->poll(f, &p.pt);
	KT_ASSERT(t, p.head != nullptr);

	eventfd_signal(ctx, 2);
	u64 v;
	KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &v), (ssize_t)0);
	/* The last close wakes with hang-up; the kernel's reference keeps the queue. */
	fput(f);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, p.nkeys, 3);
	KT_EXPECT_EQ(t, p.keys[0], (unsigned long)POLLIN);
	KT_EXPECT_EQ(t, p.keys[1], (unsigned long)POLLOUT);
	KT_EXPECT_EQ(t, p.keys[2], (unsigned long)POLLHUP);

	/* Taking the counter with the poller's entry unlinks it: later signals reach nobody. */
	eventfd_signal(ctx, 4);
	KT_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &p.entry, &v), 0);
	KT_EXPECT_EQ(t, v, (u64)4);
	eventfd_signal(ctx, 1);
	KT_EXPECT_EQ(t, p.nkeys, 4);
	eventfd_ctx_put(ctx);
}

KTEST(eventfd, remove_wait_queue_takes_as_a_read_would, KTEST_STAGE_LATE)
{
	const struct {
		const char *row;
		int flags;
		u64 count, value, left;
		int ret;
	} rows[] = {
		{"whole count", 0, 5, 5, 0, 0},
		{"one unit", EFD_SEMAPHORE, 5, 1, 4, 0},
		{"empty", 0, 0, 0, 0, -EAGAIN},
		{"empty semaphore", EFD_SEMAPHORE, 0, 0, 0, -EAGAIN},
	};
	for (const auto &r : rows) {
		struct file *f = eventfd_file_create((unsigned)r.count, r.flags);
		KT_ASSERT(t, !IS_ERR(f));
		struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
		key_poller p;
		poller_init(&p);
		(void)f->f_op->poll(f, &p.pt);
		u64 v = 99;
		KT_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &p.entry, &v), r.ret);
		KT_EXPECT_EQ(t, v, r.value);
		u64 rest = 0;
		(void)eventfd_ctx_read(ctx, 1, &rest);
		if (r.flags & EFD_SEMAPHORE) {
			/* The semaphore gives its units one at a time. */
			u64 total = rest;
			while (eventfd_ctx_read(ctx, 1, &rest) == 0)
				total += rest;
			rest = total;
		}
		KT_EXPECT_EQ(t, rest, r.left);
		eventfd_ctx_put(ctx);
		fput(f);
	}
	flush_delayed_fput();
}

KTEST(eventfd, fdinfo_and_lookups, KTEST_STAGE_LATE)
{
	own_table table;
	KT_EXPECT_EQ(t, sys_eventfd2(0, 0x4), (long)-EINVAL);
	int fd = (int)sys_eventfd2(42, EFD_CLOEXEC);
	KT_ASSERT(t, fd >= 0);

	char buf[64];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	struct file *f = eventfd_fget(fd);
	KT_ASSERT(t, !IS_ERR(f));
	f->f_op->show_fdinfo(&m, f);
	buf[m.count] = '\0';
	KT_EXPECT_STREQ(t, buf, "eventfd-count:               2a\n");
	KT_EXPECT(t, (f->f_mode & (FM_READ | FM_WRITE)) == (FM_READ | FM_WRITE));
	fput(f);

	struct eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
	KT_EXPECT(t, !IS_ERR(ctx));
	if (!IS_ERR(ctx))
		eventfd_ctx_put(ctx);
	int pfd[2];
	KT_ASSERT(t, do_pipe_flags(pfd, 0) == 0);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(pfd[0])), -EINVAL);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(pfd[1])), -EINVAL);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(200)), -EBADF);
	KT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(200)), -EBADF);
}
