/*
 * The processor side of tasks: the processor state of a new task
 * (copy_thread, arch_dup_task_struct) and of a freshly executed program
 * (start_thread), and the stack unwinder that tells where a sleeping task
 * waits (get_frame_info, unwind_stack, thread_saved_pc, get_wchan), and
 * the random offset of a new program's stack (arch_align_stack).  Also
 * the thread-state offset and the load-linked flag the switch code uses.
 * Relies on the task record (vexor/sched.h), the symbol table (kallsyms)
 * and the entry code's start and return labels (asm/traps.h).
 */
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/kallsyms.h>
#include <vexor/extable.h>
#include <vexor/printk.h>
#include <vexor/init.h>
#include <vexor/preempt.h>
#include <vexor/mman.h>
#include <vexor/random.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/fpu.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/unwind.h>
#include <stddef.h>

namespace {

constexpr unsigned int st0_cu2 = 0x40000000;
constexpr unsigned int ksu_user = 0x10;
constexpr unsigned long clone_settls = 0x80000;
constexpr int max_frame_insns = 128;

/* The user frame of the task whose stack starts at stack. */
pt_regs *user_frame(void *stack)
{
	return __stack_pt_regs(stack);
}

unsigned long stack_top(unsigned long stack_page)
{
	return stack_page + THREAD_SIZE - KSTK_TOP_GAP;
}

void init_dsp()
{
	static const mips_dsp_state zero_dsp = {};
	__restore_dsp(&zero_dsp);
}

/* Instruction fields for the prologue analysis. */
unsigned int op(u32 insn) { return insn >> 26; }
unsigned int rs(u32 insn) { return (insn >> 21) & 31; }
unsigned int rt(u32 insn) { return (insn >> 16) & 31; }
int simm(u32 insn) { return (s16)(insn & 0xffff); }

constexpr unsigned int reg_sp = 29, reg_ra = 31;

bool is_jump(u32 insn)
{
	if (op(insn) == 2 || op(insn) == 3)		/* j, jal */
		return true;
	return op(insn) == 0 && ((insn & 0x3f) == 8 || (insn & 0x3f) == 9);	/* jr, jalr */
}

bool is_sp_move(u32 insn)
{
	return (op(insn) == 9 || op(insn) == 25) && rs(insn) == reg_sp && rt(insn) == reg_sp;
}

bool is_ra_save(u32 insn)
{
	return (op(insn) == 0x2b || op(insn) == 0x3f) && rs(insn) == reg_sp && rt(insn) == reg_ra;
}

} // namespace

extern "C" {

/* Where `thread` lies in the task record, for r4k_switch.S. */
extern const unsigned long task_thread_offset;
const unsigned long task_thread_offset = offsetof(struct task_struct, thread);
/* The user-copy fix-ups read the fault address at this offset (asm/uaccess.h). */
static_assert(offsetof(struct task_struct, thread.cp0_baduaddr) == TASK_THREAD_BUADDR);

int ll_bit;

/* No ra slot until frame_info_init has analysed the scheduler. */
struct frame_info schedule_mfi = { nullptr, 0, 0, -1 };

int copy_thread(unsigned long clone_flags, unsigned long usp_or_fn, unsigned long arg,
		struct task_struct *p)
{
	thread_info *ti = task_thread_info(p);
	pt_regs *childregs = user_frame(task_stack_page(p));

	p->set_child_tid = user_ptr<int>();
	p->clear_child_tid = user_ptr<int>();
	p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | st0_cu2);

	if (p->flags & PF_KTHREAD) {
		memset(childregs, 0, sizeof(*childregs));
		ti->addr_limit = 0;
		p->thread.reg16 = usp_or_fn;
		p->thread.reg17 = arg;
		p->thread.reg29 = (unsigned long)childregs;
		p->thread.reg31 = (unsigned long)ret_from_kernel_thread;
		childregs->cp0_status = p->thread.cp0_status | ST0_EXL;
		return 0;
	}

	const pt_regs *regs = user_frame(current_thread_info());
	*childregs = *regs;
	childregs->regs[7] = 0;		/* no error */
	childregs->regs[2] = 0;		/* the child's return value */
	if (usp_or_fn)
		childregs->regs[29] = usp_or_fn;
	ti->addr_limit = USER_ADDR_LIMIT;
	p->thread.reg29 = (unsigned long)childregs;
	p->thread.reg31 = (unsigned long)ret_from_fork;
	/* A new task starts without the FPU. */
	childregs->cp0_status &= ~(ST0_CU1 | st0_cu2);
	clear_tsk_thread_flag(p, TIF_USEDFPU);
	clear_tsk_thread_flag(p, TIF_USEDMSA);
	clear_tsk_thread_flag(p, TIF_MSA_CTX_LIVE);
	if (clone_flags & clone_settls)
		ti->tp_value = regs->regs[7];
	return 0;
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	/* No switch may take the FPU away between the owner test and the save. */
	preempt_disable();
	if (is_fpu_owner())
		_save_fp(current);
	if (cpu_has_dsp_now())
		__save_dsp(&current->thread.dsp);
	preempt_enable();
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
	regs->cp0_status = (regs->cp0_status & 0xcbffffe7) | ksu_user;
	current->flags &= ~PF_USED_MATH;
	clear_tsk_thread_flag(current, TIF_USEDFPU);
	if (cpu_has_dsp_now())
		init_dsp();
	clear_tsk_thread_flag(current, TIF_USEDMSA);
	clear_tsk_thread_flag(current, TIF_MSA_CTX_LIVE);
	regs->cp0_epc = pc;
	regs->regs[29] = sp;
}

void exit_thread(void)
{
}

void flush_thread(void)
{
}

int get_frame_info(struct frame_info *info)
{
	if (!info->func)
		return -1;
	int max_insns = max_frame_insns;
	if (info->func_size >= 4 && info->func_size / 4 < (unsigned long)max_frame_insns)
		max_insns = (int)(info->func_size / 4);
	info->frame_size = 0;
	info->pc_offset = -1;

	const u32 *ip = static_cast<const u32 *>(info->func);
	for (int i = 0; i < max_insns; i++) {
		u32 insn = ip[i];
		if (is_jump(insn))
			break;
		if (!info->frame_size) {
			if (is_sp_move(insn))
				info->frame_size = -simm(insn);
			continue;
		}
		if (is_ra_save(insn)) {
			info->pc_offset = simm(insn) / 4;
			break;
		}
	}
	if (info->frame_size && info->pc_offset >= 0)
		return 0;
	if (info->pc_offset < 0)
		return 1;
	return -1;
}

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp,
				      unsigned long pc, unsigned long *ra)
{
	if (!stack_page)
		return 0;

	if (pc == (unsigned long)ret_from_irq || pc == (unsigned long)ret_from_exception) {
		/* An exception frame: continue in the interrupted kernel code. */
		if (*sp >= stack_page && *sp + sizeof(pt_regs) <= stack_top(stack_page)) {
			const pt_regs *regs = reinterpret_cast<const pt_regs *>(*sp);
			pc = regs->cp0_epc;
			if (__kernel_text_address(pc)) {
				*sp = regs->regs[29];
				*ra = regs->regs[31];
				return pc;
			}
		}
		return 0;
	}

	unsigned long size, ofs;
	if (!kallsyms_lookup_size_offset(pc, &size, &ofs))
		return 0;
	/* Stopped on a function's first instruction: ra still holds the caller. */
	if (ofs == 0) {
		pc = *ra;
		*ra = 0;
		return pc;
	}

	frame_info info = {};
	info.func = reinterpret_cast<void *>(pc - ofs);
	info.func_size = ofs;
	int leaf = get_frame_info(&info);
	if (leaf < 0)
		return 0;
	if (*sp < stack_page || *sp + info.frame_size > stack_top(stack_page))
		return 0;

	if (leaf) {
		/* A nested function taken for a leaf must not return the same pc forever. */
		pc = pc != *ra ? *ra : 0;
	} else {
		unsigned long slot = *sp + 4 * (unsigned long)info.pc_offset;
		if (slot + 4 > stack_top(stack_page))
			return 0;
		pc = *reinterpret_cast<const unsigned long *>(slot);
	}
	*sp += info.frame_size;
	*ra = 0;
	return __kernel_text_address(pc) ? pc : 0;
}

unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc,
			   unsigned long *ra)
{
	/* The fatal report may trace before any task record exists. */
	unsigned long stack_page = task ? (unsigned long)task_stack_page(task) : 0;
	return unwind_stack_by_address(stack_page, sp, pc, ra);
}

unsigned long thread_saved_pc(struct task_struct *tsk)
{
	const thread_struct &t = tsk->thread;
	if (t.reg31 == (unsigned long)ret_from_fork)
		return t.reg31;
	if (schedule_mfi.pc_offset < 0)
		return 0;
	return reinterpret_cast<const unsigned long *>(t.reg29)[schedule_mfi.pc_offset];
}

unsigned long get_wchan(struct task_struct *task)
{
	if (!task || task == current || task->state == TASK_RUNNING)
		return 0;
	if (!task_stack_page(task))
		return 0;

	unsigned long pc = thread_saved_pc(task);
	unsigned long sp = task->thread.reg29 + schedule_mfi.frame_size;
	unsigned long ra = 0;
	while (in_sched_functions(pc))
		pc = unwind_stack(task, &sp, pc, &ra);
	return pc;
}

unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_int() & ~PAGE_MASK;
	return sp & ~7ul; /* o32 stacks are 8-byte aligned */
}

} // extern "C"

namespace {

int __init frame_info_init()
{
	void *addr = reinterpret_cast<void *>(kallsyms_lookup_name("__schedule"));
	if (!addr)
		addr = reinterpret_cast<void *>(&schedule);
	unsigned long size = 0, ofs;
	if (!kallsyms_lookup_size_offset((unsigned long)addr, &size, &ofs))
		size = 0;
	schedule_mfi.func = addr;
	schedule_mfi.func_size = size;
	get_frame_info(&schedule_mfi);
	/* Without it, thread_saved_pc and get_wchan cannot look past the scheduler. */
	if (schedule_mfi.pc_offset < 0)
		printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void *>(&schedule));
	return 0;
}
arch_initcall(frame_info_init);

} // namespace
