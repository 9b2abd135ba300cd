/*
 * Helpers that tests share.  Kept apart from the runner, which must not
 * depend on the services it tests.
 */
#include <vexor/ktest.h>

#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/printk.h>
#include <vexor/sched.h>

extern "C" {

void ktest_stage_setup(int stage, bool begin)
{
	if (stage != KTEST_STAGE_LATE)
		return;
	(void)set_cpus_allowed_ptr(current, begin ? cpumask_of(0) : cpu_all_mask);
}

bool ktest_log_contains(const char *text)
{
	const char *log = log_buf_addr_get();
	u32 len = log_buf_len_get();
	for (u32 i = 0; log && i < len; i++) {
		u32 k = 0;
		while (text[k] && i + k < len && log[i + k] == text[k])
			k++;
		if (!text[k])
			return true;
	}
	return false;
}

struct task_struct *ktest_kthread_on(int (*fn)(void *), void *data, unsigned int cpu, const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	wake_up_process(p);
	return p;
}

void ktest_wait_for_stop(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // extern "C"
