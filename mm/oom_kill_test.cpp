/*
 * The out-of-memory killer's choices, on tasks of the test's own that
 * are never run: the score by resident memory, page tables and the
 * adjustment, with the administrator's discount; the tasks that may
 * never be chosen; and the scan's verdicts for victims, exiting tasks
 * and the origin of the pressure.
 */
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/oom.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/spinlock.h>
#include <asm/thread_info.h>

namespace {

/* One single-threaded process with an address space, as the killer sees it. */
struct fake_process {
	struct task_struct *task;
	struct signal_struct *signal;
	struct thread_info *ti;
	struct mm_struct *mm;

	bool make(const struct cred *cred)
	{
		task = static_cast<struct task_struct *>(kzalloc(sizeof(*task), GFP_KERNEL));
		signal = static_cast<struct signal_struct *>(kzalloc(sizeof(*signal), GFP_KERNEL));
		ti = static_cast<struct thread_info *>(kzalloc(sizeof(*ti), GFP_KERNEL));
		mm = static_cast<struct mm_struct *>(kzalloc(sizeof(*mm), GFP_KERNEL));
		if (!task || !signal || !ti || !mm)
			return false;
		task->stack = ti;
		ti->task = task;
		task->signal = signal;
		task->real_cred = cred;
		task->cred = cred;
		task->pid = 4000;
		task->tgid = 4000;
		task->exit_signal = 17;
		INIT_LIST_HEAD(&task->thread_group);
		spin_lock_init(&task->alloc_lock);
		task->mm = mm;
		return true;
	}

	void drop()
	{
		kfree(mm);
		kfree(ti);
		kfree(signal);
		kfree(task);
	}
};

} // namespace

KTEST(oom, badness_by_memory_and_adjustment, KTEST_STAGE_LATE)
{
	/* An administrator (the test's own credentials) and a user without capabilities. */
	struct cred *user = prepare_creds();
	KT_ASSERT(t, user);
	user->cap_effective = CAP_EMPTY_SET;
	user->cap_permitted = CAP_EMPTY_SET;

	static const struct {
		const char *what;
		bool admin;
		int file, anon, swap, ptes;
		short adj;
		unsigned long totalpages;
		unsigned long tgid;
		unsigned int flags;
		bool mm;
		unsigned long score;
	} cases[] = {
		{ "memory and page tables count", false, 100, 300, 0, 4, 0, 10000, 4000, 0, true, 404 },
		{ "swap entries count", false, 0, 100, 50, 0, 0, 10000, 4000, 0, true, 150 },
		{ "administrator loses 3 percent", true, 100, 900, 0, 0, 0, 10000, 4000, 0, true, 970 },
		{ "adjustment adds its share of memory", false, 100, 0, 0, 0, 500, 10000, 4000, 0, true, 5100 },
		{ "whole-memory adjustment beats any size", false, 0, 1, 0, 0, 1000, 10000, 4000, 0, true, 10001 },
		{ "negative result still eligible", false, 100, 0, 0, 0, -500, 10000, 4000, 0, true, 1 },
		{ "never-kill adjustment", false, 100, 900, 0, 0, -1000, 10000, 4000, 0, true, 0 },
		{ "process 1", false, 100, 900, 0, 0, 0, 10000, 1, 0, true, 0 },
		{ "kernel thread", false, 100, 900, 0, 0, 0, 10000, 4000, PF_KTHREAD, true, 0 },
		{ "no address space", false, 0, 0, 0, 0, 0, 10000, 4000, 0, false, 0 },
	};
	for (const auto &c : cases) {
		fake_process fp = {};
		KT_ASSERT(t, fp.make(c.admin ? current->real_cred : user));
		atomic_set(&fp.mm->rss_stat[MM_FILEPAGES], c.file);
		atomic_set(&fp.mm->rss_stat[MM_ANONPAGES], c.anon);
		atomic_set(&fp.mm->rss_stat[MM_SWAPENTS], c.swap);
		atomic_set(&fp.mm->nr_ptes, c.ptes);
		fp.signal->oom_score_adj = c.adj;
		fp.task->tgid = (pid_t)c.tgid;
		fp.task->flags = c.flags;
		if (!c.mm)
			fp.task->mm = nullptr;
		unsigned long score = oom_badness(fp.task, nullptr, nullptr, c.totalpages);
		if (score != c.score)
			ktest_fail(t, __FILE__, __LINE__, "%s: score %lu, expected %lu", c.what, score, c.score);
		fp.drop();
	}
	put_cred(user);
}

KTEST(oom, scan_verdicts, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		bool victim, exiting, coredump, origin, mm, force;
		unsigned int flags;
		enum oom_scan_t verdict;
	} cases[] = {
		{ "ordinary process is counted", false, false, false, false, true, false, 0, OOM_SCAN_OK },
		{ "a victim stops the scan", true, false, false, false, true, false, 0, OOM_SCAN_ABORT },
		{ "a forced run passes a victim", true, false, false, false, true, true, 0, OOM_SCAN_OK },
		{ "an exiting task stops the scan", false, true, false, false, true, false, 0, OOM_SCAN_ABORT },
		{ "an exiting task dumping core is counted", false, true, true, false, true, false, 0, OOM_SCAN_OK },
		{ "the origin of the pressure is chosen", false, false, false, true, true, false, 0, OOM_SCAN_SELECT },
		{ "no address space is skipped", false, false, false, false, false, false, 0, OOM_SCAN_CONTINUE },
		{ "a kernel thread is skipped", false, false, false, false, true, false, PF_KTHREAD, OOM_SCAN_CONTINUE },
	};
	for (const auto &c : cases) {
		fake_process fp = {};
		KT_ASSERT(t, fp.make(current->real_cred));
		fp.task->flags = c.flags | (c.exiting ? PF_EXITING : 0);
		if (c.victim)
			set_tsk_thread_flag(fp.task, TIF_MEMDIE);
		if (c.coredump)
			fp.signal->flags |= SIGNAL_GROUP_COREDUMP;
		if (c.origin)
			fp.signal->oom_flags |= OOM_FLAG_ORIGIN;
		if (!c.mm)
			fp.task->mm = nullptr;
		enum oom_scan_t v = oom_scan_process_thread(fp.task, 10000, nullptr, c.force);
		if (v != c.verdict)
			ktest_fail(t, __FILE__, __LINE__, "%s: verdict %d, expected %d", c.what, (int)v, (int)c.verdict);
		fp.drop();
	}
}

/* A victim mark counts once however often it is given, and the last exit lets the killer be disabled. */
KTEST(oom, victims_and_disabling, KTEST_STAGE_LATE)
{
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_MEMDIE));
	mark_oom_victim(current);
	mark_oom_victim(current);
	KT_EXPECT(t, test_tsk_thread_flag(current, TIF_MEMDIE));
	/* A victim may not switch the killer off: it would wait for itself. */
	KT_EXPECT(t, !oom_killer_disable());
	exit_oom_victim();
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_MEMDIE));
	KT_EXPECT(t, oom_killer_disable());
	KT_EXPECT(t, !out_of_memory(nullptr, GFP_KERNEL, 0, nullptr, false));
	oom_killer_enable();
}
