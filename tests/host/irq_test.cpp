/*
 * Host tests of the interrupt core: descriptors and number allocation, the
 * flow handlers against a recording test chip, requesting, sharing,
 * disabling and freeing, threaded one-shot handlers (the thread loop run by
 * hand), the spurious detector, domains, generic chips, suspend/resume and
 * autoprobing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "irq_services.h"
#include "kernel_services_standin.h"

#include <vexor/errno.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/irqdomain.h>
#include <vexor/interrupt.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/slab.h>
#include "../../kernel/irq/internals.h"

extern "C" void local_bh_disable(void) {}

namespace {

std::string chip_log;
int retriggers;
int set_type_result;
unsigned int set_type_last;

void rec(const char *op) { chip_log += op; chip_log += ' '; }
void tc_mask(struct irq_data *) { rec("mask"); }
void tc_unmask(struct irq_data *) { rec("unmask"); }
void tc_ack(struct irq_data *) { rec("ack"); }
void tc_eoi(struct irq_data *) { rec("eoi"); }
void tc_disable(struct irq_data *) { rec("disable"); }
int tc_retrigger(struct irq_data *) { retriggers++; rec("retrigger"); return 1; }
int tc_set_type(struct irq_data *d, unsigned int type)
{
	set_type_last = type;
	rec("set_type");
	if (set_type_result == CHIP_SET_NOCOPY) {
		/* The chip records the trigger itself, as level-low whatever was asked. */
		d->common->state_use_accessors = (d->common->state_use_accessors & ~LINE_TRIGGER_MASK) | 0x8;
	}
	return set_type_result;
}

constexpr struct irq_chip test_chip = {
	.name = "test",
	.irq_ack = tc_ack,
	.irq_mask = tc_mask,
	.irq_unmask = tc_unmask,
	.irq_eoi = tc_eoi,
	.irq_retrigger = tc_retrigger,
	.irq_set_type = tc_set_type,
};

/* The same chip, with a real disable operation. */
constexpr struct irq_chip test_chip_disable = {
	.name = "test-dis",
	.irq_disable = tc_disable,
	.irq_ack = tc_ack,
	.irq_mask = tc_mask,
	.irq_unmask = tc_unmask,
	.irq_eoi = tc_eoi,
};

/* A chip whose disable notes whether the descriptor lock is held around it. */
bool disable_saw_lock;
void tc_disable_notes_lock(struct irq_data *d)
{
	disable_saw_lock = raw_spin_is_locked(&irq_data_to_desc(d)->lock);
}
struct irq_chip test_chip_lock_check = {
	.name = "test-lockcheck",
	.irq_disable = tc_disable_notes_lock,
	.irq_mask = tc_mask,
	.irq_unmask = tc_unmask,
};

struct dev {
	int calls = 0;
	int thread_calls = 0;
	irqreturn_t ret = IRQ_CLAIMED;
	void (*hook)(dev *) = nullptr;
	unsigned int irq = 0;
};

irqreturn_t dev_handler(int, void *p)
{
	auto *d = static_cast<dev *>(p);
	d->calls++;
	if (d->hook)
		d->hook(d);
	return d->ret;
}

irqreturn_t dev_thread(int, void *p)
{
	static_cast<dev *>(p)->thread_calls++;
	return IRQ_CLAIMED;
}

void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(generic_handle_irq(irq), 0);
	local_irq_restore(flags);
}

bool has(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

class Irq : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool radix_ready;
		if (!radix_ready) {
			radix_tree_init();
			radix_ready = true;
		}
		memset(static_cast<void *>(irq_desc), 0, sizeof(irq_desc));
		cpumask_clear(&cpu_possible_bits);
		cpumask_clear(&cpu_online_bits);
		cpumask_set_cpu(0, &cpu_possible_bits);
		cpumask_set_cpu(1, &cpu_possible_bits);
		cpumask_set_cpu(0, &cpu_online_bits);
		cpumask_set_cpu(1, &cpu_online_bits);
		/* Boot set-up first: it gives each descriptor its per-CPU counts. */
		EXPECT_EQ(early_irq_init(), 0);
		irq_free_descs(0, NR_IRQS);
		irqhost::log.clear();
		irqhost::threads.clear();
		irqhost::woken.clear();
		irqhost::thread_create_error = 0;
		irqhost::system_wakeups = 0;
		irqhost::on_msleep = nullptr;
		standin::warnings.clear();
		chip_log.clear();
		retriggers = 0;
		set_type_result = CHIP_SET_OK;
		jiffies = 1000;
		noirqdebug = false;
		irqfixup = 0;
		force_irqthreads = false;
	}

	void TearDown() override
	{
		for (unsigned int i = 0; i < NR_IRQS; i++) {
			struct irqaction *a = irq_desc[i].action;
			while (a) {
				struct irqaction *next = a->next;
				kfree(a);
				a = next;
			}
			irq_desc[i].action = nullptr;
		}
		for (auto *t : irqhost::threads) {
			irqhost_task_delete(t->task);
			delete t;
		}
		irqhost::threads.clear();
		irqhost::work.clear();
		standin::rcu_barrier();
	}

	/* A line with the test chip and a flow handler, ready to request. */
	void line(unsigned int irq, irq_flow_handler_t flow, const struct irq_chip *chip = &test_chip)
	{
		irq_set_chip_and_handler(irq, chip, flow);
		chip_log.clear();
	}

	int warnings_with(const char *text)
	{
		int n = 0;
		for (auto &w : standin::warnings)
			n += has(w, text);
		return n;
	}
};

TEST_F(Irq, unknown_numbers_are_refused)
{
	EXPECT_EQ(generic_handle_irq(NR_IRQS), -EINVAL);
	EXPECT_EQ(irq_to_desc(NR_IRQS), nullptr);
	EXPECT_EQ(irq_get_irq_data(NR_IRQS), nullptr);
	EXPECT_EQ(kstat_irqs(NR_IRQS), 0u);
	EXPECT_EQ(irq_set_chip(NR_IRQS, &test_chip), -EINVAL);
	dev d;
	EXPECT_EQ(request_irq(NR_IRQS, dev_handler, 0, "x", &d), -EINVAL);
}

TEST_F(Irq, unset_line_reaches_bad_irq_and_is_counted)
{
	irq_modify_status(5, 0, IRQ_NOPROBE | IRQ_LEVEL);
	irqhost::log.clear();
	fire(5);
	EXPECT_TRUE(has(irqhost::log, "irq 5, desc: ")) << irqhost::log;
	EXPECT_TRUE(has(irqhost::log, "depth: 1, count: 0, unhandled: 0\n"));
	EXPECT_TRUE(has(irqhost::log, "->handle_irq():  "));
	EXPECT_TRUE(has(irqhost::log, "->action(): "));
	EXPECT_TRUE(has(irqhost::log, "     IRQ_LEVEL set\n"));
	EXPECT_TRUE(has(irqhost::log, "   IRQ_NOPROBE set\n"));
	EXPECT_TRUE(has(irqhost::log, "unexpected IRQ # 5\n"));
	EXPECT_EQ(kstat_irqs(5), 1u);
	EXPECT_EQ(kstat_irqs_cpu(5, 0), 1u);
	EXPECT_EQ(kstat_irqs_cpu(5, 1), 0u);
}

TEST_F(Irq, number_allocation)
{
	EXPECT_EQ(irq_alloc_descs(-1, 16, 4, 0), 16);
	for (unsigned int i = 16; i < 20; i++)
		EXPECT_EQ(irq_get_next_irq(i), i);
	EXPECT_EQ(irq_get_next_irq(20), static_cast<unsigned int>(NR_IRQS));
	EXPECT_EQ(irq_alloc_descs(-1, 16, 4, 0), 20);
	EXPECT_EQ(irq_alloc_descs(17, 0, 1, 0), -EEXIST);
	EXPECT_EQ(irq_alloc_descs(5, 6, 1, 0), -EINVAL);
	EXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);
	EXPECT_EQ(irq_alloc_descs(-1, 158, 4, 0), -ENOMEM);
	EXPECT_EQ(irq_alloc_descs(159, 159, 1, 0), 159);
	irq_free_descs(16, 8);
	EXPECT_EQ(irq_alloc_descs(-1, 16, 1, 0), 16);
	irq_free_descs(150, 20); /* out of range: ignored */
	EXPECT_EQ(irq_get_next_irq(150), 159u);
}

/* Chip calls of one handled interrupt, per flow handler. */
TEST_F(Irq, flow_handler_chip_sequences)
{
	struct {
		irq_flow_handler_t flow;
		const char *calls;
	} cases[] = {
		{ handle_level_irq, "mask ack unmask " },
		{ handle_edge_irq, "ack " },
		{ handle_fasteoi_irq, "eoi " },
		{ handle_simple_irq, "" },
		{ handle_percpu_irq, "ack eoi " },
	};
	unsigned int irq = 40;
	for (auto &c : cases) {
		line(irq, c.flow);
		dev d;
		ASSERT_EQ(request_irq(irq, dev_handler, 0, "d", &d), 0);
		chip_log.clear();
		fire(irq);
		EXPECT_EQ(chip_log, c.calls) << irq;
		EXPECT_EQ(d.calls, 1);
		EXPECT_EQ(kstat_irqs(irq), 1u);
		irq++;
	}
}

TEST_F(Irq, chain_results_combine_and_wake_only_threaded_action)
{
	line(10, handle_simple_irq);
	dev a, b;
	a.ret = IRQ_CLAIMED;
	b.ret = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_threaded_irq(10, dev_handler, nullptr, IRQ_REQ_SHARED, "a", &a), 0);
	ASSERT_EQ(request_threaded_irq(10, dev_handler, dev_thread, IRQ_REQ_SHARED, "b", &b), 0);
	ASSERT_EQ(irqhost::threads.size(), 1u);
	EXPECT_EQ(irqhost::threads[0]->name, "irq/10-b");
	irqhost::woken.clear();

	struct irq_desc *desc = irq_to_desc(10);
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&desc->lock);
	EXPECT_EQ(handle_irq_event(desc), IRQ_CLAIMED | IRQ_WAKE_THREAD);
	raw_spin_unlock(&desc->lock);
	local_irq_restore(flags);
	ASSERT_EQ(irqhost::woken.size(), 1u);
	EXPECT_EQ(irqhost::woken[0], irqhost::threads[0]->task);
	EXPECT_EQ(desc->threads_active, 1u);

	/* Already marked to run: not woken again, counted once. */
	fire(10);
	EXPECT_EQ(irqhost::woken.size(), 1u);
	EXPECT_EQ(desc->threads_active, 1u);

	irqhost::run_thread(irqhost::threads[0]);
	EXPECT_EQ(b.thread_calls, 1);
	EXPECT_EQ(desc->threads_active, 0u);
	EXPECT_EQ(desc->threads_handled, 1u);
}

TEST_F(Irq, wake_thread_without_thread_function_warns_once)
{
	line(11, handle_simple_irq);
	dev d;
	d.ret = IRQ_WAKE_THREAD;
	ASSERT_EQ(request_irq(11, dev_handler, 0, "nothr", &d), 0);
	fire(11);
	fire(11);
	const char *msg = "IRQ 11 device nothr returned IRQ_WAKE_THREAD but no thread function available.";
	EXPECT_TRUE(has(irqhost::log, msg));
	EXPECT_EQ(irqhost::log.find(msg), irqhost::log.rfind(msg));
}

TEST_F(Irq, oneshot_level_line_stays_masked_until_thread_ran)
{
	line(12, handle_level_irq);
	dev d;
	ASSERT_EQ(request_threaded_irq(12, nullptr, dev_thread, IRQ_REQ_ONESHOT, "os", &d), 0);
	chip_log.clear();
	fire(12);
	EXPECT_EQ(chip_log, "mask ack ");
	EXPECT_TRUE(irqd_irq_masked(irq_get_irq_data(12)));
	chip_log.clear();
	irqhost::run_thread(irqhost::threads[0]);
	EXPECT_EQ(d.thread_calls, 1);
	EXPECT_EQ(chip_log, "unmask ");
	EXPECT_FALSE(irqd_irq_masked(irq_get_irq_data(12)));
}

TEST_F(Irq, threaded_request_rules)
{
	line(13, handle_level_irq);
	dev d;
	EXPECT_EQ(request_threaded_irq(13, nullptr, nullptr, 0, "none", &d), -EINVAL);
	EXPECT_EQ(request_threaded_irq(13, nullptr, dev_thread, 0, "noos", &d), -EINVAL);
	EXPECT_TRUE(has(irqhost::log,
			"genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq 13\n"));
	EXPECT_TRUE(irqhost::threads.back()->stopped);

	irqhost::thread_create_error = -ENOMEM;
	EXPECT_EQ(request_threaded_irq(13, nullptr, dev_thread, IRQ_REQ_ONESHOT, "nomem", &d), -ENOMEM);
	irqhost::thread_create_error = 0;

	/* 32 one-shot threads fit in the mask, the 33rd does not. */
	static dev devs[33];
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(request_threaded_irq(13, nullptr, dev_thread, IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, "s",
					       &devs[i]), 0) << i;
	EXPECT_EQ(request_threaded_irq(13, nullptr, dev_thread, IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, "s", &devs[32]),
		  -EBUSY);
}

TEST_F(Irq, forced_threading_moves_handler_into_thread)
{
	force_irqthreads = true;
	line(14, handle_fasteoi_irq);
	dev d;
	ASSERT_EQ(request_irq(14, dev_handler, 0, "ft", &d), 0);
	ASSERT_EQ(irqhost::threads.size(), 1u);
	EXPECT_EQ(irqhost::threads[0]->name, "irq/14-ft");
	chip_log.clear();
	fire(14);
	EXPECT_EQ(d.calls, 0);
	EXPECT_EQ(chip_log, "mask eoi ");
	irqhost::run_thread(irqhost::threads[0]);
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(chip_log, "mask eoi unmask ");
}

TEST_F(Irq, request_refusals)
{
	dev d;
	EXPECT_EQ(request_irq(20, dev_handler, 0, "nochip", &d), -ENOSYS);
	line(20, handle_level_irq);
	EXPECT_EQ(request_irq(20, dev_handler, IRQ_REQ_SHARED, "nocookie", nullptr), -EINVAL);
	EXPECT_EQ(request_irq(20, dev_handler, IRQ_REQ_COND_SUSPEND, "c", &d), -EINVAL);
	EXPECT_EQ(request_irq(20, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_NO_SUSPEND, "c", &d),
		  -EINVAL);
	irq_set_status_flags(20, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(20, dev_handler, 0, "noreq", &d), -EINVAL);
	EXPECT_FALSE(can_request_irq(20, 0));
	irq_clear_status_flags(20, IRQ_NOREQUEST);
	EXPECT_TRUE(can_request_irq(20, 0));
	ASSERT_EQ(irq_set_percpu_devid(21), 0);
	line(21, handle_percpu_devid_irq);
	EXPECT_EQ(request_irq(21, dev_handler, 0, "pcpu", &d), -EINVAL);
	EXPECT_EQ(warnings_with("WARNING"), 1);
}

TEST_F(Irq, sharing_needs_matching_flags)
{
	line(22, handle_level_irq);
	dev a, b, c;
	ASSERT_EQ(request_irq(22, dev_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "a", &a), 0);
	EXPECT_EQ(request_irq(22, dev_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_LOW, "b", &b), -EBUSY);
	EXPECT_TRUE(has(irqhost::log, "genirq: Flags mismatch irq 22. 00000088 (b) vs. 00000084 (a)\n"))
		<< irqhost::log;
	irqhost::log.clear();
	EXPECT_EQ(request_irq(22, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED, "quiet", &b), -EBUSY);
	EXPECT_EQ(irqhost::log, "");
	EXPECT_EQ(request_irq(22, dev_handler, IRQ_TRIGGER_HIGH, "c", &c), -EBUSY);
	EXPECT_TRUE(can_request_irq(22, IRQ_REQ_SHARED));
	EXPECT_FALSE(can_request_irq(22, 0));

	/* Both handlers of a shared line run, in order; the chain claims it. */
	ASSERT_EQ(request_irq(22, dev_handler, IRQ_REQ_SHARED | IRQ_TRIGGER_HIGH, "b", &b), 0);
	a.ret = IRQ_UNHANDLED;
	fire(22);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(b.calls, 1);
	EXPECT_EQ(irq_to_desc(22)->irqs_unhandled, 0u);
}

TEST_F(Irq, disable_nesting_and_unbalanced_enable)
{
	line(23, handle_level_irq, &test_chip_disable);
	dev d;
	ASSERT_EQ(request_irq(23, dev_handler, 0, "d", &d), 0);
	struct irq_desc *desc = irq_to_desc(23);
	EXPECT_EQ(desc->depth, 0u);
	disable_irq(23);
	disable_irq(23);
	enable_irq(23);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	enable_irq(23);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(warnings_with("Unbalanced enable for IRQ 23"), 0);
	enable_irq(23);
	EXPECT_EQ(warnings_with("Unbalanced enable for IRQ 23"), 1);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_TRUE(disable_hardirq(23));
	EXPECT_EQ(disable_irq_nosync(NR_IRQS), -EINVAL);
}

TEST_F(Irq, lazy_disable_masks_on_next_interrupt_and_replays_edge)
{
	line(24, handle_edge_irq);
	dev d;
	ASSERT_EQ(request_irq(24, dev_handler, 0, "edge", &d), 0);
	chip_log.clear();
	disable_irq_nosync(24);
	EXPECT_EQ(chip_log, "");
	EXPECT_FALSE(irqd_irq_masked(irq_get_irq_data(24)));
	fire(24);
	EXPECT_EQ(d.calls, 0);
	EXPECT_EQ(chip_log, "mask ack ");
	EXPECT_TRUE(istate_test(irq_to_desc(24), IRQS_PENDING));
	chip_log.clear();
	enable_irq(24);
	EXPECT_EQ(chip_log, "unmask retrigger ");
	EXPECT_EQ(retriggers, 1);

	/* A level line does not replay: the device still asserts it. */
	line(25, handle_level_irq);
	irq_set_status_flags(25, IRQ_LEVEL);
	ASSERT_EQ(request_irq(25, dev_handler, 0, "level", &d), 0);
	disable_irq_nosync(25);
	fire(25);
	chip_log.clear();
	enable_irq(25);
	EXPECT_EQ(chip_log, "unmask ");
	EXPECT_FALSE(istate_test(irq_to_desc(25), IRQS_PENDING));
}

TEST_F(Irq, edge_arriving_during_chain_runs_chain_again)
{
	line(26, handle_edge_irq);
	dev d;
	d.irq = 26;
	d.hook = [](dev *self) {
		/* The other CPU takes the next edge while this one runs the chain. */
		if (self->calls == 1) {
			EXPECT_EQ(generic_handle_irq(self->irq), 0);
		}
	};
	ASSERT_EQ(request_irq(26, dev_handler, 0, "e", &d), 0);
	chip_log.clear();
	fire(26);
	EXPECT_EQ(d.calls, 2);
	EXPECT_EQ(chip_log, "ack mask ack unmask ");
	EXPECT_FALSE(istate_test(irq_to_desc(26), IRQS_PENDING));
}

TEST_F(Irq, free_last_action_shuts_line_down)
{
	line(27, handle_level_irq);
	dev a, b;
	ASSERT_EQ(request_irq(27, dev_handler, IRQ_REQ_SHARED, "a", &a), 0);
	ASSERT_EQ(request_irq(27, dev_handler, IRQ_REQ_SHARED, "b", &b), 0);
	long live = standin::live_objects;
	free_irq(27, &a);
	EXPECT_EQ(standin::live_objects, live - 1);
	struct irq_desc *desc = irq_to_desc(27);
	EXPECT_EQ(desc->depth, 0u);
	free_irq(27, &a);
	EXPECT_EQ(warnings_with("Trying to free already-free IRQ 27"), 1);
	chip_log.clear();
	free_irq(27, &b);
	EXPECT_EQ(desc->action, nullptr);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
	EXPECT_EQ(chip_log, "mask ");
}

TEST_F(Irq, trigger_setting_results)
{
	line(28, handle_level_irq);
	ASSERT_EQ(irq_set_irq_type(28, IRQ_TRIGGER_HIGH | 0x100), 0);
	EXPECT_EQ(set_type_last, IRQ_TRIGGER_HIGH);
	struct irq_desc *desc = irq_to_desc(28);
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), IRQ_TRIGGER_HIGH);
	EXPECT_EQ(irq_settings_trigger(desc), IRQ_TRIGGER_HIGH);
	EXPECT_TRUE(irq_settings_test(desc, IRQ_LEVEL));
	EXPECT_TRUE(irqd_is_level_type(&desc->irq_data));

	ASSERT_EQ(irq_set_irq_type(28, IRQ_TRIGGER_RISING), 0);
	EXPECT_FALSE(irq_settings_test(desc, IRQ_LEVEL));
	EXPECT_FALSE(irqd_is_level_type(&desc->irq_data));

	set_type_result = CHIP_SET_NOCOPY;
	ASSERT_EQ(irq_set_irq_type(28, IRQ_TRIGGER_FALLING), 0);
	EXPECT_EQ(irq_settings_trigger(desc), 0x8u); /* what the chip wrote */
	EXPECT_TRUE(irq_settings_test(desc, IRQ_LEVEL));

	set_type_result = -EINVAL;
	irqhost::log.clear();
	EXPECT_EQ(irq_set_irq_type(28, IRQ_TRIGGER_RISING), -EINVAL);
	EXPECT_EQ(irq_settings_trigger(desc), 0x8u);
	EXPECT_TRUE(has(irqhost::log, "genirq: Setting trigger mode 1 for irq 28 failed ("));

	/* A chip that asks for masking around the change gets it, and the unmask after. */
	struct irq_chip masked = test_chip;
	masked.flags = CHIP_SET_TYPE_MASKED;
	set_type_result = CHIP_SET_OK;
	line(29, handle_level_irq, &masked);
	dev d;
	ASSERT_EQ(request_irq(29, dev_handler, 0, "d", &d), 0);
	chip_log.clear();
	ASSERT_EQ(irq_set_irq_type(29, IRQ_TRIGGER_LOW), 0);
	EXPECT_EQ(chip_log, "mask set_type unmask ");
}

TEST_F(Irq, handler_setting_rules)
{
	irq_set_handler(30, handle_level_irq);
	EXPECT_EQ(standin::warnings.size(), 1u);
	EXPECT_EQ(irq_to_desc(30)->handle_irq, handle_bad_irq);

	ASSERT_EQ(irq_set_chip(31, &test_chip), 0);
	chip_log.clear();
	irq_set_chained_handler_and_data(31, handle_simple_irq, &chip_log);
	struct irq_desc *desc = irq_to_desc(31);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_FALSE(irqd_irq_disabled(&desc->irq_data));
	EXPECT_EQ(chip_log, "unmask ");
	EXPECT_EQ(irq_get_handler_data(31), &chip_log);
	dev d;
	EXPECT_EQ(request_irq(31, dev_handler, 0, "d", &d), -EINVAL);
	EXPECT_TRUE(irq_settings_test(desc, IRQ_NOPROBE | IRQ_NOTHREAD));

	/* Uninstalling masks, acknowledges and disables. */
	chip_log.clear();
	irq_set_handler(31, nullptr);
	EXPECT_EQ(chip_log, "mask ack ");
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_EQ(irq_get_next_irq(31), 31u);
}

TEST_F(Irq, modify_status_keeps_line_state_in_step)
{
	irq_modify_status(32, 0, IRQ_NOBALANCING | IRQ_PER_CPU | IRQ_LEVEL | IRQ_MOVE_ANYCTX | 0x4 | 0x80000000u);
	struct irq_desc *desc = irq_to_desc(32);
	EXPECT_EQ(desc->status_use_accessors, IRQ_NOBALANCING | IRQ_PER_CPU | IRQ_LEVEL | IRQ_MOVE_ANYCTX | 0x4);
	EXPECT_TRUE(irqd_test(desc, LINE_NOBALANCING | LINE_PER_CPU | LINE_LEVEL | LINE_MOVE_ANYCTX));
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), 0x4u);
	irq_modify_status(32, IRQ_PER_CPU | 0xF, 0);
	EXPECT_FALSE(irqd_is_per_cpu(&desc->irq_data));
	EXPECT_EQ(irqd_get_trigger_type(&desc->irq_data), 0u);
	EXPECT_TRUE(irqd_test(desc, LINE_NOBALANCING));
}

TEST_F(Irq, wake_depth)
{
	line(33, handle_level_irq);
	EXPECT_EQ(irq_set_irq_wake(33, 0), 0);
	EXPECT_EQ(warnings_with("Unbalanced IRQ 33 wake disable"), 1);
	EXPECT_EQ(irq_set_irq_wake(33, 1), -ENXIO); /* the chip cannot */
	EXPECT_EQ(irq_to_desc(33)->wake_depth, 0u);
	line(34, handle_level_irq, &dummy_irq_chip); /* skips the controller */
	EXPECT_EQ(irq_set_irq_wake(34, 1), 0);
	EXPECT_EQ(irq_set_irq_wake(34, 1), 0);
	EXPECT_TRUE(irqd_is_wakeup_set(irq_get_irq_data(34)));
	EXPECT_EQ(irq_set_irq_wake(34, 0), 0);
	EXPECT_TRUE(irqd_is_wakeup_set(irq_get_irq_data(34)));
	EXPECT_EQ(irq_set_irq_wake(34, 0), 0);
	EXPECT_FALSE(irqd_is_wakeup_set(irq_get_irq_data(34)));
}

TEST_F(Irq, percpu_devid_lines)
{
	ASSERT_EQ(irq_set_percpu_devid(35), 0);
	EXPECT_EQ(irq_set_percpu_devid(35), -EINVAL);
	line(35, handle_percpu_devid_irq);
	EXPECT_EQ(request_percpu_irq(35, dev_handler, "pc", nullptr), -EINVAL);
	dev d;
	ASSERT_EQ(request_percpu_irq(35, dev_handler, "pc", &d), 0);
	struct irq_desc *desc = irq_to_desc(35);
	EXPECT_EQ(desc->depth, 1u); /* NOAUTOEN: each CPU enables it itself */
	chip_log.clear();
	enable_percpu_irq(35, 0);
	EXPECT_EQ(chip_log, "unmask ");
	EXPECT_TRUE(cpumask_test_cpu(0, desc->percpu_enabled));
	fire(35);
	EXPECT_EQ(d.calls, 1);
	free_percpu_irq(35, &d);
	EXPECT_EQ(warnings_with("percpu IRQ 35 still enabled on CPU0!"), 1);
	EXPECT_NE(desc->action, nullptr);
	disable_percpu_irq(35);
	free_percpu_irq(35, &d);
	EXPECT_EQ(desc->action, nullptr);
}

/* The spurious detector's verdict after 100000 interrupts. */
TEST_F(Irq, spurious_detector_threshold)
{
	struct {
		unsigned int unhandled;
		bool disabled;
	} cases[] = { { 99900, false }, { 99901, true } };
	unsigned int irq = 50;
	for (auto &c : cases) {
		line(irq, handle_simple_irq);
		dev d;
		d.ret = IRQ_UNHANDLED;
		ASSERT_EQ(request_irq(irq, dev_handler, 0, "sp", &d), 0);
		irqhost::log.clear();
		for (unsigned int i = 0; i < 100000; i++) {
			d.ret = i < c.unhandled ? IRQ_UNHANDLED : IRQ_CLAIMED;
			fire(irq);
		}
		struct irq_desc *desc = irq_to_desc(irq);
		EXPECT_EQ(istate_test(desc, IRQS_SPURIOUS_OFF), c.disabled);
		EXPECT_EQ(irqd_irq_disabled(&desc->irq_data), c.disabled);
		std::string msg = "Disabling IRQ #" + std::to_string(irq) + "\n";
		EXPECT_EQ(has(irqhost::log, msg), c.disabled);
		EXPECT_EQ(has(irqhost::log, "nobody cared (try booting with the \"irqpoll\" option)"), c.disabled);
		EXPECT_EQ(desc->irqs_unhandled, 0u);
		EXPECT_EQ(desc->irq_count, 0u);
		irq++;
	}
	/* A sharer gives a line disabled as spurious another chance. */
	struct irq_desc *desc = irq_to_desc(51);
	free_irq(51, irq_to_desc(51)->action->dev_id);
	dev a, b;
	ASSERT_EQ(request_irq(51, dev_handler, IRQ_REQ_SHARED, "a", &a), 0);
	istate_set(desc, IRQS_SPURIOUS_OFF);
	desc->depth = 1;
	irqd_set(desc, LINE_DISABLED);
	ASSERT_EQ(request_irq(51, dev_handler, IRQ_REQ_SHARED, "b", &b), 0);
	EXPECT_FALSE(istate_test(desc, IRQS_SPURIOUS_OFF));
	EXPECT_EQ(desc->depth, 0u);
}

/* The detector runs outside the lock, but the depth and line state it changes belong to the lock. */
TEST_F(Irq, spurious_disable_of_a_screaming_line_holds_the_descriptor_lock)
{
	line(50, handle_simple_irq, &test_chip_lock_check);
	dev d;
	d.ret = IRQ_UNHANDLED;
	ASSERT_EQ(request_irq(50, dev_handler, 0, "sp", &d), 0);
	disable_saw_lock = false;
	for (unsigned int i = 0; i < 100000; i++)
		fire(50);
	struct irq_desc *desc = irq_to_desc(50);
	EXPECT_TRUE(istate_test(desc, IRQS_SPURIOUS_OFF));
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(disable_saw_lock);
	EXPECT_FALSE(raw_spin_is_locked(&desc->lock));
}

TEST_F(Irq, spurious_counting_rules)
{
	line(52, handle_simple_irq);
	dev d;
	d.ret = IRQ_UNHANDLED;
	ASSERT_EQ(request_irq(52, dev_handler, 0, "sp", &d), 0);
	struct irq_desc *desc = irq_to_desc(52);
	fire(52);
	fire(52);
	EXPECT_EQ(desc->irqs_unhandled, 2u);
	jiffies = jiffies + 101; /* more than 0.1 s later: the count starts again */
	fire(52);
	EXPECT_EQ(desc->irqs_unhandled, 1u);

	/* Bogus results are reported at most 100 times and not counted. */
	d.ret = static_cast<irqreturn_t>(7);
	irqhost::log.clear();
	unsigned int count = desc->irq_count;
	for (int i = 0; i < 150; i++)
		fire(52);
	EXPECT_EQ(desc->irq_count, count);
	size_t reports = 0;
	for (size_t p = 0; (p = irqhost::log.find("irq event 52: bogus return value 7\n", p)) != std::string::npos; p++)
		reports++;
	EXPECT_EQ(reports, 100u);

	/* noirqdebug: nothing is counted. */
	noirqdebug = true;
	d.ret = IRQ_UNHANDLED;
	count = desc->irq_count;
	fire(52);
	EXPECT_EQ(desc->irq_count, count);
}

TEST_F(Irq, threaded_line_is_judged_one_interrupt_late)
{
	struct irq_desc *desc = irq_to_desc(53);
	unsigned int before = desc->irqs_unhandled;
	note_interrupt(53, desc, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->irq_count, 0u); /* deferred */
	note_interrupt(53, desc, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->irqs_unhandled, before + 1); /* no thread handled the previous one */
	__atomic_fetch_add(&desc->threads_handled, 1u, __ATOMIC_SEQ_CST);
	note_interrupt(53, desc, IRQ_WAKE_THREAD);
	EXPECT_EQ(desc->irqs_unhandled, before + 1);
	EXPECT_EQ(desc->irq_count, 2u);
}

TEST_F(Irq, misrouted_search_finds_owner_on_shared_line)
{
	irqfixup = 1;
	line(54, handle_simple_irq);
	line(55, handle_simple_irq);
	dev stray, owner;
	stray.ret = IRQ_UNHANDLED;
	ASSERT_EQ(request_irq(54, dev_handler, 0, "stray", &stray), 0);
	ASSERT_EQ(request_irq(55, dev_handler, IRQ_REQ_SHARED, "owner", &owner), 0);
	fire(54);
	EXPECT_EQ(owner.calls, 1);
	EXPECT_EQ(irq_to_desc(54)->irqs_unhandled, 0u);
}

int map_calls;
int test_map(struct irq_domain *, unsigned int virq, irq_hw_number_t hw)
{
	map_calls++;
	if (hw == 5)
		return -1;
	if (hw == 6)
		return -EIO;
	irq_set_chip_and_handler(virq, &test_chip, handle_level_irq);
	return 0;
}

constexpr struct irq_domain_ops test_domain_ops = {
	.map = test_map,
	.xlate = irq_domain_xlate_twocell,
};

TEST_F(Irq, legacy_domain)
{
	for (unsigned int i = 129; i <= 136; i++)
		irq_modify_status(i, 0, IRQ_NOREQUEST);
	struct irq_domain *d = irq_domain_add_legacy(nullptr, 8, 129, 0, &irq_domain_simple_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(irq_find_mapping(d, 3), 132u);
	EXPECT_EQ(irq_find_mapping(d, 0), 129u);
	EXPECT_EQ(irq_find_mapping(d, 8), 0u);
	EXPECT_EQ(irq_get_irq_data(136)->hwirq, 7u);
	EXPECT_FALSE(irq_settings_test(irq_to_desc(130), IRQ_NOREQUEST));
	EXPECT_EQ(irq_domain_get_irq_data(d, 130), irq_get_irq_data(130));
	EXPECT_EQ(irq_domain_get_irq_data(d, 128), nullptr);

	irq_set_default_host(d);
	EXPECT_EQ(irq_find_mapping(nullptr, 4), 133u);
	irq_domain_disassociate(d, 136);
	irq_domain_remove(d);
	EXPECT_EQ(irq_find_mapping(nullptr, 4), 0u);
	EXPECT_EQ(irq_create_mapping(nullptr, 4), 0u);
	EXPECT_EQ(warnings_with("irq_create_mapping(, 4) called with NULL domain"), 1);
}

TEST_F(Irq, linear_and_tree_domains_map_lazily)
{
	irqhost::log.clear();
	map_calls = 0;
	static int node;
	struct irq_domain *d = irq_domain_add_linear(reinterpret_cast<struct device_node *>(&node), 16,
						     &test_domain_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(irq_find_host(reinterpret_cast<struct device_node *>(&node)), d);
	EXPECT_EQ(irq_find_host(nullptr), nullptr);
	unsigned int v = irq_create_mapping(d, 3);
	EXPECT_NE(v, 0u);
	EXPECT_EQ(irq_create_mapping(d, 3), v);
	EXPECT_EQ(map_calls, 1);
	EXPECT_EQ(irq_find_mapping(d, 3), v);
	EXPECT_STREQ(d->name, "test");

	EXPECT_EQ(irq_create_mapping(d, 5), 0u);
	EXPECT_EQ(irqhost::log, "");
	EXPECT_EQ(irq_create_mapping(d, 6), 0u);
	EXPECT_TRUE(has(irqhost::log, "irq: test didn't like hwirq-0x6 to VIRQ"));
	EXPECT_TRUE(has(irqhost::log, "mapping (rc=-5)\n"));
	EXPECT_EQ(irq_domain_associate(d, 100, 16), -EINVAL);
	EXPECT_EQ(warnings_with("error: hwirq 0x10 is too large for test"), 1);
	EXPECT_EQ(irq_domain_associate(d, v, 4), -EINVAL);
	EXPECT_EQ(warnings_with("is already associated"), 1);

	/* A specifier with a trigger type programs the line. */
	struct of_phandle_args spec = {};
	spec.np = reinterpret_cast<struct device_node *>(&node);
	spec.args_count = 2;
	spec.args[0] = 9;
	spec.args[1] = IRQ_TRIGGER_LOW;
	unsigned int v9 = irq_create_of_mapping(&spec);
	ASSERT_NE(v9, 0u);
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v9)), IRQ_TRIGGER_LOW);
	static int other;
	spec.np = reinterpret_cast<struct device_node *>(&other);
	irqhost::log.clear();
	EXPECT_EQ(irq_create_of_mapping(&spec), 0u);
	EXPECT_TRUE(has(irqhost::log, "irq: no irq domain found for "));

	irq_dispose_mapping(v);
	EXPECT_EQ(irq_find_mapping(d, 3), 0u);
	EXPECT_EQ(irq_get_irq_data(v)->domain, nullptr);

	/* Hardware numbers beyond the linear map go to the tree. */
	struct irq_domain *t = irq_domain_add_tree(nullptr, &test_domain_ops, nullptr);
	unsigned int vt = irq_create_mapping(t, 1000);
	ASSERT_NE(vt, 0u);
	EXPECT_EQ(irq_find_mapping(t, 1000), vt);
	EXPECT_EQ(irq_find_mapping(t, 1001), 0u);
	irq_dispose_mapping(vt);
	EXPECT_EQ(irq_find_mapping(t, 1000), 0u);
	standin::warnings.clear();
	irq_domain_remove(t);
	irq_domain_remove(d);
	EXPECT_EQ(standin::warnings.size(), 0u);
}

TEST_F(Irq, xlate_cell_counts)
{
	u32 cells[2] = { 7, 0x13 };
	unsigned long hw = 0;
	unsigned int type = 99;
	EXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	EXPECT_EQ(hw, 7u);
	EXPECT_EQ(type, 0u);
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(type, 0x3u);
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 1, &hw, &type), -EINVAL);
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	EXPECT_EQ(type, 0u);
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 0, &hw, &type), -EINVAL);
}

u32 regs[8];

TEST_F(Irq, generic_chip_bank)
{
	memset(regs, 0, sizeof(regs));
	regs[2] = 0xF0;
	struct irq_chip_generic *gc = irq_alloc_generic_chip("gc", 1, 60, regs, handle_level_irq);
	ASSERT_NE(gc, nullptr);
	struct irq_chip_type *ct = gc->chip_types;
	ct->regs.mask = 8;
	ct->regs.ack = 12;
	ct->chip.irq_mask = irq_gc_mask_set_bit;
	ct->chip.irq_unmask = irq_gc_mask_clr_bit;
	ct->chip.irq_ack = irq_gc_ack_set_bit;
	irq_setup_generic_chip(gc, 0x5, IRQ_GC_INIT_MASK_CACHE, IRQ_NOREQUEST, IRQ_NOPROBE);
	EXPECT_EQ(gc->irq_cnt, 3u);
	EXPECT_EQ(gc->mask_cache, 0xF0u);
	EXPECT_EQ(irq_get_chip(60), &ct->chip);
	EXPECT_EQ(irq_get_chip(61), &no_irq_chip);
	EXPECT_EQ(irq_get_chip(62), &ct->chip);
	EXPECT_EQ(irq_get_irq_data(62)->mask, 0x4u);
	EXPECT_TRUE(irq_settings_test(irq_to_desc(62), IRQ_NOPROBE));

	irq_gc_mask_set_bit(irq_get_irq_data(62));
	EXPECT_EQ(regs[2], 0xF4u);
	irq_gc_mask_clr_bit(irq_get_irq_data(60));
	EXPECT_EQ(regs[2], 0xF4u);
	irq_gc_mask_clr_bit(irq_get_irq_data(62));
	EXPECT_EQ(regs[2], 0xF0u);
	irq_gc_ack_set_bit(irq_get_irq_data(62));
	EXPECT_EQ(regs[3], 0x4u);
	irq_gc_ack_clr_bit(irq_get_irq_data(62));
	EXPECT_EQ(regs[3], ~0x4u);

	gc->wake_enabled = 0x1;
	EXPECT_EQ(irq_gc_set_wake(irq_get_irq_data(62), 1), -EINVAL);
	EXPECT_EQ(irq_gc_set_wake(irq_get_irq_data(60), 1), 0);
	EXPECT_EQ(gc->wake_active, 0x1u);

	irq_writel_be(0x11223344, &regs[5]);
	EXPECT_EQ(regs[5], 0x44332211u);
	EXPECT_EQ(irq_readl_be(&regs[5]), 0x11223344u);

	irq_remove_generic_chip(gc, 0x5, 0, 0);
	EXPECT_EQ(irq_get_chip(60), &no_irq_chip);
	kfree(gc);
}

TEST_F(Irq, generic_chips_on_a_domain)
{
	struct irq_domain *d = irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
	ASSERT_NE(d, nullptr);
	ASSERT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "dgc", handle_level_irq, IRQ_NOREQUEST, 0,
						 static_cast<enum irq_gc_flags>(0)), 0);
	EXPECT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, 0,
						 static_cast<enum irq_gc_flags>(0)), -EBUSY);
	EXPECT_EQ(d->gc->num_chips, 2u);
	struct irq_chip_generic *gc1 = irq_get_domain_generic_chip(d, 33);
	ASSERT_NE(gc1, nullptr);
	EXPECT_EQ(gc1->irq_base, 32u);
	EXPECT_EQ(irq_get_domain_generic_chip(d, 64), nullptr);
	gc1->unused = 0x2;

	int v = irq_alloc_desc_from(70, 0);
	ASSERT_GT(v, 0);
	EXPECT_EQ(irq_map_generic_chip(d, static_cast<unsigned int>(v), 33), -ENOTSUPP);
	EXPECT_EQ(irq_map_generic_chip(d, static_cast<unsigned int>(v), 34), 0);
	EXPECT_EQ(irq_map_generic_chip(d, static_cast<unsigned int>(v), 34), -EBUSY);
	EXPECT_EQ(irq_map_generic_chip(d, static_cast<unsigned int>(v), 70), -EINVAL);
	EXPECT_EQ(irq_get_irq_data(static_cast<unsigned int>(v))->mask, 0x4u);
	EXPECT_EQ(irq_get_chip_data(static_cast<unsigned int>(v)), gc1);
	EXPECT_STREQ(d->name, "dgc");
	kfree(d->gc);
	irq_domain_remove(d);
}

TEST_F(Irq, suspend_and_resume)
{
	line(70, handle_edge_irq, &test_chip_disable);
	line(71, handle_edge_irq, &test_chip_disable);
	line(72, handle_edge_irq, &test_chip_disable);
	dev plain, wake, nosusp;
	ASSERT_EQ(request_irq(70, dev_handler, 0, "plain", &plain), 0);
	ASSERT_EQ(request_irq(71, dev_handler, 0, "wake", &wake), 0);
	ASSERT_EQ(request_irq(72, dev_handler, IRQ_REQ_NO_SUSPEND, "ns", &nosusp), 0);
	irqd_set(irq_to_desc(71), LINE_WAKEUP_STATE);

	suspend_device_irqs();
	EXPECT_TRUE(istate_test(irq_to_desc(70), IRQS_SUSPENDED));
	EXPECT_EQ(irq_to_desc(70)->depth, 1u);
	EXPECT_TRUE(irqd_test(irq_to_desc(71), LINE_WAKEUP_ARMED));
	EXPECT_EQ(irq_to_desc(71)->depth, 0u);
	EXPECT_EQ(irq_to_desc(72)->depth, 0u);

	enable_irq(70);
	EXPECT_EQ(warnings_with("Unbalanced enable for IRQ 70"), 1);
	EXPECT_TRUE(irqd_irq_disabled(&irq_to_desc(70)->irq_data));

	/* The wake-up line fires: disabled, pending, the PM core told. */
	fire(71);
	EXPECT_EQ(wake.calls, 0);
	EXPECT_EQ(irqhost::system_wakeups, 1);
	EXPECT_TRUE(istate_test(irq_to_desc(71), IRQS_SUSPENDED | IRQS_PENDING));
	EXPECT_TRUE(irqd_irq_disabled(&irq_to_desc(71)->irq_data));

	retriggers = 0;
	resume_device_irqs();
	EXPECT_EQ(irq_to_desc(70)->depth, 0u);
	EXPECT_EQ(irq_to_desc(71)->depth, 0u);
	EXPECT_FALSE(istate_test(irq_to_desc(71), IRQS_SUSPENDED));
	EXPECT_FALSE(irqd_test(irq_to_desc(71), LINE_WAKEUP_ARMED));
	EXPECT_EQ(retriggers, 0); /* test_chip_disable has no retrigger: the edge stays lost */
}

TEST_F(Irq, suspend_counts_and_force_resume)
{
	line(73, handle_level_irq);
	dev a, b, c;
	ASSERT_EQ(request_irq(73, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND, "a", &a), 0);
	ASSERT_EQ(request_irq(73, dev_handler, IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND, "b", &b), 0);
	EXPECT_EQ(warnings_with("Misconfigured IRQ"), 0);
	suspend_device_irqs();
	EXPECT_EQ(irq_to_desc(73)->depth, 0u);
	resume_device_irqs();
	ASSERT_EQ(request_irq(73, dev_handler, IRQ_REQ_SHARED, "c", &c), 0);
	EXPECT_EQ(warnings_with("Misconfigured IRQ 73"), 1);

	/*
	 * Resume undoes only what suspend did: a line its driver disabled stays
	 * disabled, and a forced line that suspend skipped is enabled once.
	 */
	line(74, handle_level_irq);
	ASSERT_EQ(request_irq(74, dev_handler, IRQ_REQ_FORCE_RESUME, "f", &a), 0);
	disable_irq(74);
	line(75, handle_level_irq);
	ASSERT_EQ(request_irq(75, dev_handler, IRQ_REQ_FORCE_RESUME | IRQ_REQ_NO_SUSPEND, "fn", &b), 0);
	suspend_device_irqs();
	EXPECT_EQ(irq_to_desc(74)->depth, 2u);
	EXPECT_EQ(irq_to_desc(75)->depth, 0u);
	resume_device_irqs();
	EXPECT_EQ(irq_to_desc(74)->depth, 1u);
	EXPECT_EQ(irq_to_desc(75)->depth, 0u);
	EXPECT_FALSE(irqd_irq_disabled(&irq_to_desc(75)->irq_data));
	EXPECT_EQ(warnings_with("Unbalanced enable"), 0);
}

TEST_F(Irq, autoprobe)
{
	for (unsigned int i = 0; i < NR_IRQS; i++)
		irq_set_noprobe(i);
	EXPECT_EQ(probe_irq_on(), 0ul);
	EXPECT_EQ(probe_irq_off(0), 0);

	for (unsigned int i : { 3u, 5u, 9u }) {
		line(i, handle_level_irq);
		irq_clear_status_flags(i, IRQ_NOPROBE);
	}
	/* Line 9 fires during the 100 ms wait: spurious. */
	irqhost::on_msleep = [](unsigned int ms) {
		if (ms == 100)
			fire(9);
	};
	unsigned long mask = probe_irq_on();
	EXPECT_EQ(mask, (1ul << 3) | (1ul << 5));
	EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(9)));
	fire(5);
	fire(3);
	EXPECT_EQ(probe_irq_off(0), -3);
	EXPECT_TRUE(irqd_irq_disabled(irq_get_irq_data(3)));

	mask = probe_irq_on();
	fire(5);
	EXPECT_EQ(probe_irq_mask(0xFFFF), 1u << 5);
}

TEST_F(Irq, affinity)
{
	static cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(1, &m);
	EXPECT_FALSE(irq_can_set_affinity(80));
	EXPECT_EQ(__irq_set_affinity(80, &m, false), -EINVAL);

	struct irq_chip aff = test_chip;
	aff.irq_set_affinity = [](struct irq_data *, const struct cpumask *, bool) { return 0; };
	line(80, handle_level_irq, &aff);
	EXPECT_TRUE(irq_can_set_affinity(80));
	ASSERT_EQ(irq_set_affinity(80, &m), 0);
	EXPECT_TRUE(cpumask_test_cpu(1, &irq_get_irq_data(80)->affinity));
	EXPECT_FALSE(cpumask_test_cpu(0, &irq_get_irq_data(80)->affinity));
	EXPECT_TRUE(irqd_affinity_was_set(irq_get_irq_data(80)));

	/* A notifier runs with the new mask; freeing the line with it still set warns. */
	static int notified, released;
	static struct irq_affinity_notify n;
	n.notify = [](struct irq_affinity_notify *, const struct cpumask *mask) {
		notified += cpumask_test_cpu(1, mask);
	};
	n.release = [](unsigned int *) { released++; };
	ASSERT_EQ(irq_set_affinity_notifier(80, &n), 0);
	ASSERT_EQ(irq_set_affinity(80, &m), 0);
	ASSERT_EQ(irq_set_affinity(80, &m), 0); /* queued once, referenced once */
	EXPECT_EQ(n.refcount, 2u);
	irqhost::run_work();
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(n.refcount, 1u);
	ASSERT_EQ(irq_set_affinity_notifier(80, nullptr), 0);
	EXPECT_EQ(released, 1);
}

} // namespace
