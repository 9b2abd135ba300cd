/*
 * Process tracing, the processor's part: the user-area numbering of
 * PEEKUSR/POKEUSR, the register and FP blocks, the watch points, the
 * register sets of the "mips" view and the system-call stops called from
 * the system-call entry and exit paths.  The generic requests are
 * ptrace_request's (kernel/ptrace.cpp).
 *
 * Every request here runs with the tracee frozen in its traced stop, so
 * its saved frame and thread state hold still; the only live registers
 * met are the caller's own FPU and DSP state, saved first.
 */
#include <vexor/ptrace.h>
#include <vexor/elf.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <asm/watch.h>

namespace {

/* User-area numbering. */
constexpr unsigned long fpr_base = 32;
constexpr unsigned long pc = 64;
constexpr unsigned long cause = 65;
constexpr unsigned long badvaddr = 66;
constexpr unsigned long mmhi = 67;
constexpr unsigned long mmlo = 68;
constexpr unsigned long fpc_csr = 69;
constexpr unsigned long fpc_eir = 70;
constexpr unsigned long dsp_base = 71;
constexpr unsigned long dsp_control = 77;

constexpr u32 fcsr_cause_clear = 0xfffc0fff;

constexpr unsigned int regs_block = 38 * 8;
constexpr unsigned int fpregs_block = 32 * 8 + 4 + 4;
constexpr unsigned int watch_block = 112;
constexpr unsigned int gpr_words = 45;

/* The watch block of GET/SET_WATCH_REGS. */
struct pt_watch_regs {
	u32 style;
	u32 pad0;
	u32 watchlo[8];
	u16 watchhi[8];
	u16 watch_masks[8];
	u32 num_valid;
	u8 pad1[36];
};
static_assert(sizeof(pt_watch_regs) == watch_block);
static_assert(offsetof(pt_watch_regs, watchhi) == 40 && offsetof(pt_watch_regs, watch_masks) == 56 &&
	      offsetof(pt_watch_regs, num_valid) == 72);

bool used_math(const struct task_struct *t)
{
	return t->flags & PF_USED_MATH;
}

bool fr32(const struct task_struct *t)
{
	return test_tsk_thread_flag(t, TIF_32BIT_FPREGS);
}

/* The caller's own live FPU goes to its thread state, so that what is read or written there is current. */
void save_live_fpu()
{
	if (is_fpu_owner())
		lose_fpu(1);
}

void save_live_dsp(struct task_struct *child)
{
	if (child == current)
		__save_dsp(&child->thread.dsp);
}

bool cpu_has_dsp()
{
	return cpu_data[0].ases & MIPS_ASE_DSP;
}

/* A user store of a 32-bit value at data; data must be below the address limit. */
long put_word(unsigned long data, u32 v)
{
	return copy_to_user(user_ptr<u32>(data), &v, sizeof(v)) ? -EFAULT : 0;
}

long peek_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct pt_regs *regs = task_pt_regs(child);
	u32 tmp;

	if (addr < 32) {
		tmp = regs->regs[addr];
	} else if (addr < fpr_base + 32) {
		if (!used_math(child)) {
			tmp = 0xffffffffu;
		} else {
			save_live_fpu();
			unsigned long i = addr - fpr_base;
			if (fr32(child)) {
				u64 slot = child->thread.fpu.fpr[i & ~1ul];
				tmp = (i & 1) ? (u32)(slot >> 32) : (u32)slot;
			} else {
				tmp = (u32)child->thread.fpu.fpr[i];
			}
		}
	} else if (addr == pc) {
		tmp = regs->cp0_epc;
	} else if (addr == cause) {
		tmp = regs->cp0_cause;
	} else if (addr == badvaddr) {
		tmp = regs->cp0_badvaddr;
	} else if (addr == mmhi) {
		tmp = regs->hi;
	} else if (addr == mmlo) {
		tmp = regs->lo;
	} else if (addr == fpc_csr) {
		tmp = child->thread.fpu.fcsr;
	} else if (addr == fpc_eir) {
		tmp = cpu_data[0].fpu_id;
	} else if (addr >= dsp_base && addr <= dsp_control) {
		if (!cpu_has_dsp())
			return -EIO;
		save_live_dsp(child);
		tmp = addr == dsp_control ? child->thread.dsp.dspcontrol : child->thread.dsp.dspr[addr - dsp_base];
	} else {
		return -EIO;
	}
	return put_word(data, tmp);
}

long poke_user(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct pt_regs *regs = task_pt_regs(child);

	if (addr < 32) {
		regs->regs[addr] = (u32)data;
	} else if (addr < fpr_base + 32) {
		save_live_fpu();
		init_fp_ctx(child);
		unsigned long i = addr - fpr_base;
		if (fr32(child)) {
			u64 &slot = child->thread.fpu.fpr[i & ~1ul];
			if (i & 1)
				slot = (slot & 0xffffffffull) | ((u64)(u32)data << 32);
			else
				slot = (slot & ~0xffffffffull) | (u32)data;
		} else {
			child->thread.fpu.fpr[i] = (u32)data;
		}
	} else if (addr == pc) {
		regs->cp0_epc = (u32)data;
	} else if (addr == mmhi) {
		regs->hi = (u32)data;
	} else if (addr == mmlo) {
		regs->lo = (u32)data;
	} else if (addr == fpc_csr) {
		child->thread.fpu.fcsr = (u32)data & fcsr_cause_clear;
	} else if (addr >= dsp_base && addr <= dsp_control) {
		if (!cpu_has_dsp())
			return -EIO;
		save_live_dsp(child);
		if (addr == dsp_control)
			child->thread.dsp.dspcontrol = (u32)data;
		else
			child->thread.dsp.dspr[addr - dsp_base] = (u32)data;
		if (child == current)
			__restore_dsp(&child->thread.dsp);
	} else {
		return -EIO;
	}
	return 0;
}

u64 sext(u32 v)
{
	return (u64)(s64)(s32)v;
}

bool block_ok(unsigned long data, unsigned int size)
{
	return access_ok(user_ptr<char>(data), size);
}

void fill_gpr_words(struct task_struct *target, u32 *w)
{
	struct pt_regs *regs = task_pt_regs(target);
	memset(w, 0, gpr_words * 4);
	for (int r = 0; r < 32; r++)
		w[6 + r] = (r == 26 || r == 27) ? 0 : regs->regs[r];
	w[6] = regs->regs[0];
	w[38] = regs->lo;
	w[39] = regs->hi;
	w[40] = regs->cp0_epc;
	w[41] = regs->cp0_badvaddr;
	w[42] = regs->cp0_status;
	w[43] = regs->cp0_cause;
}

int copy_out(const void *src, unsigned int size, unsigned int pos, unsigned int count, void *kbuf,
	     user_ptr<void> ubuf)
{
	if (pos > size || count > size - pos)
		return -EIO;
	const char *s = static_cast<const char *>(src) + pos;
	if (kbuf) {
		memcpy(kbuf, s, count);
		return 0;
	}
	return copy_to_user(ubuf, s, count) ? -EFAULT : 0;
}

int copy_in(void *dst, unsigned int size, unsigned int pos, unsigned int count, const void *kbuf,
	    user_ptr<const void> ubuf)
{
	if (pos > size || count > size - pos)
		return -EIO;
	char *d = static_cast<char *>(dst) + pos;
	if (kbuf) {
		memcpy(d, kbuf, count);
		return 0;
	}
	return copy_from_user(d, ubuf, count) ? -EFAULT : 0;
}

int gpr32_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
	      void *kbuf, user_ptr<void> ubuf)
{
	u32 w[gpr_words];
	fill_gpr_words(target, w);
	return copy_out(w, sizeof(w), pos, count, kbuf, ubuf);
}

int gpr32_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
	      const void *kbuf, user_ptr<const void> ubuf)
{
	unsigned int start = pos / 4, num = count / 4;
	if (start + num > gpr_words)
		return -EIO;
	u32 w[gpr_words] = {};
	int err = copy_in(w, sizeof(w), pos, count, kbuf, ubuf);
	if (err)
		return err;
	struct pt_regs *regs = task_pt_regs(target);
	for (unsigned int i = start; i < start + num; i++) {
		if ((i >= 7 && i <= 31) || (i >= 34 && i <= 37))
			regs->regs[i - 6] = w[i];
		else if (i == 38)
			regs->lo = w[i];
		else if (i == 39)
			regs->hi = w[i];
		else if (i == 40)
			regs->cp0_epc = w[i];
		/* r0, k0, k1, BadVAddr, Status and Cause are not the tracer's to set. */
	}
	return 0;
}

struct fpr_block {
	u64 fpr[32];
	u32 fcsr;
	u32 zero;
};
static_assert(sizeof(fpr_block) == fpregs_block);

int fpr_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
	    void *kbuf, user_ptr<void> ubuf)
{
	save_live_fpu();
	fpr_block b;
	memcpy(b.fpr, target->thread.fpu.fpr, sizeof(b.fpr));
	b.fcsr = target->thread.fpu.fcsr;
	b.zero = 0;
	return copy_out(&b, sizeof(b), pos, count, kbuf, ubuf);
}

int fpr_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
	    const void *kbuf, user_ptr<const void> ubuf)
{
	save_live_fpu();
	init_fp_ctx(target);
	fpr_block b;
	memcpy(b.fpr, target->thread.fpu.fpr, sizeof(b.fpr));
	b.fcsr = target->thread.fpu.fcsr;
	b.zero = 0;
	int err = copy_in(&b, sizeof(b), pos, count, kbuf, ubuf);
	if (err)
		return err;
	memcpy(target->thread.fpu.fpr, b.fpr, sizeof(b.fpr));
	target->thread.fpu.fcsr = b.fcsr;
	return 0;
}

constexpr struct user_regset mips_regsets[] = {
	{ .get = gpr32_get, .set = gpr32_set, .n = gpr_words, .size = 4, .align = 4, .core_note_type = 1 },
	{ .get = fpr_get, .set = fpr_set, .n = 33, .size = 8, .align = 8, .core_note_type = 2 },
};

constexpr struct user_regset_view user_mips_view = {
	.name = "mips",
	.regsets = mips_regsets,
	.n = 2,
	.e_machine = EM_MIPS,
};

/* The system-call stop; the tracer may leave a signal to send in the exit code. */
void syscall_report(void)
{
	if (!(current->ptrace & PT_PTRACED))
		return;
	ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
}

} // namespace

extern "C" {

void init_fp_ctx(struct task_struct *target)
{
	if (used_math(target))
		return;
	/* Registers that were never written read all-ones. */
	memset(target->thread.fpu.fpr, 0xff, sizeof(target->thread.fpu.fpr));
	target->thread.fpu.fcsr = 0;
	target->flags |= PF_USED_MATH;
}

int ptrace_getregs(struct task_struct *child, unsigned long data)
{
	if (!block_ok(data, regs_block))
		return -EIO;
	struct pt_regs *regs = task_pt_regs(child);
	u64 b[38];
	for (int i = 0; i < 32; i++)
		b[i] = sext(regs->regs[i]);
	b[32] = sext(regs->lo);
	b[33] = sext(regs->hi);
	b[34] = sext(regs->cp0_epc);
	b[35] = sext(regs->cp0_badvaddr);
	b[36] = sext(regs->cp0_status);
	b[37] = sext(regs->cp0_cause);
	return copy_to_user(user_ptr<char>(data), b, sizeof(b)) ? -EFAULT : 0;
}

int ptrace_setregs(struct task_struct *child, unsigned long data)
{
	if (!block_ok(data, regs_block))
		return -EIO;
	u64 b[38];
	if (copy_from_user(b, user_ptr<char>(data), sizeof(b)))
		return -EFAULT;
	struct pt_regs *regs = task_pt_regs(child);
	for (int i = 0; i < 32; i++)
		regs->regs[i] = (u32)b[i];
	regs->lo = (u32)b[32];
	regs->hi = (u32)b[33];
	regs->cp0_epc = (u32)b[34];
	/* BadVAddr, Status and Cause stay the kernel's. */
	return 0;
}

int ptrace_getfpregs(struct task_struct *child, unsigned long data)
{
	if (!block_ok(data, fpregs_block))
		return -EIO;
	struct {
		u64 fpr[32];
		u32 fcsr;
		u32 fir;
	} b;
	static_assert(sizeof(b) == fpregs_block);
	if (used_math(child)) {
		save_live_fpu();
		memcpy(b.fpr, child->thread.fpu.fpr, sizeof(b.fpr));
	} else {
		memset(b.fpr, 0xff, sizeof(b.fpr));
	}
	b.fcsr = child->thread.fpu.fcsr;
	b.fir = cpu_data[0].fpu_id;
	return copy_to_user(user_ptr<char>(data), &b, sizeof(b)) ? -EFAULT : 0;
}

int ptrace_setfpregs(struct task_struct *child, unsigned long data)
{
	if (!block_ok(data, fpregs_block))
		return -EIO;
	struct {
		u64 fpr[32];
		u32 fcsr;
		u32 fir;
	} b;
	if (copy_from_user(&b, user_ptr<char>(data), sizeof(b)))
		return -EFAULT;
	init_fp_ctx(child);
	save_live_fpu();
	memcpy(child->thread.fpu.fpr, b.fpr, sizeof(b.fpr));
	u32 fixed = cpu_data[0].fpu_msk31;
	child->thread.fpu.fcsr = (b.fcsr & ~fixed) | (child->thread.fpu.fcsr & fixed);
	return 0;
}

int ptrace_get_watch_regs(struct task_struct *child, unsigned long addr)
{
	const struct cpuinfo_mips &c = cpu_data[0];
	if (!(c.options & MIPS_CPU_WATCH) || c.watch_reg_use_cnt == 0)
		return -EIO;
	if (!block_ok(addr, watch_block))
		return -EIO;
	pt_watch_regs w;
	memset(&w, 0, sizeof(w));
	w.style = 0;
	w.num_valid = c.watch_reg_use_cnt;
	for (unsigned int i = 0; i < c.watch_reg_use_cnt && i < MIPS_WATCH_USABLE; i++) {
		w.watchlo[i] = child->thread.watch.watchlo[i];
		w.watchhi[i] = (u16)(child->thread.watch.watchhi[i] & 0xfff);
		w.watch_masks[i] = c.watch_reg_masks[i];
	}
	return copy_to_user(user_ptr<char>(addr), &w, sizeof(w)) ? -EFAULT : 0;
}

int ptrace_set_watch_regs(struct task_struct *child, unsigned long addr)
{
	const struct cpuinfo_mips &c = cpu_data[0];
	if (!(c.options & MIPS_CPU_WATCH) || c.watch_reg_use_cnt == 0)
		return -EIO;
	if (!block_ok(addr, watch_block))
		return -EIO;
	pt_watch_regs w;
	if (copy_from_user(&w, user_ptr<char>(addr), sizeof(w)))
		return -EFAULT;
	unsigned int n = c.watch_reg_use_cnt < MIPS_WATCH_USABLE ? c.watch_reg_use_cnt : MIPS_WATCH_USABLE;
	/* Every value is checked before any is stored. */
	for (unsigned int i = 0; i < n; i++) {
		if (w.watchlo[i] & 0x80000000u)
			return -EINVAL;
		if (w.watchhi[i] & 0xf007)
			return -EINVAL;
	}
	bool watching = false;
	for (unsigned int i = 0; i < n; i++) {
		if (w.watchlo[i] & MIPS_WATCHLO_IRW)
			watching = true;
		child->thread.watch.watchlo[i] = w.watchlo[i];
		child->thread.watch.watchhi[i] = w.watchhi[i];
	}
	if (watching)
		set_tsk_thread_flag(child, TIF_LOAD_WATCH);
	else
		clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
	return 0;
}

void ptrace_disable(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
}

const struct user_regset_view *task_user_regset_view(struct task_struct *)
{
	return &user_mips_view;
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_PEEKUSR:
		return peek_user(child, addr, data);
	case PTRACE_POKEUSR:
		return poke_user(child, addr, data);
	case PTRACE_GETREGS:
		return ptrace_getregs(child, data);
	case PTRACE_SETREGS:
		return ptrace_setregs(child, data);
	case PTRACE_GETFPREGS:
		return ptrace_getfpregs(child, data);
	case PTRACE_SETFPREGS:
		return ptrace_setfpregs(child, data);
	case PTRACE_GET_THREAD_AREA:
		return put_word(data, (u32)task_thread_info(child)->tp_value);
	case PTRACE_GET_WATCH_REGS:
		return ptrace_get_watch_regs(child, addr);
	case PTRACE_SET_WATCH_REGS:
		return ptrace_set_watch_regs(child, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

long syscall_trace_enter(struct pt_regs *regs, long syscall)
{
	(void)regs;
	current_thread_info()->syscall = syscall;
	/* Secure computing can never be switched on in this kernel: the flag is never set. */
	if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACE))
		syscall_report();
	return syscall;
}

void syscall_trace_leave(struct pt_regs *regs)
{
	(void)regs;
	if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACE))
		syscall_report();
}

} // extern "C"
