/*
 * Tests of the line disciplines: the registry, switching with its failure
 * path, switching under readers on the other CPU, and the timed
 * semaphore behind the references.
 */
#include <vexor/ktest.h>
#include <vexor/smp.h>

#include "tty_test.h"

using namespace tty_test;

KTEST(tty_ldisc, registry_checks_numbers_and_refuses_removing_a_discipline_in_use, KTEST_STAGE_LATE)
{
	static constinit struct tty_ldisc_ops spare = { .magic = TTY_LDISC_MAGIC, .name = "spare" };

	KT_EXPECT_EQ(t, tty_register_ldisc(NR_LDISCS, &spare), -EINVAL);
	KT_EXPECT_EQ(t, tty_register_ldisc(-1, &spare), -EINVAL);
	KT_EXPECT_EQ(t, tty_unregister_ldisc(NR_LDISCS), -EINVAL);
	/* An empty number has nothing to remove. */
	KT_EXPECT_EQ(t, tty_unregister_ldisc(29), 0);

	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	KT_EXPECT_EQ(t, rec_ops0.num, N_TTY);
	KT_EXPECT_EQ(t, rec_ops0.refcount, 1);
	KT_EXPECT_EQ(t, tty_unregister_ldisc(N_TTY), -EBUSY);
	KT_ASSERT(t, tty_set_ldisc(tty, TEST_DISC) == 0);
	KT_EXPECT_EQ(t, tty_unregister_ldisc(TEST_DISC), -EBUSY);
	KT_EXPECT_EQ(t, rec_ops0.refcount, 0);
	/* Unregistered numbers cannot be switched to. */
	KT_EXPECT_EQ(t, tty_set_ldisc(tty, 29), -EINVAL);
	KT_EXPECT_EQ(t, tty_set_ldisc(tty, NR_LDISCS), -EINVAL);
	f.release_tty(tty);
	KT_EXPECT_EQ(t, rec_ops1.refcount, 0);
}

KTEST(tty_ldisc, switch_closes_the_old_and_opens_the_new_once, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);

	KT_EXPECT_EQ(t, tty_set_ldisc(tty, TEST_DISC), 0);
	KT_EXPECT(t, tty->ldisc->ops == &rec_ops1);
	KT_EXPECT_EQ(t, tty->termios.c_line, TEST_DISC);
	KT_EXPECT_EQ(t, log.closes[N_TTY], 1);
	KT_EXPECT_EQ(t, log.opens[TEST_DISC], 1);
	KT_EXPECT_EQ(t, dlog.set_ldisc, 1);
	KT_EXPECT(t, test_bit(TTY_LDISC_OPEN, &tty->flags));
	KT_EXPECT(t, !test_bit(TTY_LDISC_HALTED, &tty->flags));

	/* The discipline already in place is not closed and reopened. */
	KT_EXPECT_EQ(t, tty_set_ldisc(tty, TEST_DISC), 0);
	KT_EXPECT_EQ(t, log.opens[TEST_DISC], 1);
	KT_EXPECT_EQ(t, log.closes[TEST_DISC], 0);
	KT_EXPECT_EQ(t, dlog.set_ldisc, 1);

	/* A hung-up terminal keeps its discipline. */
	set_bit(TTY_HUPPED, &tty->flags);
	KT_EXPECT_EQ(t, tty_set_ldisc(tty, N_TTY), -EIO);
	KT_EXPECT(t, tty->ldisc->ops == &rec_ops1);
	clear_bit(TTY_HUPPED, &tty->flags);

	/* The final release leaves the line at N_TTY for the next open. */
	f.release_tty(tty);
	KT_EXPECT_EQ(t, log.closes[TEST_DISC], 1);
}

KTEST(tty_ldisc, failed_open_reopens_the_old_discipline, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	KT_ASSERT(t, tty_set_ldisc(tty, TEST_DISC) == 0);

	KT_EXPECT_EQ(t, tty_set_ldisc(tty, FAILING_DISC), -ENOMEM);
	KT_EXPECT_EQ(t, log.opens[FAILING_DISC], 1);
	KT_EXPECT(t, tty->ldisc->ops == &rec_ops1);
	KT_EXPECT_EQ(t, log.opens[TEST_DISC], 2);
	KT_EXPECT_EQ(t, tty->termios.c_line, TEST_DISC);
	KT_EXPECT(t, test_bit(TTY_LDISC_OPEN, &tty->flags));
	KT_EXPECT(t, tty->ldisc_data == tty->ldisc);
	/* The discipline number did not change in the end: the driver hears nothing more. */
	KT_EXPECT_EQ(t, dlog.set_ldisc, 1);
	KT_EXPECT_EQ(t, failing_ops.refcount, 0);
	f.release_tty(tty);
}

namespace {

struct reader_race {
	struct tty_struct *tty;
	int stop;
	int passes;
	int stale;          /* references to a discipline that was not the open one */
	struct completion done;
};

/* On CPU 1: references again and again, each checked to be the installed, open instance. */
int ldisc_reader(void *data)
{
	auto *r = static_cast<reader_race *>(data);

	while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
		struct tty_ldisc *ld = tty_ldisc_ref_wait(r->tty);

		if (!ld || ld != r->tty->ldisc || r->tty->ldisc_data != ld ||
		    test_bit(TTY_LDISC_HALTED, &r->tty->flags))
			r->stale++;
		udelay(50);
		if (ld)
			tty_ldisc_deref(ld);
		__atomic_store_n(&r->passes, r->passes + 1, __ATOMIC_RELAXED);
	}
	complete(&r->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(tty_ldisc, switches_wait_for_readers_on_the_other_cpu, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	fixture f(t);
	KT_ASSERT(t, f.ok());
	static reader_race r;
	memset(&r, 0, sizeof(r));
	r.tty = f.make_tty(0);
	KT_ASSERT(t, r.tty);
	init_completion(&r.done);

	struct task_struct *k = ktest_kthread_on(ldisc_reader, &r, 1, "ldisc-reader");
	KT_ASSERT(t, !IS_ERR(k));
	/* The switches race a reader that is already running, not one still starting on a loaded host. */
	const unsigned long started_by = jiffies + 10 * HZ;
	while (!__atomic_load_n(&r.passes, __ATOMIC_RELAXED) && time_before(jiffies, started_by))
		msleep(1);
	int errors = 0;
	for (int i = 0; i < 200; i++) {
		if (tty_set_ldisc(r.tty, (i & 1) ? N_TTY : TEST_DISC))
			errors++;
		udelay(30);
	}
	__atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
	KT_EXPECT(t, wait_for_completion_timeout(&r.done, 20 * HZ) != 0);
	(void)kthread_stop(k);

	KT_EXPECT_EQ(t, errors, 0);
	KT_EXPECT_EQ(t, r.stale, 0);
	KT_EXPECT(t, r.passes > 0);
	KT_EXPECT_EQ(t, log.opens[TEST_DISC], 100);
	KT_EXPECT_EQ(t, log.closes[TEST_DISC], 100);
	f.release_tty(r.tty);
}

namespace {

struct holder {
	struct ldsem *sem;
	long timeout;
	int got;
	struct completion taken, release, done;
};

/* On CPU 1: a read hold kept until the test releases it. */
int read_holder(void *data)
{
	auto *h = static_cast<holder *>(data);

	h->got = ldsem_down_read(h->sem, h->timeout);
	complete(&h->taken);
	if (h->got) {
		wait_for_completion(&h->release);
		ldsem_up_read(h->sem);
	}
	complete(&h->done);
	ktest_wait_for_stop();
	return 0;
}

void holder_init(holder *h, struct ldsem *sem, long timeout)
{
	memset(h, 0, sizeof(*h));
	h->sem = sem;
	h->timeout = timeout;
	init_completion(&h->taken);
	init_completion(&h->release);
	init_completion(&h->done);
}

} // namespace

KTEST(tty_ldisc, halting_gives_up_on_a_reader_that_holds_on, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	static holder h;
	holder_init(&h, &tty->ldisc_sem, LDSEM_NO_TIMEOUT);

	struct task_struct *k = ktest_kthread_on(read_holder, &h, 1, "ldisc-holder");
	KT_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&h.taken);
	KT_EXPECT_EQ(t, tty_ldisc_lock(tty, HZ / 20), -EBUSY);
	KT_EXPECT(t, !test_bit(TTY_LDISC_HALTED, &tty->flags));
	KT_EXPECT_EQ(t, atomic_read(&tty->ldisc_sem.count), 1);
	/* A reference can still be had beside the holder. */
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KT_EXPECT(t, ld == tty->ldisc);
	if (ld)
		tty_ldisc_deref(ld);
	complete(&h.release);
	wait_for_completion(&h.done);
	(void)kthread_stop(k);

	KT_ASSERT(t, tty_ldisc_lock(tty, HZ) == 0);
	KT_EXPECT(t, tty_ldisc_ref(tty) == nullptr);
	tty_ldisc_unlock(tty);
	f.release_tty(tty);
}

KTEST(tty_ldisc, read_lock_with_no_time_left_undoes_its_count, KTEST_STAGE_LATE)
{
	static struct ldsem sem;

	__init_ldsem(&sem);
	KT_ASSERT(t, ldsem_down_write(&sem, LDSEM_NO_TIMEOUT));
	int held = atomic_read(&sem.count);
	KT_EXPECT_EQ(t, held, (int)LDSEM_WRITE_BIAS);
	KT_EXPECT_EQ(t, ldsem_down_read(&sem, 0), 0);
	KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
	KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), held);
	KT_EXPECT_EQ(t, sem.queued_readers, 0u);
	KT_EXPECT(t, list_empty(&sem.read_waiters));
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
	KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
	KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	ldsem_up_read(&sem);
	KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	ldsem_up_write(&sem);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

/*
 * A reader that timed out behind a writer must leave the queue's count
 * too: the next grant adds one bias per queued reader, and one too many
 * left the semaphore looking held by a phantom reader for ever.
 */
KTEST(tty_ldisc, timed_out_reader_is_not_counted_in_the_next_grant, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	static struct ldsem sem;
	static holder late, waiting;

	__init_ldsem(&sem);
	KT_ASSERT(t, ldsem_down_write(&sem, LDSEM_NO_TIMEOUT));

	holder_init(&late, &sem, HZ / 50);
	struct task_struct *k1 = ktest_kthread_on(read_holder, &late, 1, "ldsem-late");
	KT_ASSERT(t, !IS_ERR(k1));
	wait_for_completion(&late.done);
	(void)kthread_stop(k1);
	KT_EXPECT_EQ(t, late.got, 0);
	KT_EXPECT_EQ(t, sem.queued_readers, 0u);

	holder_init(&waiting, &sem, LDSEM_NO_TIMEOUT);
	struct task_struct *k2 = ktest_kthread_on(read_holder, &waiting, 1, "ldsem-wait");
	KT_ASSERT(t, !IS_ERR(k2));
	/* Until it has queued: its wait bias shows in the count. */
	for (int i = 0; i < 2000 && sem.queued_readers == 0; i++)
		msleep(1);
	KT_EXPECT_EQ(t, sem.queued_readers, 1u);
	ldsem_up_write(&sem);
	wait_for_completion(&waiting.taken);
	KT_EXPECT_EQ(t, waiting.got, 1);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 1);
	complete(&waiting.release);
	wait_for_completion(&waiting.done);
	(void)kthread_stop(k2);

	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
	KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	ldsem_up_write(&sem);
}

namespace {

struct writer {
	struct ldsem *sem;
	long timeout;
	int got;
	struct completion done;
};

int timed_writer(void *data)
{
	auto *w = static_cast<writer *>(data);

	w->got = ldsem_down_write(w->sem, w->timeout);
	if (w->got)
		ldsem_up_write(w->sem);
	complete(&w->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Readers that queued behind a writer while another reader held the
 * semaphore join that reader when the writer gives up, rather than sleep
 * until it leaves.
 */
KTEST(tty_ldisc, readers_behind_a_timed_out_writer_join_the_holder, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	static struct ldsem sem;
	static writer w;
	static holder behind;

	__init_ldsem(&sem);
	KT_ASSERT(t, ldsem_down_read(&sem, LDSEM_NO_TIMEOUT));

	memset(&w, 0, sizeof(w));
	w.sem = &sem;
	w.timeout = HZ / 5;
	init_completion(&w.done);
	struct task_struct *kw = ktest_kthread_on(timed_writer, &w, 1, "ldsem-writer");
	KT_ASSERT(t, !IS_ERR(kw));
	for (int i = 0; i < 2000 && list_empty(&sem.write_waiters); i++)
		msleep(1);
	KT_EXPECT(t, !list_empty(&sem.write_waiters));

	holder_init(&behind, &sem, LDSEM_NO_TIMEOUT);
	struct task_struct *kr = ktest_kthread_on(read_holder, &behind, 1, "ldsem-behind");
	KT_ASSERT(t, !IS_ERR(kr));
	wait_for_completion(&w.done);
	KT_EXPECT_EQ(t, w.got, 0);
	/* Still holding our read lock: the queued reader must get in beside it. */
	KT_EXPECT(t, wait_for_completion_timeout(&behind.taken, 2 * HZ) != 0);
	KT_EXPECT_EQ(t, behind.got, 1);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 2);
	ldsem_up_read(&sem);
	complete(&behind.release);
	wait_for_completion(&behind.done);
	(void)kthread_stop(kr);
	(void)kthread_stop(kw);
	KT_EXPECT_EQ(t, atomic_read(&sem.count), 0);
}

KTEST(tty_ldisc, hangup_gives_a_fresh_instance_and_resetting_drivers_n_tty, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	KT_ASSERT(t, tty_set_ldisc(tty, TEST_DISC) == 0);
	struct tty_ldisc *before = tty->ldisc;

	/* The line's discipline again, closed and opened anew. */
	tty_ldisc_hangup(tty);
	KT_EXPECT(t, tty->ldisc && tty->ldisc != before);
	KT_EXPECT(t, tty->ldisc->ops == &rec_ops1);
	KT_EXPECT_EQ(t, log.closes[TEST_DISC], 1);
	KT_EXPECT_EQ(t, log.opens[TEST_DISC], 2);
	KT_EXPECT(t, test_bit(TTY_LDISC_OPEN, &tty->flags));
	KT_EXPECT(t, !test_bit(TTY_LDISC_HALTED, &tty->flags));

	/* A resetting driver's line goes back to N_TTY and its initial settings. */
	f.driver->flags |= TTY_DRIVER_RESET_TERMIOS;
	tty->termios.c_lflag &= ~ECHO;
	KT_ASSERT(t, tty_set_ldisc(tty, N_TTY) == 0);
	KT_ASSERT(t, tty_set_ldisc(tty, TEST_DISC) == 0);
	tty_ldisc_hangup(tty);
	KT_EXPECT(t, tty->ldisc->ops == &rec_ops0);
	KT_EXPECT_EQ(t, tty->termios.c_line, N_TTY);
	KT_EXPECT(t, tty->termios.c_lflag & ECHO);
	KT_EXPECT_EQ(t, tty->termios.c_ospeed, 38400u);
	KT_EXPECT(t, tty->ldisc_data == tty->ldisc);
	f.driver->flags &= ~TTY_DRIVER_RESET_TERMIOS;
	f.release_tty(tty);
}

KTEST(tty_ldisc, final_release_of_a_pair_closes_both_disciplines, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *a = f.make_tty(0), *b = f.make_tty(1);
	KT_ASSERT(t, a && b);
	KT_ASSERT(t, tty_set_ldisc(b, TEST_DISC) == 0);
	a->link = b;
	b->link = a;

	tty_ldisc_release(b);
	KT_EXPECT(t, a->ldisc == nullptr && b->ldisc == nullptr);
	KT_EXPECT_EQ(t, log.closes[N_TTY], 2);
	KT_EXPECT_EQ(t, log.closes[TEST_DISC], 1);
	KT_EXPECT_EQ(t, b->termios.c_line, N_TTY);
	/* Both semaphores were let go. */
	KT_EXPECT_EQ(t, atomic_read(&a->ldisc_sem.count), 0);
	KT_EXPECT_EQ(t, atomic_read(&b->ldisc_sem.count), 0);
	KT_EXPECT_EQ(t, rec_ops1.refcount, 0);

	a->link = b->link = nullptr;
	tty_driver_remove_tty(f.driver, a);
	tty_driver_remove_tty(f.driver, b);
	tty_kref_put(a);
	tty_kref_put(b);
	flush_scheduled_work();
}
