/*
 * The per-thread mapping cache in front of the tree look-up: four slots,
 * chosen by page number, valid only for the user task's own address space
 * and only under the space's current sequence number, which grows each
 * time a mapping leaves the tree.
 */
#include <vexor/bug.h>
#include <vexor/list.h>
#include <vexor/mm.h>
#include <vexor/fork.h>
#include <vexor/spinlock.h>
#include <vexor/sched.h>
#include <vexor/string.h>

namespace {

unsigned int vmacache_hash(unsigned long addr)
{
	return (addr >> PAGE_SHIFT) & VMACACHE_MASK;
}

bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
}

void vmacache_flush(struct task_struct *tsk)
{
	memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
}

bool vmacache_valid(struct mm_struct *mm)
{
	if (!vmacache_valid_mm(mm))
		return false;
	if (mm->vmacache_seqnum != current->vmacache_seqnum) {
		/* The space changed since the slots were filled. */
		current->vmacache_seqnum = mm->vmacache_seqnum;
		vmacache_flush(current);
		return false;
	}
	return true;
}

} // namespace

extern "C" {

void vmacache_flush_all(struct mm_struct *mm)
{
	/* A single user is the current thread, whose number check suffices. */
	if (atomic_read(&mm->mm_users) == 1)
		return;
	read_lock(&tasklist_lock);
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *p = g;
		do {
			if (p->mm == mm)
				vmacache_flush(p);
			p = list_entry(p->thread_group.next, struct task_struct, thread_group);
		} while (p != g);
	}
	read_unlock(&tasklist_lock);
}

void vmacache_invalidate(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
	if (unlikely(mm->vmacache_seqnum == 0))
		vmacache_flush_all(mm);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	if (vmacache_valid_mm(newvma->vm_mm))
		current->vmacache[vmacache_hash(addr)] = newvma;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	if (!vmacache_valid(mm))
		return nullptr;
	for (int i = 0; i < (int)VMACACHE_SIZE; i++) {
		struct vm_area_struct *vma = current->vmacache[i];
		if (!vma)
			continue;
		if (WARN_ON_ONCE(vma->vm_mm != mm))
			break;
		if (vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}

} // extern "C"
