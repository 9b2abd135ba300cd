/*
 * A kernel thread borrowing a user address space: it becomes the
 * thread's own and its active one (the previous active space, lazily
 * held, is dropped), until unuse_mm gives it back; the space stays
 * active until the next switch.
 */
#include <vexor/fork.h>
#include <vexor/mm.h>
#include <vexor/sched.h>
#include <asm/mmu_context.h>

extern "C" {

void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	if (active_mm != mm) {
		mmgrab(mm);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm(active_mm, mm, tsk);
	task_unlock(tsk);
	if (active_mm && active_mm != mm)
		mmdrop(active_mm);
}

void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	tsk->mm = nullptr;
	task_unlock(tsk);
}

} // extern "C"
