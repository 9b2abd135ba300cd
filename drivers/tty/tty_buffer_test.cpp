/*
 * Tests of the flip buffers: how insertion fills and chains buffers, the
 * memory limit, delivery by the worker in order and as far as the
 * discipline takes, and flushing, also while the worker is feeding.
 */
#include <vexor/ktest.h>

#include "tty_test.h"

using namespace tty_test;

namespace {

struct tty_buffer *second(struct tty_port *port)
{
	return port->buf.sentinel.next ? port->buf.sentinel.next->next : nullptr;
}

unsigned char pattern(int i)
{
	return (unsigned char)(i * 7 + 3);
}

} // namespace

KTEST(tty_buffer, insertion_chains_buffers_and_keeps_flags_only_where_needed, KTEST_STAGE_LATE)
{
	struct tty_port *port = make_port();
	static unsigned char chars[5000];
	KT_ASSERT(t, port);
	for (int i = 0; i < 5000; i++)
		chars[i] = pattern(i);

	/* Plain characters fill the flag half too: 3584 in a 1792 buffer, then 1416 in one of 1536. */
	KT_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 5000), 5000);
	struct tty_buffer *b1 = port->buf.sentinel.next, *b2 = second(port);
	KT_ASSERT(t, b1 && b2 && port->buf.tail == b2);
	KT_EXPECT_EQ(t, b1->size, 1792);
	KT_EXPECT_EQ(t, b1->used, 3584);
	KT_EXPECT_EQ(t, b1->flags, TTYB_NORMAL);
	KT_EXPECT_EQ(t, b1->commit, 3584);
	KT_EXPECT_EQ(t, b2->size, 1536);
	KT_EXPECT_EQ(t, b2->used, 1416);
	KT_EXPECT_EQ(t, b2->commit, 0);
	KT_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), 1792 + 1536);
	KT_EXPECT_EQ(t, memcmp(char_buf_ptr(b1, 0), chars, 3584), 0);
	KT_EXPECT_EQ(t, memcmp(char_buf_ptr(b2, 0), chars + 3584, 1416), 0);

	/* A flagged character needs a flag array: a new buffer although this one has room. */
	KT_EXPECT_EQ(t, tty_insert_flip_char(port, 'x', TTY_PARITY), 1);
	struct tty_buffer *b3 = port->buf.tail;
	KT_ASSERT(t, b3 != b2);
	KT_EXPECT_EQ(t, b2->commit, 1416);
	KT_EXPECT_EQ(t, b3->flags, 0);
	KT_EXPECT_EQ(t, b3->size, 256);
	/* Plain characters after it go into its flag-carrying room. */
	KT_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 10), 10);
	KT_EXPECT(t, port->buf.tail == b3);
	KT_EXPECT_EQ(t, b3->used, 11);
	KT_EXPECT_EQ(t, *flag_buf_ptr(b3, 0), TTY_PARITY);
	KT_EXPECT_EQ(t, *flag_buf_ptr(b3, 1), TTY_NORMAL);

	KT_EXPECT_EQ(t, tty_buffer_set_limit(port, 255), -EINVAL);
	KT_EXPECT_EQ(t, tty_buffer_set_limit(port, 256), 0);
	free_port(port);
}

KTEST(tty_buffer, memory_limit_leaves_only_the_tails_room, KTEST_STAGE_LATE)
{
	struct tty_port *port = make_port();
	static unsigned char chars[8000];
	KT_ASSERT(t, port);
	KT_ASSERT(t, tty_buffer_set_limit(port, 256) == 0);

	/* The first buffer is allowed (nothing in use yet); then only its room is left. */
	KT_EXPECT_EQ(t, tty_insert_flip_string(port, chars, 8000), 3584);
	KT_EXPECT_EQ(t, tty_buffer_space_avail(port), 0);
	KT_EXPECT_EQ(t, tty_insert_flip_char(port, 'x', TTY_NORMAL), 0);
	static const char flags[4] = { TTY_BREAK, TTY_FRAME, TTY_PARITY, TTY_OVERRUN };
	KT_EXPECT_EQ(t, tty_insert_flip_string_flags(port, chars, flags, 4), 0);
	unsigned char *p = nullptr;
	KT_EXPECT_EQ(t, tty_prepare_flip_string(port, &p, 16), 0);

	KT_ASSERT(t, tty_buffer_set_limit(port, TTYB_DEFAULT_MEM_LIMIT) == 0);
	KT_EXPECT_EQ(t, tty_prepare_flip_string(port, &p, 16), 16);
	KT_EXPECT(t, p == char_buf_ptr(port->buf.tail, 0));
	KT_EXPECT_EQ(t, tty_buffer_space_avail(port), TTYB_DEFAULT_MEM_LIMIT - 1792 - 256);
	free_port(port);
}

KTEST(tty_buffer, worker_delivers_in_order_as_far_as_the_discipline_takes, KTEST_STAGE_LATE)
{
	/* Once through receive_buf2, once through receive_buf limited by receive_space. */
	for (int round = 0; round < 2; round++) {
		bool plain = round == 1;
		fixture f(t, 2, &test_tty_ops, plain ? &rec_ops_plain : &rec_ops0);
		KT_ASSERT(t, f.ok());
		struct tty_port *port = make_port();
		KT_ASSERT(t, port);
		struct tty_struct *tty = f.make_tty(0, port);
		KT_ASSERT(t, tty);
		tty->receive_space = 100;

		/* Plain runs and flagged characters mixed, across several buffers. */
		static unsigned char chars[10000];
		static char flags[10000];
		int n = 0;
		for (int run = 0; n < 9000; run++) {
			int len = 1 + (run * 37) % 1500;

			for (int i = 0; i < len; i++)
				chars[n + i] = pattern(n + i);
			if (run % 3 == 2) {
				for (int i = 0; i < len; i++)
					flags[n + i] = (char)(1 + (n + i) % 4);
				KT_ASSERT(t, tty_insert_flip_string_flags(port, chars + n, flags + n, len) == len);
			} else {
				memset(flags + n, TTY_NORMAL, len);
				KT_ASSERT(t, tty_insert_flip_string(port, chars + n, len) == len);
			}
			n += len;
		}
		tty_flip_buffer_push(port);
		flush_work(&port->buf.work);

		KT_EXPECT_EQ(t, log.received, n);
		KT_EXPECT_EQ(t, memcmp(log.rx, chars, n), 0);
		KT_EXPECT_EQ(t, memcmp(log.rx_flags, flags, n), 0);
		KT_EXPECT_EQ(t, log.over_space, 0);
		/* Drained buffers went back; only the tail is left in use. */
		KT_EXPECT(t, port->buf.head == port->buf.tail);
		KT_EXPECT_EQ(t, atomic_read(&port->buf.mem_used), port->buf.tail->size);

		f.release_tty(tty);
		free_port(port);
	}
}

KTEST(tty_buffer, data_the_discipline_refused_waits_for_the_next_push, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_port *port = make_port();
	KT_ASSERT(t, port);
	struct tty_struct *tty = f.make_tty(0, port);
	KT_ASSERT(t, tty);

	log.take = 0;
	KT_ASSERT(t, tty_insert_flip_string(port, (const unsigned char *)"hello", 5) == 5);
	tty_flip_buffer_push(port);
	flush_work(&port->buf.work);
	KT_EXPECT_EQ(t, log.received, 0);

	/* Halted: the worker leaves everything queued. */
	KT_ASSERT(t, tty_ldisc_lock(tty, HZ) == 0);
	log.take = -1;
	tty_flip_buffer_push(port);
	flush_work(&port->buf.work);
	KT_EXPECT_EQ(t, log.received, 0);
	tty_ldisc_unlock(tty);

	KT_EXPECT(t, tty_buffer_restart_work(port));
	flush_work(&port->buf.work);
	KT_EXPECT_EQ(t, log.received, 5);
	KT_EXPECT_EQ(t, memcmp(log.rx, "hello", 5), 0);
	f.release_tty(tty);
	free_port(port);
}

namespace {

struct flusher {
	struct tty_struct *tty;
	struct completion done;
};

int flush_input(void *data)
{
	auto *fl = static_cast<flusher *>(data);

	tty_ldisc_flush(fl->tty);
	complete(&fl->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(tty_buffer, flush_stops_the_worker_at_its_next_chunk, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_port *port = make_port();
	KT_ASSERT(t, port);
	struct tty_struct *tty = f.make_tty(0, port);
	KT_ASSERT(t, tty);
	static unsigned char chars[3000];
	for (int i = 0; i < 3000; i++)
		chars[i] = pattern(i);

	/* The discipline takes 100 at a time and blocks in its first call. */
	static struct completion block, blocked;
	init_completion(&block);
	init_completion(&blocked);
	log.block = &block;
	log.blocked = &blocked;
	log.take = 100;
	KT_ASSERT(t, tty_insert_flip_string(port, chars, 3000) == 3000);
	tty_flip_buffer_push(port);
	KT_ASSERT(t, wait_for_completion_timeout(&blocked, 5 * HZ) != 0);

	static flusher fl;
	fl.tty = tty;
	init_completion(&fl.done);
	struct task_struct *k = ktest_kthread_on(flush_input, &fl, 1, "tty-flush");
	KT_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < 2000 && !atomic_read(&port->buf.priority); i++)
		msleep(1);
	KT_EXPECT_EQ(t, atomic_read(&port->buf.priority), 1);
	complete(&block);
	KT_EXPECT(t, wait_for_completion_timeout(&fl.done, 5 * HZ) != 0);
	(void)kthread_stop(k);
	flush_work(&port->buf.work);

	KT_EXPECT_EQ(t, log.received, 100);
	KT_EXPECT_EQ(t, log.flushes, 1);
	KT_EXPECT(t, port->buf.head == port->buf.tail);
	KT_EXPECT_EQ(t, port->buf.head->read, port->buf.head->commit);
	KT_EXPECT_EQ(t, atomic_read(&port->buf.priority), 0);

	/* Nothing of the flushed input comes later. */
	KT_EXPECT(t, tty_buffer_restart_work(port));
	flush_work(&port->buf.work);
	KT_EXPECT_EQ(t, log.received, 100);
	f.release_tty(tty);
	free_port(port);
}
