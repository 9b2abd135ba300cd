/*
 * The page-fault handler the TLB slow paths enter: vmalloc-area faults
 * copy the kernel's directory entry into this CPU's directory; a fault in
 * a user mapping that allows the access is resolved by handle_mm_fault; a
 * bad user access raises SIGSEGV or SIGBUS, and a bad kernel access
 * resumes at its exception-table fix-up or ends in an oops.
 * Relies on the mapping tree, the generic fault code and the exception
 * tables.
 */
#include <asm/cpu-info.h>
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/tlbex.h>
#include <asm/traps.h>

#include <vexor/bug.h>
#include <vexor/debug_locks.h>
#include <asm/siginfo.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/oom.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/smp.h>
#include <uapi/signal.h>
#include <vexor/uaccess.h>
#include <vexor/vmalloc.h>

extern "C" {
/* sysctl debug.exception-trace: report the user faults that kill with SIGSEGV. */
int show_unhandled_signals = 1;
}

namespace {

constexpr int field = 8;	/* hex digits of an address */

/* The signal for the current task's bad access, with its code and the faulting address; a code of -1 sends it without them. */
void fault_signal(int sig, int code, unsigned long address)
{
#ifdef CONFIG_KTEST
	if (traps_catch_signals) {
		traps_caught.sig = sig;
		traps_caught.code = code;
		traps_caught.addr = address;
		traps_caught.count++;
		return;
	}
#endif
	if (code == -1) {
		force_sig(sig, current);
		return;
	}
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = code;
	info.si_addr = address;
	force_sig_info(sig, &info, current);
}

/* Nobody catches the signal: init, or a task with the default or ignored action that no tracer sees. */
bool segv_unhandled(struct task_struct *tsk)
{
	if (tsk->tgid == 1)
		return true;
	if (tsk->ptrace)
		return false;
	void (*handler)(int) = tsk->sighand->action[SIGSEGV - 1].sa_handler;
	return handler == SIG_IGN || handler == SIG_DFL;
}

/* The vmalloc area, both ends included. */
bool in_vmalloc_area(unsigned long address)
{
	return address >= VMALLOC_START && address <= VMALLOC_END;
}

/* Read-inhibit and execute-inhibit on a 32-bit core: the entry says what may be read and run. */
bool cpu_has_rixi32()
{
	const cpuinfo_mips &c = cpu_data[0];
	return (c.options & MIPS_CPU_RIXI) && !(c.isa_level & MIPS_CPU_ISA_64BIT);
}

/* Where an instruction fetch would fault: the branch's delay slot counts as the branch. */
unsigned long exception_pc(const struct pt_regs *regs)
{
	unsigned long pc = regs->cp0_epc;
	if (regs->cp0_cause & (1u << 31))
		pc += 4;
	return pc;
}

[[noreturn]] void no_context(struct pt_regs *regs, unsigned long address) __cold;

void no_context(struct pt_regs *regs, unsigned long address)
{
	bust_spinlocks(1);
	printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
	       raw_smp_processor_id(), field, address, field, (unsigned long)regs->cp0_epc, field,
	       (unsigned long)regs->regs[31]);
	die("Oops", regs);
}

/* A kernel access to a bad address: its fix-up, or an oops. */
void kernel_fault(struct pt_regs *regs, unsigned long address)
{
	if (fixup_exception(regs)) {
		current->thread.cp0_baduaddr = (u32)address;
		return;
	}
	no_context(regs, address);
}

/*
 * The kernel's directory has a table for a vmalloc address that this
 * space's directory lacks: copy the slot.  True when the access can be
 * retried.  Runs in any context and takes no lock.
 */
bool vmalloc_fault(unsigned long address)
{
	unsigned long index = address >> PGDIR_SHIFT;
	pgd_t *pgd = reinterpret_cast<pgd_t *>(pgd_current[raw_smp_processor_id()]) + index;
	pgd_t *pgd_k = init_mm.pgd + index;
	if (pgd_none(*pgd_k))
		return false;
	*pgd = *pgd_k;
	return pte_present(*pte_offset_kernel(pgd_k, address));
}

void __do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address)
	__no_thread_safety_because("a retry result comes back with mmap_sem already released")
{
	struct task_struct *tsk = current;
	int si_code = SEGV_MAPERR;

	if (unlikely(in_vmalloc_area(address))) {
		if (!vmalloc_fault(address))
			kernel_fault(regs, address);
		return;
	}

	struct mm_struct *mm = tsk->mm;
	/* No sleeping for mmap_sem in atomic context, with faults disabled, or without a space. */
	if (pagefault_disabled() || preempt_count() || !mm) {
		if (user_mode(regs))
			goto bad_area_user;
		kernel_fault(regs, address);
		return;
	}

	{
		unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
		if (user_mode(regs))
			flags |= FAULT_FLAG_USER;
	retry:
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, address);
		if (!vma)
			goto bad_area;
		if (vma->vm_start > address) {
			if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address))
				goto bad_area;
		}

		si_code = SEGV_ACCERR;
		if (write) {
			if (!(vma->vm_flags & VM_WRITE))
				goto bad_area;
			flags |= FAULT_FLAG_WRITE;
		} else if (cpu_has_rixi32()) {
			unsigned long pc = exception_pc(regs);
			if (address == pc && !(vma->vm_flags & VM_EXEC))
				goto bad_area;
			if (!(vma->vm_flags & VM_READ) && address != pc)
				goto bad_area;
		} else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
			goto bad_area;
		}

		int fault = handle_mm_fault(mm, vma, address, flags);
		if ((fault & VM_FAULT_RETRY) && fatal_signal_pending(tsk))
			return;

		if (unlikely(fault & VM_FAULT_ERROR)) {
			if (fault & VM_FAULT_OOM) {
				up_read(&mm->mmap_sem);
				if (!user_mode(regs)) {
					kernel_fault(regs, address);
					return;
				}
				pagefault_out_of_memory();
				return;
			}
			if (fault & VM_FAULT_SIGSEGV)
				goto bad_area;
			if (fault & VM_FAULT_SIGBUS) {
				up_read(&mm->mmap_sem);
				if (!user_mode(regs)) {
					kernel_fault(regs, address);
					return;
				}
				tsk->thread.cp0_badvaddr = (u32)address;
				fault_signal(SIGBUS, BUS_ADRERR, address);
				return;
			}
			BUG();
		}

		if (flags & FAULT_FLAG_ALLOW_RETRY) {
			if (fault & VM_FAULT_MAJOR)
				tsk->maj_flt++;
			else
				tsk->min_flt++;
			if (fault & VM_FAULT_RETRY) {
				/* The page-cache code released mmap_sem; the second try may not retry again. */
				flags &= ~FAULT_FLAG_ALLOW_RETRY;
				flags |= FAULT_FLAG_TRIED;
				goto retry;
			}
		}
		up_read(&mm->mmap_sem);
		return;
	}

bad_area:
	up_read(&mm->mmap_sem);
	if (!user_mode(regs)) {
		kernel_fault(regs, address);
		return;
	}
bad_area_user:
	{
		static DEFINE_RATELIMIT_STATE(report_rs, 5 * HZ, 10);
		tsk->thread.cp0_badvaddr = (u32)address;
		tsk->thread.error_code = (u32)write;
		if (show_unhandled_signals && segv_unhandled(tsk) && __ratelimit(&report_rs)) {
			pr_info("\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", tsk->comm,
				write ? "write access to" : "read access from", field, address);
			pr_info("epc = %0*lx in", field, (unsigned long)regs->cp0_epc);
			print_vma_addr(" ", regs->cp0_epc);
			pr_info("ra  = %0*lx in", field, (unsigned long)regs->regs[31]);
			print_vma_addr(" ", regs->regs[31]);
			pr_info("\n");
		}
		fault_signal(SIGSEGV, si_code, address);
	}
}

} // namespace

extern "C" void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address)
{
	__do_page_fault(regs, write, address);
}
