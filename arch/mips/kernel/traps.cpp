/*
 * Trap handlers and the fatal-error report.  The exception entry calls a
 * do_* routine here for every exception code but interrupts, TLB
 * exceptions, address errors and system calls.  Each decides between
 * recovering silently (a bus-error fixup, an emulated LL/SC, RDHWR or
 * SYNC), sending a signal to the current user task, and declaring a kernel
 * fault, which ends in die: the register, stack and code dump, then the
 * death of the task, or a panic in interrupt context or with panic_on_oops.
 * The boot options that tune trap behaviour live here too.
 *
 * Relies on the frame and thread_info layouts, the branch evaluation for
 * delay slots, the exception tables, the symbol table, notify_die, the oops
 * framing and panic, and (weakly, see traps_pending.h) the task layer.
 */
#include <vexor/compiler.h>
#include <asm/siginfo.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/init.h>
#include <vexor/panic.h>
#include <vexor/bug.h>
#include <vexor/notifier.h>
#include <vexor/spinlock.h>
#include <vexor/irqflags.h>
#include <vexor/debug_locks.h>
#include <vexor/extable.h>
#include <vexor/sections.h>
#include <vexor/sched.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/branch.h>
#include <asm/inst.h>
#include <asm/uaccess.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/watch.h>
#include <asm/switch_to.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/unwind.h>
#include <asm/vtrlstb_cpu.h>
#include <vexor/fork.h>
#include <vexor/delay.h>
#include <vexor/mm_types.h>
#include <vexor/mm.h>
#include <vexor/rwsem.h>
#include <vexor/errno.h>
#include "traps_pending.h"

extern "C" {
int raw_show_trace;
int rdhwr_noopt;
int noulri;
int l1parity = 1;
int l2parity = 1;
int (*board_be_handler)(struct pt_regs *regs, int is_fixup);
RAW_NOTIFIER_HEAD(cu2_chain);
#ifdef CONFIG_KTEST
int traps_catch_signals;
struct traps_caught_signal traps_caught;
#endif
}

namespace {

/* Die-chain events. */
constexpr int DIE_OOPS = 1;
constexpr int DIE_FP = 2;
constexpr int DIE_TRAP = 3;
constexpr int DIE_RI = 4;
constexpr int DIE_BREAK = 6;
constexpr int DIE_SSTEPBP = 7;
constexpr int DIE_MSAFP = 8;

/* Break and trap codes with a meaning of their own. */
constexpr unsigned int BRK_OVERFLOW = 6;
constexpr unsigned int BRK_DIVZERO = 7;
constexpr unsigned int BRK_BUG = 12;
constexpr unsigned int BRK_MEMU = 514;
constexpr unsigned int BRK_KPROBE_BP = 515;
constexpr unsigned int BRK_KPROBE_SSTEPBP = 516;

constexpr u32 FPU_CSR_ALL_X = 0x0003f000;   /* cause bits 12-17 */
constexpr u32 FPU_CSR_ALL_E = 0x00000f80;   /* enable bits 7-11 */
constexpr u32 FPU_CSR_UNI_X = 0x00020000;   /* cause: unimplemented operation */
constexpr u32 ST0_TS = 0x00200000;
constexpr u32 CAUSEF_WP = 0x00400000;
constexpr u32 PRID_COMP_MIPS_CO = 0x00010000;   /* the architecture owner's company id */

constexpr int field = 8;   /* hex digits of a register */

/* die_lock serialises fatal reports from both CPUs; die_counter counts them. */
DEFINE_RAW_SPINLOCK(die_lock);
int die_counter;

/* Load-linked emulation: which task made the link (ll_bit: asm/switch_to.h). */
struct task_struct *ll_task;

struct thread_info *ti() { return current_thread_info(); }
struct task_struct *current_task() { return ti()->task; }
unsigned int this_cpu() { return ti()->cpu < NR_CPU_DATA ? ti()->cpu : 0; }
const cpuinfo_mips &this_cpu_data() { return cpu_data[this_cpu()]; }

unsigned int exccode(const pt_regs *regs) { return (regs->cp0_cause >> 2) & 0x1f; }

/* The address of the faulting instruction: past the branch when in a delay slot. */
unsigned long exception_epc(const pt_regs *regs)
{
	return regs->cp0_epc + (delay_slot(regs) ? 4 : 0);
}

/* Interrupt context: soft-interrupt, hard-interrupt or NMI nesting. */
bool in_interrupt_context() { return (ti()->preempt_count & 0x1fff00) != 0; }

/* Opens the address limit for a kernel-mode frame while it lives. */
class kernel_limit_guard {
public:
	explicit kernel_limit_guard(bool open) : old_(ti()->addr_limit)
	{
		if (open)
			ti()->addr_limit = 0;
	}
	~kernel_limit_guard() { ti()->addr_limit = old_; }
	kernel_limit_guard(const kernel_limit_guard &) = delete;
	kernel_limit_guard &operator=(const kernel_limit_guard &) = delete;

private:
	unsigned long old_;
};

/* True while a kernel_limit_guard has opened the limit for a kernel-mode frame. */
bool kernel_frame() { return ti()->addr_limit == 0; }

/*
 * Fault-handled reads and writes of the frame's memory: a kernel-mode
 * frame's addresses are probed as kernel memory, a user frame's go through
 * the user copies and their bound.
 */
template <typename T>
bool get_mem(unsigned long addr, T *val)
{
	if (kernel_frame())
		return probe_kernel_read(val, reinterpret_cast<const void *>(addr), sizeof(T)) == 0;
	return copy_from_user(val, user_ptr<T>(addr), sizeof(T)) == 0;
}

bool put_word(unsigned long addr, u32 val)
{
	if (kernel_frame())
		return probe_kernel_write(reinterpret_cast<void *>(addr), &val, sizeof(val)) == 0;
	return copy_to_user(user_ptr<u32>(addr), &val, sizeof(val)) == 0;
}

/* Signals to the current user task, with their code and address; a code of -1 sends a plain one. */
void send_signal(int sig, int code, unsigned long addr)
{
#ifdef CONFIG_KTEST
	if (traps_catch_signals) {
		traps_caught.sig = sig;
		traps_caught.code = code;
		traps_caught.addr = addr;
		traps_caught.count++;
		return;
	}
#endif
	if (code == -1) {
		force_sig(sig, current_task());
		return;
	}
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = code;
	info.si_addr = addr;
	force_sig_info(sig, &info, current_task());
}

void send_sig_plain(int sig) { send_signal(sig, -1, 0); }

void die_if_kernel(const char *str, pt_regs *regs)
{
	if (unlikely(!user_mode(regs)))
		die(str, regs);
}

/*
 * Report text goes out one complete line per printk, so a report line is
 * never split by another CPU's messages.
 */
class report_line {
public:
	__printf(2, 3) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		int n = vsnprintf(buf_ + len_, sizeof(buf_) - len_, fmt, args);
		va_end(args);
		if (n > 0)
			len_ = len_ + (size_t)n < sizeof(buf_) ? len_ + (size_t)n : sizeof(buf_) - 1;
		emit_lines();
		if (len_ >= sizeof(buf_) - 1)
			flush();
	}

	void flush()
	{
		if (len_)
			printk("%.*s", (int)len_, buf_);
		len_ = 0;
	}

	~report_line() { flush(); }

private:
	void emit_lines()
	{
		size_t start = 0;
		for (size_t i = 0; i < len_; i++) {
			if (buf_[i] == '\n') {
				printk("%.*s", (int)(i + 1 - start), buf_ + start);
				start = i + 1;
			}
		}
		if (start) {
			memmove(buf_, buf_ + start, len_ - start);
			len_ -= start;
		}
	}

	char buf_[192];
	size_t len_ = 0;
};

void print_ip_sym(report_line &out, unsigned long ip)
{
	out.add("[<%p>] %pS\n", (void *)ip, (void *)ip);
}

bool kstack_end(unsigned long sp)
{
	return (sp & (THREAD_SIZE - 1)) == 0;
}

void show_raw_backtrace(report_line &out, unsigned long reg29)
{
	unsigned long sp = reg29 & ~3UL;
	out.add("Call Trace:");
	out.add("\n");
	while (!kstack_end(sp)) {
		unsigned long addr;
		if (!get_mem(sp, &addr)) {
			out.add(" (Bad stack address)");
			break;
		}
		sp += sizeof(addr);
		if (__kernel_text_address(addr))
			print_ip_sym(out, addr);
	}
	out.add("\n");
}

void show_backtrace(report_line &out, struct task_struct *task, const pt_regs *regs)
{
	unsigned long sp = regs->regs[29];
	unsigned long ra = regs->regs[31];
	unsigned long pc = regs->cp0_epc;

	if (raw_show_trace || !__kernel_text_address(pc)) {
		show_raw_backtrace(out, sp);
		return;
	}
	out.add("Call Trace:\n");
	do {
		print_ip_sym(out, pc);
		pc = unwind_stack(task, &sp, pc, &ra);
	} while (pc);
	out.add("\n");
}

/* This function's own sp, ra and a pc inside it, as a frame to trace from. */
__noinline void prepare_frametrace(pt_regs *regs)
{
	unsigned long sp, ra, pc;
	__asm__ __volatile__(".set\tpush\n\t.set\tnoreorder\n\t"
			     "move\t%0, $29\n\t"
			     "move\t%1, $31\n\t"
			     "1:\tla\t%2, 1b\n\t"
			     ".set\tpop"
			     : "=&r"(sp), "=&r"(ra), "=&r"(pc));
	regs->regs[29] = (u32)sp;
	regs->regs[31] = (u32)ra;
	regs->cp0_epc = (u32)pc;
}

unsigned int read_userlocal() { return __read_32bit_c0_register(4, 2); }

/* Software emulations of instructions this processor may lack. */
int simulate_ll(pt_regs *regs, unsigned int opcode)
{
	unsigned long vaddr = regs->regs[insn_rs(opcode)] + (long)insn_simm(opcode);
	if (vaddr & 3)
		return SIGBUS;
	u32 value;
	if (!get_mem(vaddr, &value))
		return SIGSEGV;
	ll_bit = (!ll_task || ll_task == current_task()) ? 1 : 0;
	ll_task = current_task();
	if (insn_rt(opcode))
		regs->regs[insn_rt(opcode)] = value;
	return 0;
}

int simulate_sc(pt_regs *regs, unsigned int opcode)
{
	unsigned long vaddr = regs->regs[insn_rs(opcode)] + (long)insn_simm(opcode);
	unsigned int reg = insn_rt(opcode);
	if (vaddr & 3)
		return SIGBUS;
	/* A store-conditional consumes the link, whether it succeeds or not. */
	bool linked = ll_bit && ll_task == current_task();
	ll_bit = 0;
	if (!linked) {
		if (reg)
			regs->regs[reg] = 0;
		return 0;
	}
	if (!put_word(vaddr, regs->regs[reg]))
		return SIGSEGV;
	if (reg)
		regs->regs[reg] = 1;
	return 0;
}

int simulate_sync(unsigned int opcode)
{
	if (insn_op(opcode) == spec_op && insn_func(opcode) == sync_op)
		return 0;
	return -1;
}

/* COP1, COP1X, LWC1, LDC1, SWC1, SDC1: what the FPU emulator takes. */
bool is_fp_insn(unsigned int opcode)
{
	switch (insn_op(opcode)) {
	case 17: case 19: case 49: case 53: case 57: case 61:
		return true;
	default:
		return false;
	}
}

/*
 * The emulations of the reserved-instruction path, or its signal when none
 * applies; shared with coprocessor 0, which (full_ri false) takes only the
 * LL/SC and RDHWR emulations.
 */
void emulate_or_signal(pt_regs *regs, bool full_ri)
{
	unsigned long old_epc = regs->cp0_epc;
	unsigned long old31 = regs->regs[31];
	unsigned long epc = exception_epc(regs);
	int status = -1;

	if (unlikely(compute_return_epc(regs) < 0))
		return;

	unsigned int opcode = 0;
	if (!get_mem(epc, &opcode))
		status = SIGSEGV;

	if (status < 0 && !cpu_has_llsc)
		status = simulate_llsc(regs, opcode);
	if (status < 0)
		status = simulate_rdhwr_normal(regs, opcode);
	if (status < 0 && full_ri)
		status = simulate_sync(opcode);
	if (status < 0 && full_ri && is_fp_insn(opcode)) {
		/* An FP instruction the FPU reserved: the emulator runs it from its own address. */
		struct fpu_context *ctx = &current_task()->thread.fpu;
		unsigned long fault_addr = 0;
		regs->cp0_epc = (u32)old_epc;
		regs->regs[31] = (u32)old31;
		lose_fpu(1);
		int sig = fpu_emulator_cop1Handler(regs, ctx, 0, &fault_addr);
		unsigned long fcsr = ctx->fcsr;
		ctx->fcsr &= ~FPU_CSR_ALL_X;
		/*
		 * Fails only for an FP mode this FPU cannot run: the task then stays
		 * without the FPU, and its next FP instruction is emulated again.
		 */
		(void)own_fpu(1);
		process_fpemu_return(sig, fault_addr, fcsr);
		status = 0;
	}
	if (status < 0)
		status = SIGILL;

	if (unlikely(status > 0)) {
		regs->cp0_epc = (u32)old_epc;
		regs->regs[31] = (u32)old31;
		send_sig_plain(status);
	}
}

/* The instruction of a break or trap: at EPC, past the branch in a delay slot. */
bool read_trap_insn(pt_regs *regs, unsigned int *opcode)
{
	return get_mem(exception_epc(regs), opcode);
}

/*
 * The coprocessor-unusable trap's part of the lazy FPU hand-out: waits out
 * an FP mode switch of the task's address space, then gives the current
 * task the FPU, initialising the context on its first FP use or loading the
 * saved one.  0 when the task owns the FPU (or, without one, has a
 * context), FPU_MODE_FAIL when its register mode cannot run on the FPU,
 * -EINTR when the task was killed while waiting.
 */
int enable_restore_fp_context()
{
	struct task_struct *tsk = current_task();

	/* The switch rewrites the threads' FP modes: nobody takes the FPU meanwhile. */
	while (tsk->mm && atomic_read(&tsk->mm->context.fp_mode_switching)) {
		if (fatal_signal_pending(tsk))
			return -EINTR;
		schedule_timeout_killable(1);
	}
	cond_resched();

	if (!(tsk->flags & PF_USED_MATH)) {
		/* First FP use: a fresh context, and the task becomes an FP user. */
		preempt_disable();
		int err = init_fpu();
		preempt_enable();
		return err;
	}
	return own_fpu(1);
}

int __init setup_raw_show_trace(char *)
{
	raw_show_trace = 1;
	return 1;
}
__setup("raw_show_trace", setup_raw_show_trace);

int __init nol1parity(char *)
{
	l1parity = 0;
	return 1;
}
__setup("nol1par", nol1parity);

int __init nol2parity(char *)
{
	l2parity = 0;
	return 1;
}
__setup("nol2par", nol2parity);

int __init set_rdhwr_noopt(char *)
{
	rdhwr_noopt = 1;
	return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

int __init ulri_disable(char *)
{
	pr_info("Disabling ulri\n");
	noulri = 1;
	return 1;
}
__setup("noulri", ulri_disable);

int __init trap_pm_init()
{
	return 0;
}
arch_initcall(trap_pm_init);

} // namespace

extern "C" {

/* ---- The fatal report ---- */

void show_stacktrace(struct task_struct *task, const struct pt_regs *regs)
{
	report_line out;
	unsigned long sp = regs->regs[29];
	int i = 0;

	out.add("Stack :");
	while (sp & 4095) {
		if (i && (i % (64 / field)) == 0)
			out.add("\n\t ");
		if (i > 39) {
			out.add(" ...");
			break;
		}
		unsigned long word;
		if (!get_mem(sp, &word)) {
			out.add(" (Bad stack address)");
			break;
		}
		sp += sizeof(word);
		out.add(" %0*lx", field, word);
		i++;
	}
	out.add("\n");
	show_backtrace(out, task, regs);
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
	pt_regs regs = {};
	if (sp) {
		regs.regs[29] = (u32)(unsigned long)sp;
		regs.regs[31] = 0;
		regs.cp0_epc = 0;
	} else if (task && task != current_task()) {
		/* Where the task was switched out. */
		regs.regs[29] = task->thread.reg29;
		regs.regs[31] = 0;
		regs.cp0_epc = task->thread.reg31;
	} else {
		prepare_frametrace(&regs);
	}
	kernel_limit_guard limit(true);
	show_stacktrace(task, &regs);
}

void show_code(unsigned int *pc)
{
	report_line out;
	unsigned long addr = (unsigned long)pc;
	bool half = addr & 1;

	out.add("\nCode:");
	if (half)
		addr &= ~1UL;
	for (long i = -3; i < 6; i++) {
		unsigned int insn;
		bool ok;
		if (half) {
			u16 h;
			ok = get_mem(addr + (unsigned long)(i * 2), &h);
			insn = h;
		} else {
			ok = get_mem(addr + (unsigned long)(i * 4), &insn);
		}
		if (!ok) {
			out.add(" (Bad address in epc)\n");
			break;
		}
		out.add("%c%0*x%c", i ? ' ' : '<', half ? 4 : 8, insn, i ? ' ' : '>');
	}
}

void __show_regs(const struct pt_regs *regs)
{
	const cpuinfo_mips &c = this_cpu_data();
	unsigned int cause = regs->cp0_cause;
	unsigned int exc = (cause >> 2) & 0x1f;
	report_line out;

	show_regs_print_info(KERN_DEFAULT);

	for (int i = 0; i < 32;) {
		if ((i % 4) == 0)
			out.add("$%2d   :", i);
		if (i == 0)
			out.add(" %0*lx", field, 0UL);
		else if (i == 26 || i == 27)
			out.add(" %*s", field, "");
		else
			out.add(" %0*lx", field, (unsigned long)regs->regs[i]);
		i++;
		if ((i % 4) == 0)
			out.add("\n");
	}

	out.add("Hi    : %0*lx\n", field, (unsigned long)regs->hi);
	out.add("Lo    : %0*lx\n", field, (unsigned long)regs->lo);
	out.add("epc   : %0*lx %pS\n", field, (unsigned long)regs->cp0_epc, (void *)(unsigned long)regs->cp0_epc);
	out.add("ra    : %0*lx %pS\n", field, (unsigned long)regs->regs[31],
		(void *)(unsigned long)regs->regs[31]);

	unsigned int status = regs->cp0_status;
	out.add("Status: %08x\t", status);
	if (c.options & MIPS_CPU_4KEX) {
		if (status & 0x80)
			out.add("KX ");
		if (status & 0x40)
			out.add("SX ");
		if (status & 0x20)
			out.add("UX ");
		switch (status & ST0_KSU) {
		case 0x10: out.add("USER "); break;
		case 0x08: out.add("SUPERVISOR "); break;
		case 0x00: out.add("KERNEL "); break;
		default: out.add("BAD_MODE "); break;
		}
		if (status & ST0_ERL)
			out.add("ERL ");
		if (status & ST0_EXL)
			out.add("EXL ");
		if (status & ST0_IE)
			out.add("IE ");
	} else {
		static constexpr const char *r3k[6] = { "IEc ", "KUc ", "IEp ", "KUp ", "IEo ", "KUo " };
		for (int bit = 5; bit >= 0; bit--)
			if (status & (1u << bit))
				out.add("%s", r3k[bit]);
	}
	out.add("\n");

	out.add("Cause : %08x (ExcCode %02x)\n", cause, exc);
	if (exc >= 1 && exc <= 5)
		out.add("BadVA : %0*lx\n", field, (unsigned long)regs->cp0_badvaddr);
	out.add("PrId  : %08x (%s)\n", c.processor_id, __cpu_name[this_cpu()] ? __cpu_name[this_cpu()] : "");
}

void show_regs(struct pt_regs *regs)
{
	__show_regs(regs);
}

void show_registers(struct pt_regs *regs)
{
	struct thread_info *t = ti();
	struct task_struct *tsk = t->task;

	__show_regs(regs);
	print_modules();
	/* A CPU still coming up runs as its idle task before its thread_info names it. */
	printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n",
	       tsk ? tsk->comm : this_cpu() ? "swapper/1" : "swapper/0", tsk ? tsk->pid : 0, t, tsk,
	       field, t->tp_value);
	if ((this_cpu_data().options & MIPS_CPU_ULRI) && read_userlocal() != t->tp_value)
		printk("*HwTLS: %0*lx\n", field, (unsigned long)read_userlocal());
	{
		kernel_limit_guard limit(!user_mode(regs));
		show_stacktrace(tsk, regs);
		show_code((unsigned int *)(unsigned long)regs->cp0_epc);
	}
	printk("\n");
}

void die(const char *str, struct pt_regs *regs)
{
	oops_enter();

	int sig = SIGSEGV;
	if (notify_die(DIE_OOPS, str, regs, 0, (int)exccode(regs), SIGSEGV) == NOTIFY_STOP)
		sig = 0;

	if (console_loglevel)
		console_loglevel = 15;
	local_irq_disable();
	raw_spin_lock(&die_lock);
	bust_spinlocks(1);

	printk("%s[#%d]:\n", str, ++die_counter);
	show_registers(regs);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	raw_spin_unlock(&die_lock);
	local_irq_enable();
	/* The system goes on without this task: the log's locks count again. */
	bust_spinlocks(0);

	oops_exit();

	if (in_interrupt_context())
		panic("Fatal exception in interrupt");

	if (panic_on_oops) {
		printk(KERN_EMERG "Fatal exception: panic in 5 seconds");
		/* The idle task (an oops during start-up) must not sleep. */
		if (current_task() && !is_idle_task(current_task())) {
			msleep(5000);
		} else {
			for (int i = 0; i < 5000; i++)
				udelay(1000);
		}
		panic("Fatal exception");
	}

	do_exit(sig);
}

/* ---- Handlers ---- */

void do_be(struct pt_regs *regs)
{
	bool data = regs->cp0_cause & 4;
	const struct extable_entry *fixup = nullptr;
	int action = MIPS_BE_FATAL;

	if (data && !user_mode(regs)) {
		unsigned long epc = exception_epc(regs);
		if (+__start___dbe_table != +__stop___dbe_table)
			fixup = search_extable(__start___dbe_table, __stop___dbe_table - 1, epc);
		/* FIXME: the modules' bus-error tables once the module loader exists. */
	}
	if (fixup)
		action = MIPS_BE_FIXUP;
	if (board_be_handler)
		action = board_be_handler(regs, fixup != nullptr);

	switch (action) {
	case MIPS_BE_DISCARD:
		return;
	case MIPS_BE_FIXUP:
		if (fixup) {
			regs->cp0_epc = fixup->fixup;
			return;
		}
		break;
	default:
		break;
	}

	printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", field,
	       (unsigned long)regs->cp0_epc, field, (unsigned long)regs->regs[31]);
	if (notify_die(DIE_OOPS, "bus error", regs, 0, (int)exccode(regs), SIGBUS) == NOTIFY_STOP)
		return;
	die_if_kernel("Oops", regs);
	send_sig_plain(SIGBUS);
}

void do_ov(struct pt_regs *regs)
{
	die_if_kernel("Integer overflow", regs);
	send_signal(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

int process_fpemu_return(int sig, unsigned long fault_addr, unsigned long fcsr)
{
	switch (sig) {
	case 0:
		return 0;
	case SIGFPE: {
		u32 x = (u32)fcsr & ((u32)(fcsr & FPU_CSR_ALL_E) << 5);
		int code = 0;
		if (x & 0x10000)
			code = FPE_FLTINV;
		else if (x & 0x08000)
			code = FPE_FLTDIV;
		else if (x & 0x04000)
			code = FPE_FLTOVF;
		else if (x & 0x02000)
			code = FPE_FLTUND;
		else if (x & 0x01000)
			code = FPE_FLTRES;
		send_signal(SIGFPE, code, fault_addr);
		return 1;
	}
	case SIGBUS:
		send_signal(SIGBUS, BUS_ADRERR, fault_addr);
		return 1;
	case SIGSEGV: {
		/* Mapped but not accessible is ACCERR; no mapping there is MAPERR. */
		int code = SEGV_MAPERR;
		struct mm_struct *mm = current->mm;
		if (mm) {
			down_read(&mm->mmap_sem);
			struct vm_area_struct *vma = find_vma(mm, fault_addr);
			if (vma && vma->vm_start <= fault_addr)
				code = SEGV_ACCERR;
			up_read(&mm->mmap_sem);
		}
		send_signal(SIGSEGV, code, fault_addr);
		return 1;
	}
	default:
		send_sig_plain(sig);
		return 1;
	}
}

void do_fpe(struct pt_regs *regs, unsigned long fcsr)
{
	if (notify_die(DIE_FP, "FP exception", regs, 0, (int)exccode(regs), SIGFPE) == NOTIFY_STOP)
		return;

	/* Clear the cause bits first, or the exception comes back as soon as interrupts are on. */
	unsigned int cleared = (unsigned int)(fcsr & ~FPU_CSR_ALL_X);
	__asm__ __volatile__(".set\tpush\n\t.set\thardfloat\n\tctc1\t%0, $31\n\t.set\tpop" : : "r"(cleared));
	local_irq_enable();

	die_if_kernel("FP exception in kernel code", regs);

	int sig = SIGFPE;
	unsigned long fault_addr = regs->cp0_epc;
	if (fcsr & FPU_CSR_UNI_X) {
		/* The hardware gave up on the operation: emulate it on the saved context. */
		struct fpu_context *ctx = &current_task()->thread.fpu;
		lose_fpu(1);
		sig = fpu_emulator_cop1Handler(regs, ctx, 1, &fault_addr);
		fcsr = ctx->fcsr;
		ctx->fcsr &= ~FPU_CSR_ALL_X;
		/* Taking it back cannot fail: the task owned the FPU in this mode. */
		(void)own_fpu(1);
	}
	process_fpemu_return(sig, fault_addr, fcsr);
}

void do_trap_or_bp(struct pt_regs *regs, unsigned int code, const char *str)
{
	char b[40];

	if (notify_die(DIE_TRAP, str, regs, (int)code, (int)exccode(regs), SIGTRAP) == NOTIFY_STOP)
		return;

	switch (code) {
	case BRK_OVERFLOW:
	case BRK_DIVZERO:
		scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
		die_if_kernel(b, regs);
		send_signal(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
		break;
	case BRK_BUG:
		die_if_kernel("Kernel bug detected", regs);
		send_sig_plain(SIGTRAP);
		break;
	case BRK_MEMU:
		if (do_dsemulret(regs))
			return;
		die_if_kernel("Math emu break/trap", regs);
		send_sig_plain(SIGTRAP);
		break;
	default:
		scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
		die_if_kernel(b, regs);
		send_sig_plain(SIGTRAP);
		break;
	}
}

void do_bp(struct pt_regs *regs)
{
	kernel_limit_guard limit(!user_mode(regs));
	unsigned int opcode;
	if (!read_trap_insn(regs, &opcode)) {
		send_sig_plain(SIGSEGV);
		return;
	}

	/* Codes above 10 bits come from the two-field form: swap its halves. */
	unsigned int bcode = (opcode >> 6) & ((1u << 20) - 1);
	if (bcode >= (1u << 10))
		bcode = ((bcode & ((1u << 10) - 1)) << 10) | (bcode >> 10);

	switch (bcode) {
	case BRK_KPROBE_BP:
		if (notify_die(DIE_BREAK, "debug", regs, (int)bcode, (int)exccode(regs), SIGTRAP) == NOTIFY_STOP)
			return;
		break;
	case BRK_KPROBE_SSTEPBP:
		if (notify_die(DIE_SSTEPBP, "single_step", regs, (int)bcode, (int)exccode(regs), SIGTRAP) ==
		    NOTIFY_STOP)
			return;
		break;
	default:
		break;
	}
	do_trap_or_bp(regs, bcode, "Break");
}

void do_tr(struct pt_regs *regs)
{
	kernel_limit_guard limit(!user_mode(regs));
	unsigned int opcode;
	if (!read_trap_insn(regs, &opcode)) {
		send_sig_plain(SIGSEGV);
		return;
	}
	/* Only the register forms carry a code; the immediate forms have none. */
	unsigned int tcode = insn_op(opcode) == spec_op ? (opcode >> 6) & ((1u << 10) - 1) : 0;
	do_trap_or_bp(regs, tcode, "Trap");
}

int simulate_llsc(struct pt_regs *regs, unsigned int opcode)
{
	if (insn_op(opcode) == ll_op)
		return simulate_ll(regs, opcode);
	if (insn_op(opcode) == sc_op)
		return simulate_sc(regs, opcode);
	return -1;
}

int simulate_rdhwr_normal(struct pt_regs *regs, unsigned int opcode)
{
	if (vtrl_simulate_opcode(regs, opcode) == 0)
		return 0;
	if ((opcode & 0xfc00003f) != 0x7c00003b)
		return -1;

	unsigned int rd = insn_rd(opcode), rt = insn_rt(opcode);
	const cpuinfo_mips &c = this_cpu_data();
	u32 value;
	switch (rd) {
	case 0:
		value = this_cpu();
		break;
	case 1:
		value = c.dcache.linesz < c.icache.linesz ? c.dcache.linesz : c.icache.linesz;
		break;
	case 2:
		value = read_c0_count();
		break;
	case 3:
		value = 2;   /* the Count register runs at half the pipeline clock */
		break;
	case 29:
		value = (u32)ti()->tp_value;
		break;
	default:
		return 0;    /* not implemented: the target keeps its value */
	}
	/* $0 stays zero; its frame slot holds the system-call restart state. */
	if (rt)
		regs->regs[rt] = value;
	return 0;
}

void do_ri(struct pt_regs *regs)
{
	if (notify_die(DIE_RI, "RI Fault", regs, 0, (int)exccode(regs), SIGILL) == NOTIFY_STOP)
		return;
	die_if_kernel("Reserved instruction in kernel code", regs);
	emulate_or_signal(regs, true);
}

void do_cpu(struct pt_regs *regs)
{
	unsigned int cpid = (regs->cp0_cause >> 28) & 3;
	const cpuinfo_mips &c = this_cpu_data();

	if (cpid != 2)
		die_if_kernel("do_cpu invoked from kernel context!", regs);

	switch (cpid) {
	case 0:
		emulate_or_signal(regs, false);
		break;
	case 3:
		if ((c.options & MIPS_CPU_FPU) ||
		    !(c.isa_level & (MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_R6))) {
			send_sig_plain(SIGILL);
			break;
		}
		[[fallthrough]];
	case 1: {
		int err = enable_restore_fp_context();
		if (err < 0)
			break;		/* killed while an FP mode switch was under way */
		if (raw_cpu_has_fpu() && !err)
			break;		/* the instruction runs again, on the FPU */
		/* No FPU, or none in this task's register mode: emulate. */
		unsigned long fault_addr = 0;
		struct fpu_context *ctx = &current_task()->thread.fpu;
		int sig = fpu_emulator_cop1Handler(regs, ctx, 0, &fault_addr);
		unsigned long fcsr = ctx->fcsr;
		/* No emulated instruction may leave a cause bit set behind it. */
		ctx->fcsr &= ~FPU_CSR_ALL_X;
		process_fpemu_return(sig, fault_addr, fcsr);
		break;
	}
	case 2:
		raw_notifier_call_chain(&cu2_chain, CU2_EXCEPTION, regs);
		break;
	}
}

int cu2_notifier_call_chain(unsigned long action, void *data)
{
	return raw_notifier_call_chain(&cu2_chain, action, data);
}

int default_cu2_call(struct notifier *, unsigned long, void *data)
{
	struct pt_regs *regs = (struct pt_regs *)data;
	die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
	send_sig_plain(SIGILL);
	return NOTIFY_OK;
}

void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr)
{
	if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, (int)exccode(regs), SIGFPE) == NOTIFY_STOP)
		return;
	/* ctcmsa MSACSR, msacsr with its cause bits cleared */
	register unsigned int v __asm__("$8") = msacsr & ~FPU_CSR_ALL_X;
	__asm__ __volatile__(".word\t0x783e4059" : : "r"(v));
	local_irq_enable();
	die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
	send_sig_plain(SIGFPE);
}

void do_msa(struct pt_regs *)
{
	/* This processor has no MSA unit. */
	send_sig_plain(SIGILL);
}

void do_mdmx(struct pt_regs *)
{
	send_sig_plain(SIGILL);
}

void do_watch(struct pt_regs *)
{
	/* Clear the pending watch, or the exception is taken again at once. */
	__write_32bit_c0_register(13, 0, __read_32bit_c0_register(13, 0) & ~CAUSEF_WP);

	if (ti()->flags & (1UL << TIF_LOAD_WATCH)) {
		/* The debugger finds which watch point hit in the task's state. */
		mips_read_watch_registers(&current_task()->thread.watch);
		local_irq_enable();
		send_sig_plain(SIGTRAP);
	} else {
		mips_clear_watch_registers();
		local_irq_enable();
	}
}

void do_mcheck(struct pt_regs *regs)
{
	bool multi_match = regs->cp0_status & ST0_TS;

	show_regs(regs);
	if (multi_match) {
		pr_err("Index\t: %0x\n", __read_32bit_c0_register(0, 0));
		pr_err("Pagemask: %0x\n", __read_32bit_c0_register(5, 0));
		pr_err("EntryHi : %0*lx\n", field, (unsigned long)__read_32bit_c0_register(10, 0));
		pr_err("EntryLo0: %0*lx\n", field, (unsigned long)__read_32bit_c0_register(2, 0));
		pr_err("EntryLo1: %0*lx\n", field, (unsigned long)__read_32bit_c0_register(3, 0));
		pr_err("Wired   : %0x\n", __read_32bit_c0_register(6, 0));
		pr_err("Pagegrain: %0x\n", __read_32bit_c0_register(5, 1));
		if (this_cpu_data().options & MIPS_CPU_HTW) {
			pr_err("PWField : %0*lx\n", field, (unsigned long)__read_32bit_c0_register(5, 6));
			pr_err("PWSize  : %0*lx\n", field, (unsigned long)__read_32bit_c0_register(5, 7));
			pr_err("PWCtl   : %0x\n", __read_32bit_c0_register(6, 6));
		}
		pr_err("\n");
		dump_tlb_all();
	}
	{
		kernel_limit_guard limit(!user_mode(regs));
		show_code((unsigned int *)(unsigned long)regs->cp0_epc);
	}
	panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
	      multi_match ? "" : "not ");
}

void do_mt(struct pt_regs *regs)
{
	unsigned int subcode = (__read_32bit_c0_register(1, 1) >> 16) & 7;
	switch (subcode) {
	case 0: printk(KERN_DEBUG "Thread Underflow\n"); break;
	case 1: printk(KERN_DEBUG "Thread Overflow\n"); break;
	case 2: printk(KERN_DEBUG "Invalid YIELD Qualifier\n"); break;
	case 3: printk(KERN_DEBUG "Gating Storage Exception\n"); break;
	case 4: printk(KERN_DEBUG "YIELD Scheduler Exception\n"); break;
	case 5: printk(KERN_DEBUG "Gating Storage Scheduler Exception\n"); break;
	default: printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode); break;
	}
	die_if_kernel("MIPS MT Thread exception in kernel", regs);
	send_sig_plain(SIGILL);
}

void do_dsp(struct pt_regs *)
{
	if (this_cpu_data().ases & MIPS_ASE_DSP)
		panic("Unexpected DSP exception");
	send_sig_plain(SIGILL);
}

void do_reserved(struct pt_regs *regs)
{
	show_regs(regs);
	panic("Caught reserved exception %ld - should not happen.", (long)exccode(regs));
}

namespace {
bool r6_mips_company()
{
	const cpuinfo_mips &c = this_cpu_data();
	return (c.isa_level & MIPS_CPU_ISA_R6) && (c.processor_id & PRID_COMP_MASK) == PRID_COMP_MIPS_CO;
}

const char *cacheerr_level(unsigned int v) { return v & (1u << 30) ? "secondary" : "primary"; }
const char *cacheerr_kind(unsigned int v) { return v & (1u << 31) ? "data" : "insn"; }
} // namespace

void cache_parity_error(void)
{
	unsigned int reg_val = __read_32bit_c0_register(27, 0);

	printk("Cache error exception:\n");
	printk("cp0_errorepc == %0*lx\n", field, (unsigned long)__read_32bit_c0_register(30, 0));
	printk("c0_cacheerr == %08x\n", reg_val);
	printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", cacheerr_level(reg_val),
	       cacheerr_kind(reg_val));

	auto bit = [reg_val](int n, const char *s) { return reg_val & (1u << n) ? s : ""; };
	if (r6_mips_company())
		pr_err("Error bits: %s%s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(27, "ES "),
		       bit(26, "EE "), bit(25, "EB "), bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
	else
		pr_err("Error bits: %s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(26, "EE "),
		       bit(25, "EB "), bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
	pr_err("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
	if (reg_val & (1u << 22))
		pr_err("DErrAddr0: 0x%0*lx\n", field, (unsigned long)__read_32bit_c0_register(26, 1));
	if (reg_val & (1u << 23))
		pr_err("DErrAddr1: 0x%0*lx\n", field, (unsigned long)__read_32bit_c0_register(26, 2));

	panic("Can't handle the cache error!");
}

void do_ftlb(void)
{
	if (r6_mips_company()) {
		pr_err("FTLB error exception, cp0_ecc=0x%08x:\n", __read_32bit_c0_register(26, 0));
		pr_err("cp0_errorepc == %0*lx\n", field, (unsigned long)__read_32bit_c0_register(30, 0));
		unsigned int reg_val = __read_32bit_c0_register(27, 0);
		pr_err("c0_cacheerr == %08x\n", reg_val);
		if ((reg_val & 0xc0000000) == 0xc0000000)
			pr_err("Decoded c0_cacheerr: FTLB parity error\n");
		else
			pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n", cacheerr_level(reg_val),
			       cacheerr_kind(reg_val));
	} else {
		pr_err("FTLB error exception\n");
	}
	cache_parity_error();
}

} // extern "C"
