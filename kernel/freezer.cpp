/*
 * The task freezer, as far as every freezable kernel thread's loop needs
 * it.  Only system sleep starts a freeze, and it is not built yet, so the
 * count of freezes under way stays 0 and freezing() takes its fast path;
 * a thread that becomes freezable has nothing to wait for.  Entering the
 * frozen state (__refrigerator) is a stand-in until then.  The freezer
 * fills this file in.
 */
#include <vexor/freezer.h>
#include <vexor/sched.h>

extern "C" {

/* Raised only while a system sleep freezes the tasks. */
constinit atomic_t system_freezing_cnt = ATOMIC_INIT(0);

bool freezing_slow_path(struct task_struct *)
{
	return false;
}

/* The current thread may be frozen from now on; true when it was frozen on the way (never yet). */
bool set_freezable(void)
{
	current->flags &= ~PF_NOFREEZE;
	return false;
}

} // extern "C"
