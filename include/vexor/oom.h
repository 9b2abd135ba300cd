/*
 * The out-of-memory killer (mm/oom_kill.cpp): the entry the page
 * allocator and the fault path call when reclaim cannot free memory, the
 * score that /proc/<pid>/oom_score shows, the victim marks that let a
 * killed task use the reserves on its way out, and the freezer's switch.
 */
#pragma once

#include <vexor/types.h>

struct mutex;
struct notifier;
struct task_struct;
struct zonelist;

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
/* The old oom_adj scale: OOM_DISABLE exempts the task. */
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

/* Bits of signal_struct::oom_flags. */
#define OOM_FLAG_ORIGIN 0x1u

/* Verdicts of oom_scan_process_thread. */
enum oom_scan_t {
	OOM_SCAN_OK,
	OOM_SCAN_CONTINUE,
	OOM_SCAN_ABORT,
	OOM_SCAN_SELECT,
};

enum oom_constraint {
	CONSTRAINT_NONE,
};

#ifdef __cplusplus
extern "C" {
#endif

/* Serialises the killer; callers try it around out_of_memory. */
extern struct mutex oom_lock;
extern bool oom_killer_disabled;

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

/*
 * Called with oom_lock held.  true when the caller should retry (a victim
 * was chosen or is already dying, or notifiers freed memory); false only
 * while the killer is disabled.
 */
bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask, bool force_kill);
/* A user page fault ran out of memory: kill something or let the task retry. */
void pagefault_out_of_memory(void);

/* 0 for a task that may not be killed; the node mask and group are ignored. */
unsigned long oom_badness(struct task_struct *p, void *memcg, const void *nodemask, unsigned long totalpages);
/* The first thread of p's group with an address space, with its task lock held; none when none has one. */
struct task_struct *find_lock_task_mm(struct task_struct *p);
enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long totalpages, const void *nodemask,
					bool force_kill);
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, void *memcg, void *nodemask, const char *message);
void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const void *nodemask,
			void *memcg);

void mark_oom_victim(struct task_struct *tsk);
void exit_oom_victim(void);
bool oom_killer_disable(void);
void oom_killer_enable(void);

int register_oom_notifier(struct notifier *nb);
int unregister_oom_notifier(struct notifier *nb);

#ifdef __cplusplus
}
#endif
