/*
 * In-kernel tests of threaded handlers on a recording test chip: the
 * thread function runs in the line's own kernel thread at real-time
 * priority, a one-shot line stays masked until that thread has finished,
 * synchronize_irq waits for it, free_irq stops it, forced threading moves
 * a plain handler into a thread with bottom halves off, and a request
 * without primary handler and without one-shot is refused.  Also the
 * device-managed requests.  Uses numbers near the top of the table, which
 * no controller of this system uses.
 */
#include "internals.h"

#include <vexor/completion.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/kernel.h>
#include <vexor/string.h>

namespace {

constexpr unsigned int THREAD_IRQ = NR_IRQS - 4;
constexpr unsigned long WAIT = 10 * HZ;

char ops[32];
unsigned int nops;

void rec(char c)
{
	unsigned long flags;
	local_irq_save(flags);
	if (nops + 1 < sizeof(ops)) {
		ops[nops++] = c;
		ops[nops] = 0;
	}
	local_irq_restore(flags);
}

void t_mask(struct irq_data *) { rec('m'); }
void t_unmask(struct irq_data *) { rec('u'); }
void t_ack(struct irq_data *) { rec('a'); }

constexpr struct irq_chip thread_chip = {
	.name = "ktest-thread",
	.irq_ack = t_ack,
	.irq_mask = t_mask,
	.irq_unmask = t_unmask,
};

/* What a handler saw when it ran, and the gates a test holds it at. */
struct run_record {
	struct completion ran;
	struct completion release;
	bool hold;
	struct task_struct *task;
	char comm[TASK_COMM_LEN];
	unsigned int policy, rt_priority, softirq, hardirq;
};

run_record rr;
int cookie;

void reset(bool hold)
{
	init_completion(&rr.ran);
	init_completion(&rr.release);
	rr.hold = hold;
	rr.task = nullptr;
	rr.comm[0] = 0;
	nops = 0;
	ops[0] = 0;
}

irqreturn_t t_record(int, void *)
{
	rr.task = current;
	memcpy(rr.comm, current->comm, sizeof(rr.comm));
	rr.policy = current->policy;
	rr.rt_priority = current->rt_priority;
	rr.softirq = softirq_count();
	rr.hardirq = hardirq_count();
	complete(&rr.ran);
	if (rr.hold)
		wait_for_completion(&rr.release);
	return IRQ_CLAIMED;
}

void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	/* The tests fire only interrupts they set up, which have descriptors. */
	(void)generic_handle_irq(irq);
	local_irq_restore(flags);
}

void expected_name(char *buf, size_t len, unsigned int irq, const char *name)
{
	snprintf(buf, len, "irq/%u-%s", irq, name);
	buf[TASK_COMM_LEN - 1] = 0;
}

struct task_struct *line_thread(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc->action ? desc->action->thread : nullptr;
}

struct sync_waiter {
	unsigned int irq;
	struct completion done;
};

int t_synchronize(void *data)
{
	struct sync_waiter *w = static_cast<struct sync_waiter *>(data);
	synchronize_irq(w->irq);
	complete(&w->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * The thread function runs in "irq/N-name" at FIFO 50, the one-shot line
 * stays masked while it runs, synchronize_irq on the other CPU waits for
 * it, and the thread's end unmasks the line.
 */
KTEST(irq, threaded_handler_runs_in_its_thread_with_line_masked, KTEST_STAGE_LATE)
{
	const unsigned int irq = THREAD_IRQ;
	struct irq_desc *desc = irq_to_desc(irq);
	irq_set_chip_and_handler(irq, &thread_chip, handle_level_irq);
	reset(true);
	KT_ASSERT(t, request_threaded_irq(irq, nullptr, t_record, IRQ_REQ_ONESHOT, "ktthr", &cookie) == 0);
	struct task_struct *thread = line_thread(irq);
	KT_EXPECT(t, thread != nullptr);
	reset(true);

	fire(irq);
	KT_ASSERT(t, wait_for_completion_timeout(&rr.ran, WAIT) > 0);
	KT_EXPECT(t, rr.task == thread && rr.task != current);
	char name[TASK_COMM_LEN];
	expected_name(name, sizeof(name), irq, "ktthr");
	KT_EXPECT_STREQ(t, rr.comm, name);
	KT_EXPECT_EQ(t, rr.policy, static_cast<unsigned int>(SCHED_FIFO));
	KT_EXPECT_EQ(t, rr.rt_priority, 50u);
	KT_EXPECT_EQ(t, rr.hardirq, 0u);

	/* The primary handler masked and acknowledged; nothing unmasks while the thread runs. */
	KT_EXPECT_STREQ(t, ops, "ma");
	KT_EXPECT(t, irqd_irq_masked(&desc->irq_data));
	KT_EXPECT(t, !synchronize_hardirq(irq));

	sync_waiter w = { .irq = irq };
	init_completion(&w.done);
	struct task_struct *waiter = ktest_kthread_on(t_synchronize, &w, 1, "ktest-sync");
	KT_ASSERT(t, !IS_ERR(waiter));
	/* However long this waits, the waiter cannot get past a thread that is held. */
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&w.done, HZ / 10), 0UL);
	KT_EXPECT(t, irqd_irq_masked(&desc->irq_data));

	complete(&rr.release);
	KT_EXPECT(t, wait_for_completion_timeout(&w.done, WAIT) > 0);
	kthread_stop(waiter);
	KT_EXPECT_STREQ(t, ops, "mau");
	KT_EXPECT(t, !irqd_irq_masked(&desc->irq_data));
	KT_EXPECT_EQ(t, desc->threads_oneshot, 0u);
	KT_EXPECT(t, synchronize_hardirq(irq));

	/* free_irq returns only once the thread has ended. */
	get_task_struct(thread);
	free_irq(irq, &cookie);
	KT_EXPECT(t, thread->flags & PF_EXITING);
	put_task_struct(thread);
	KT_EXPECT(t, desc->action == nullptr);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
}

/* With forced threading a plain handler runs in the thread with bottom halves off; opting out keeps it primary. */
KTEST(irq, forced_threading_moves_plain_handlers_to_threads, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long flags;
		bool threaded;
	} cases[] = {
		{ 0, true },
		{ IRQ_REQ_NO_THREAD, false },
	};
	const unsigned int irq = THREAD_IRQ;
	struct irq_desc *desc = irq_to_desc(irq);
	bool saved = force_irqthreads;

	for (const auto &c : cases) {
		irq_set_chip_and_handler(irq, &thread_chip, handle_level_irq);
		force_irqthreads = true;
		int ret = request_irq(irq, t_record, c.flags, "ktforce", &cookie);
		reset(false);
		KT_EXPECT_EQ(t, ret, 0);
		if (ret) {
			force_irqthreads = saved;
			break;
		}
		struct task_struct *thread = line_thread(irq);
		KT_EXPECT_EQ(t, thread != nullptr, c.threaded);
		KT_EXPECT_EQ(t, !!(desc->action->flags & IRQ_REQ_ONESHOT), c.threaded);
		KT_EXPECT_EQ(t, istate_test(desc, IRQS_ONESHOT_MASK), c.threaded);

		fire(irq);
		KT_EXPECT(t, wait_for_completion_timeout(&rr.ran, WAIT) > 0);
		synchronize_irq(irq);
		if (c.threaded) {
			char name[TASK_COMM_LEN];
			expected_name(name, sizeof(name), irq, "ktforce");
			KT_EXPECT(t, rr.task == thread);
			KT_EXPECT_STREQ(t, rr.comm, name);
			KT_EXPECT(t, rr.softirq & SOFTIRQ_DISABLE_OFFSET);
			KT_EXPECT_EQ(t, rr.hardirq, 0u);
			KT_EXPECT_STREQ(t, ops, "mau");
		} else {
			KT_EXPECT(t, rr.task == current);
			KT_EXPECT_STREQ(t, ops, "mau");
		}
		free_irq(irq, &cookie);
		force_irqthreads = saved;
		irq_set_chip_and_handler(irq, nullptr, nullptr);
	}
}

KTEST(irq, thread_without_primary_needs_oneshot, KTEST_STAGE_LATE)
{
	const unsigned int irq = THREAD_IRQ;
	irq_set_chip_and_handler(irq, &thread_chip, handle_level_irq);
	KT_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, t_record, 0, "ktnull", &cookie), -EINVAL);
	char msg[96];
	snprintf(msg, sizeof(msg), "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %u", irq);
	KT_EXPECT(t, ktest_log_contains(msg));
	KT_EXPECT(t, irq_to_desc(irq)->action == nullptr);
	KT_EXPECT_EQ(t, request_threaded_irq(irq, nullptr, nullptr, IRQ_REQ_ONESHOT, "ktnull", &cookie), -EINVAL);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
}

/* Releasing the device's resources frees a managed line; devm_free_irq frees it at once and drops the record. */
KTEST(irq, managed_request_is_freed_with_the_device, KTEST_STAGE_LATE)
{
	const unsigned int irq = THREAD_IRQ;
	struct irq_desc *desc = irq_to_desc(irq);
	struct device dev = {};
	device_initialize(&dev);

	/* No controller: the request fails and leaves no record behind. */
	KT_EXPECT_EQ(t, devm_request_threaded_irq(&dev, irq, t_record, nullptr, 0, "ktdevm", &cookie), -ENOSYS);
	KT_EXPECT_EQ(t, devres_release_all(&dev), 0);

	irq_set_chip_and_handler(irq, &thread_chip, handle_level_irq);
	KT_ASSERT(t, devm_request_threaded_irq(&dev, irq, t_record, nullptr, 0, "ktdevm", &cookie) == 0);
	KT_EXPECT(t, desc->action != nullptr);
	KT_EXPECT_EQ(t, devres_release_all(&dev), 1);
	KT_EXPECT(t, desc->action == nullptr);

	KT_ASSERT(t, devm_request_threaded_irq(&dev, irq, t_record, nullptr, 0, "ktdevm", &cookie) == 0);
	devm_free_irq(&dev, irq, &cookie);
	KT_EXPECT(t, desc->action == nullptr);
	KT_EXPECT_EQ(t, devres_release_all(&dev), 0);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
}
