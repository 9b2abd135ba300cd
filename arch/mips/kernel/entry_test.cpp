/*
 * Exception entry and system-call tests: real trap and syscall round trips
 * from kernel mode through the installed vectors (frame contents, register
 * restore, resume address), the system-call number check, argument
 * passing, result conversion and restart bookkeeping, and the vector set-up
 * that trap_init leaves.
 */
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <vexor/irqflags.h>
#include <vexor/syscalls.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/mipsregs.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <vexor/extable.h>
#include <vexor/panic.h>
#include <vexor/start.h>
#include <asm/stackframe.h>
#include <asm/tlbex.h>
#include "entry_test.h"

namespace {

/* What the test trap handler saw, and what it changes in the frame. */
struct pt_regs seen_frame;
unsigned long seen_frame_addr;
unsigned int seen_status;
int handler_runs;

/* Masks every interrupt line for the duration of a test whose handler enables IE. */
class lines_masked {
public:
	lines_masked() : status_(read_c0_status()) { write_c0_status(status_ & ~0xff00u); ehb(); }
	~lines_masked() { write_c0_status(status_); ehb(); }

private:
	unsigned int status_;
};

} // namespace

extern "C" void entry_test_trap_handler(struct pt_regs *regs)
{
	handler_runs++;
	seen_frame = *regs;
	seen_frame_addr = (unsigned long)regs;
	seen_status = read_c0_status();
	regs->cp0_epc += 4;
	/* Changes that must come back into the registers on return. */
	regs->regs[3] ^= 0xffff0000;
	regs->regs[16] ^= 0x0000ffff;
	regs->regs[24] = 0x24242424;
	regs->hi = 0x4f4f4f4f;
}

KTEST(entry, trap_round_trip_restores_every_register, KTEST_STAGE_EARLY)
{
	entry_test_regs in{}, out{};
	for (int i = 1; i < 32; i++)
		in.r[i] = 0x01010101u * (unsigned)i;
	in.hi = 0x12345678;
	in.lo = 0x9abcdef0;

	/* Pending work must not run on a return to kernel mode. */
	thread_info *ti = current_thread_info();
	unsigned long flags = ti->flags;
	void *old = set_except_vector(13, handle_entry_test_tr);
	handler_runs = 0;
	{
		lines_masked m;
		ti->flags = flags | _TIF_WORK_MASK;
		entry_test_trap(&in, &out);
		ti->flags = flags;
	}
	set_except_vector(13, old);

	KT_ASSERT(t, handler_runs == 1);
	const pt_regs &f = seen_frame;
	KT_EXPECT_EQ(t, f.cp0_epc, (u32)(unsigned long)entry_test_trap_insn);
	KT_EXPECT_EQ(t, (f.cp0_cause >> 2) & 0x1f, 13u);
	KT_EXPECT_EQ(t, f.regs[0], 0u);
	KT_EXPECT(t, (f.cp0_status & ST0_EXL) != 0);
	KT_EXPECT(t, (f.cp0_status & ST0_CU0) != 0);
	/* From kernel mode the frame lies directly below the interrupted sp. */
	KT_EXPECT_EQ(t, f.regs[29], out.r[29]);
	KT_EXPECT_EQ(t, seen_frame_addr, (unsigned long)f.regs[29] - PT_SIZE);
	/* The handler ran in kernel mode with interrupts on and EXL clear. */
	KT_EXPECT_EQ(t, seen_status & (ST0_IE | ST0_EXL | ST0_ERL | ST0_KSU), (unsigned)ST0_IE);
	KT_EXPECT_EQ(t, f.hi, in.hi);
	KT_EXPECT_EQ(t, f.lo, in.lo);
	for (int i = 1; i < 32; i++) {
		if (i == 26 || i == 27 || i == 28 || i == 29)
			continue;
		KT_EXPECT_EQ(t, f.regs[i], in.r[i]);
	}

	/* Back in the registers: the values as the handler left them. */
	for (int i = 1; i < 32; i++) {
		if (i == 26 || i == 27 || i == 28 || i == 29)
			continue;
		u32 want = in.r[i];
		if (i == 3)
			want ^= 0xffff0000;
		if (i == 16)
			want ^= 0x0000ffff;
		if (i == 24)
			want = 0x24242424;
		KT_EXPECT_EQ(t, out.r[i], want);
	}
	KT_EXPECT_EQ(t, out.hi, 0x4f4f4f4fu);
	KT_EXPECT_EQ(t, out.lo, in.lo);
	KT_EXPECT_EQ(t, out.r[28], (u32)(unsigned long)current_thread_info());
	KT_EXPECT(t, irqs_disabled());
}

namespace {

/* The handler patched into one unused table slot: records its eight arguments. */
u32 sys_args[8];
long sys_result;
int sys_runs;

long entry_test_sys(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h)
{
	sys_args[0] = a, sys_args[1] = b, sys_args[2] = c, sys_args[3] = d;
	sys_args[4] = e, sys_args[5] = f, sys_args[6] = g, sys_args[7] = h;
	sys_runs++;
	return sys_result;
}

constexpr u32 test_nr = 4017;	/* an unused number */

/*
 * Makes test_nr call entry_test_sys while it lives.  The table is read-only
 * to the kernel's C code, but lies in writable memory: the test writes the
 * slot through a volatile alias.
 */
class patched_call {
public:
	explicit patched_call(unsigned long handler = (unsigned long)entry_test_sys, unsigned char stack_words = 4)
		: slot_((volatile unsigned long *)(unsigned long)&sys_call_table[test_nr - 4000]), old_(*slot_),
		  words_((volatile unsigned long *)(unsigned long)&sys_call_stack_words[test_nr - 4000]),
		  old_words_(*words_)
	{
		*slot_ = handler;
		*words_ = stack_words;
	}
	~patched_call()
	{
		*slot_ = old_;
		*words_ = old_words_;
	}

private:
	volatile unsigned long *slot_;
	unsigned long old_;
	volatile unsigned long *words_;
	unsigned long old_words_;
};

entry_test_call make_call(u32 nr, long result)
{
	entry_test_call c{};
	c.nr = nr;
	for (int i = 0; i < 4; i++) {
		c.a[i] = 0xa0 + (u32)i;
		c.stack[i] = 0x50 + (u32)i;
	}
	sys_result = result;
	sys_runs = 0;
	memset(sys_args, 0, sizeof(sys_args));
	return c;
}

void run(entry_test_call &c)
{
	lines_masked m;
	entry_test_syscall(&c);
}

} // namespace

KTEST(entry, syscall_results_and_error_flag, KTEST_STAGE_EARLY)
{
	patched_call p;
	static const struct {
		u32 nr;
		long result;
		u32 v0, a3, r0;
		int runs;
	} cases[] = {
		{ 3999, 0, 89, 1, 0, 0 },		/* below the table */
		{ 4357, 0, 89, 1, 0, 0 },		/* past the table */
		{ 0xffffffff, 0, 89, 1, 0, 0 },
		{ test_nr, 5, 5, 0, 0, 1 },
		{ test_nr, 0, 0, 0, 0, 1 },
		{ test_nr, -1, 1, 1, test_nr, 1 },
		{ test_nr, -1133, 1133, 1, test_nr, 1 },	/* the largest error number */
		{ test_nr, -1134, (u32)-1134, 0, 0, 1 },	/* an ordinary result */
		{ test_nr, (long)0x80000000, 0x80000000, 0, 0, 1 },
		{ 4018, 0, 89, 1, 4018, 0 },		/* sys_ni_syscall: an error of the call itself */
	};
	for (const auto &k : cases) {
		entry_test_call c = make_call(k.nr, k.result);
		run(c);
		KT_EXPECT_EQ(t, c.v0, k.v0);
		KT_EXPECT_EQ(t, c.a3, k.a3);
		KT_EXPECT_EQ(t, c.frame.regs[0], k.r0);
		KT_EXPECT_EQ(t, c.frame.regs[7], k.a3);
		KT_EXPECT_EQ(t, sys_runs, k.runs);
		KT_EXPECT_EQ(t, c.frame.cp0_epc, (u32)(unsigned long)entry_test_syscall_insn + 4);
		KT_EXPECT(t, c.statics_kept);
		if (sys_runs != k.runs || c.v0 != k.v0)
			ktest_printf("  case nr %u result %ld: v0 %x a3 %u\n", k.nr, k.result, c.v0, c.a3);
	}
}

KTEST(entry, syscall_arguments_and_frame, KTEST_STAGE_EARLY)
{
	patched_call p;
	entry_test_call c = make_call(test_nr, 7);
	run(c);
	KT_ASSERT(t, sys_runs == 1);
	static const u32 want[8] = { 0xa0, 0xa1, 0xa2, 0xa3, 0x50, 0x51, 0x52, 0x53 };
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, sys_args[i], want[i]);
	const pt_regs &f = c.frame;
	KT_EXPECT_EQ(t, f.regs[2], 7u);
	KT_EXPECT_EQ(t, f.regs[4], 0xa0u);
	KT_EXPECT_EQ(t, f.regs[26], 0xa3u);	/* the call's a3, for restarting */
	KT_EXPECT_EQ(t, f.regs[29], c.sp);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, f.arg_area[4 + i], 0x50u + (u32)i);
	KT_EXPECT_EQ(t, (f.cp0_cause >> 2) & 0x1f, 8u);
}

KTEST(entry, syscall_stack_words_by_count, KTEST_STAGE_EARLY)
{
	/* The stack words reach the handler exactly when the table gives the call some. */
	static const unsigned char counts[] = { 0, 1, 4 };
	for (unsigned char words : counts) {
		patched_call p((unsigned long)entry_test_sys, words);
		entry_test_call c = make_call(test_nr, -5);
		run(c);
		KT_ASSERT(t, sys_runs == 1);
		for (int i = 0; i < 4; i++)
			KT_EXPECT_EQ(t, sys_args[i], 0xa0u + (u32)i);
		if (words) {
			for (int i = 0; i < 4; i++) {
				KT_EXPECT_EQ(t, sys_args[4 + i], 0x50u + (u32)i);
				KT_EXPECT_EQ(t, c.frame.arg_area[4 + i], 0x50u + (u32)i);
			}
		}
		KT_EXPECT_EQ(t, c.v0, 5u);
		KT_EXPECT_EQ(t, c.a3, 1u);
		KT_EXPECT_EQ(t, c.frame.regs[0], test_nr);
		KT_EXPECT_EQ(t, c.frame.regs[26], 0xa3u);
		KT_EXPECT(t, c.statics_kept);
	}
}

KTEST(entry, syscall_exit_work_from_kernel_mode, KTEST_STAGE_EARLY)
{
	/* Exit work saves the static registers and, for a kernel caller, restores them all. */
	patched_call p;
	thread_info *ti = current_thread_info();
	unsigned long flags = ti->flags;
	entry_test_call c = make_call(test_nr, -2);
	{
		lines_masked m;
		ti->flags = flags | (1ul << TIF_NEED_RESCHED) | (1ul << TIF_SIGPENDING);
		entry_test_syscall(&c);
		ti->flags = flags;
	}
	KT_EXPECT_EQ(t, sys_runs, 1);
	KT_EXPECT_EQ(t, c.v0, 2u);
	KT_EXPECT_EQ(t, c.a3, 1u);
	KT_EXPECT(t, c.statics_kept);
	KT_EXPECT_EQ(t, c.frame.regs[16], 0x50505050u);	/* s0, stored for the exit work */
	KT_EXPECT_EQ(t, c.frame.regs[30], 0x5f5f5f5fu);
}

KTEST(entry, indirect_syscall, KTEST_STAGE_EARLY)
{
	patched_call p;

	/* syscall(test_nr, ...): the arguments shift down by one. */
	entry_test_call c = make_call(4000, -4);
	c.a[0] = test_nr;
	run(c);
	KT_ASSERT(t, sys_runs == 1);
	static const u32 want[8] = { 0xa1, 0xa2, 0xa3, 0x50, 0x51, 0x52, 0x53, 0x53 };
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, sys_args[i], want[i]);
	KT_EXPECT_EQ(t, c.v0, 4u);
	KT_EXPECT_EQ(t, c.a3, 1u);
	/* A restart re-enters the named call directly. */
	KT_EXPECT_EQ(t, c.frame.regs[0], test_nr);
	KT_EXPECT_EQ(t, c.frame.regs[4], 0xa1u);
	KT_EXPECT_EQ(t, c.frame.regs[26], 0x50u);

	/* Of itself and of an unknown number: ENOSYS, as an error of 4000. */
	static const u32 bad[] = { 4000, 4357, 3999 };
	for (u32 nr : bad) {
		c = make_call(4000, 0);
		c.a[0] = nr;
		run(c);
		KT_EXPECT_EQ(t, c.v0, 89u);
		KT_EXPECT_EQ(t, c.a3, 1u);
		KT_EXPECT_EQ(t, c.frame.regs[0], 4000u);
		KT_EXPECT_EQ(t, sys_runs, 0);
	}
}

KTEST(entry, syscall_stack_beyond_address_limit, KTEST_STAGE_EARLY)
{
	thread_info *ti = current_thread_info();
	unsigned long limit = ti->addr_limit;

	/* A user limit: this (kernel) stack lies beyond it, whatever the call, one without stack arguments too. */
	static const unsigned char counts[] = { 0, 4 };
	for (unsigned char words : counts) {
		patched_call p((unsigned long)entry_test_sys, words);
		entry_test_call c = make_call(test_nr, 0);
		ti->addr_limit = 0x80000000UL;
		run(c);
		ti->addr_limit = limit;
		KT_EXPECT_EQ(t, c.v0, 14u);
		KT_EXPECT_EQ(t, c.a3, 1u);
		KT_EXPECT_EQ(t, c.frame.regs[0], 0u);
		KT_EXPECT_EQ(t, sys_runs, 0);
	}
}

KTEST(entry, vectors_installed, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, exception_handlers[8], (unsigned long)handle_sys);
	KT_EXPECT_EQ(t, exception_handlers[13], (unsigned long)handle_tr);
	KT_EXPECT_EQ(t, exception_handlers[10], (unsigned long)handle_ri_rdhwr);
	KT_EXPECT(t, exception_handlers[0] == (unsigned long)handle_int ||
		     exception_handlers[0] == (unsigned long)rollback_handle_int);
	KT_EXPECT_EQ(t, exception_handlers[1], (unsigned long)handle_tlbm);
	KT_EXPECT_EQ(t, exception_handlers[2], (unsigned long)handle_tlbl);
	KT_EXPECT_EQ(t, exception_handlers[3], (unsigned long)handle_tlbs);
	static const int reserved[] = { 17, 18, 19, 20, 27, 28, 29, 30, 31 };
	for (int n : reserved)
		KT_EXPECT_EQ(t, exception_handlers[n], (unsigned long)handle_reserved);

	/* The general vector is the template, and exceptions use ebase. */
	KT_EXPECT_EQ(t, ebase, 0x80000000UL);
	KT_EXPECT(t, memcmp((void *)(ebase + 0x180), except_vec3_generic, 32) == 0);
	KT_EXPECT_EQ(t, read_c0_status() & ST0_BEV, 0u);
	KT_EXPECT_EQ(t, read_c0_context() >> 25, current_thread_info()->cpu);	/* the kernelsp index */

	/* With a dedicated interrupt vector, it jumps to the code-0 handler. */
	if (cpu_data[0].options & MIPS_CPU_DIVEC) {
		u32 j = *(volatile u32 *)(ebase + 0x200);
		KT_EXPECT_EQ(t, j >> 26, 2u);
		KT_EXPECT_EQ(t, ((ebase + 0x200) & 0xf0000000) | ((j & 0x03ffffff) << 2), exception_handlers[0]);
		KT_EXPECT(t, (read_c0_cause() & (1u << 23)) != 0);
	}

	/* set_except_vector hands back what it replaced. */
	void *old = set_except_vector(31, handle_bp);
	KT_EXPECT_EQ(t, (unsigned long)old, (unsigned long)handle_reserved);
	KT_EXPECT_EQ(t, (unsigned long)set_except_vector(31, old), (unsigned long)handle_bp);
}

namespace {

/*
 * A user task of the test: its own 8 KiB stack with thread_info, a code
 * page mapped at 0x00400000 and a stack page at 0x00402000, each the even
 * page of a TLB pair whose odd page is invalid.
 */
union user_stack {
	thread_info ti;
	unsigned long words[THREAD_SIZE / sizeof(unsigned long)];
};
__attribute__((aligned(THREAD_SIZE))) user_stack ustack;
__attribute__((aligned(4096))) u32 ucode[1024];
__attribute__((aligned(4096))) u32 udata[1024];

constexpr unsigned long ucode_va = 0x00400000, udata_va = 0x00402000;
constexpr u32 user_tp = 0x7e57c0de;

struct user_call {
	u32 args[8];
	unsigned long frame;
	unsigned long ti;
	pt_regs regs;
};
user_call ucalls[2];
int ucall_count;
int tlbl_fixups;
unsigned long tlbl_badvaddr[4];

long entry_test_user_sys(u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g, u32 h)
{
	int n = ucall_count < 2 ? ucall_count : 1;
	user_call &u = ucalls[n];
	ucall_count++;
	u.args[0] = a, u.args[1] = b, u.args[2] = c, u.args[3] = d;
	u.args[4] = e, u.args[5] = f, u.args[6] = g, u.args[7] = h;
	u.ti = (unsigned long)current_thread_info();
	pt_regs *regs = (pt_regs *)((unsigned long)&ustack + THREAD_SIZE - 32 - PT_SIZE);
	u.frame = (unsigned long)regs;
	u.regs = *regs;
	if (a != 0x5eed)
		return 0x77;
	/* Call 2: resume in the kernel where the user mode was entered. */
	regs->cp0_epc = (u32)(unsigned long)entry_test_user_return;
	regs->cp0_status = (regs->cp0_status | ST0_CU0) & ~(ST0_KSU | ST0_IE);
	regs->regs[29] = (u32)entry_test_kernel_sp;
	return 0;
}

u32 entrylo(const void *page, bool valid)
{
	u32 pa = (u32)(unsigned long)page & 0x1fffffff;
	return valid ? ((pa >> 12) << 6) | (3 << 3) | 0x7 : 0x1;	/* cached, dirty, valid, global */
}

void tlb_write(unsigned int index, unsigned long vpn2, u32 lo0, u32 lo1)
{
	__write_32bit_c0_register(0, 0, index);
	__write_32bit_c0_register(5, 0, 0);
	__write_32bit_c0_register(10, 0, vpn2);
	__write_32bit_c0_register(2, 0, lo0);
	__write_32bit_c0_register(3, 0, lo1);
	ehb();
	__asm__ __volatile__("tlbwi\n\tehb" : : : "memory");
}

} // namespace

extern "C" void entry_test_tlbl_handler(struct pt_regs *regs)
{
	const extable_entry *e = search_exception_tables(regs->cp0_epc);
	if (!e)
		panic("entry test: TLB load exception at %08lx without a recovery point",
		      (unsigned long)regs->cp0_epc);
	if (tlbl_fixups < 4)
		tlbl_badvaddr[tlbl_fixups] = regs->cp0_badvaddr;
	tlbl_fixups++;
	regs->cp0_epc = e->fixup;
}

KTEST(entry, user_mode_round_trip, KTEST_STAGE_EARLY)
{
	unsigned int cpu = current_thread_info()->cpu;
	unsigned long saved_ksp = kernelsp[cpu];
	unsigned long saved_hi = __read_32bit_c0_register(10, 0);

	memset(&ustack, 0, sizeof(ustack));
	ustack.ti.cpu = cpu;
	ustack.ti.tp_value = user_tp;
	ustack.ti.addr_limit = 0x80000000UL;
	unsigned long code_len = (unsigned long)(entry_test_user_code_end - entry_test_user_code);
	memcpy(ucode, entry_test_user_code, code_len);
	for (unsigned long a = (unsigned long)ucode; a < (unsigned long)ucode + code_len; a += 4)
		__asm__ __volatile__("synci\t0(%0)" : : "r"(a) : "memory");
	__asm__ __volatile__("sync" : : : "memory");
	udata[0x810 / 4] = 0x55, udata[0x814 / 4] = 0x56, udata[0x818 / 4] = 0x57, udata[0x81c / 4] = 0x58;
	udata[0xff8 / 4] = 0x65, udata[0xffc / 4] = 0x66;
	ucall_count = 0;
	tlbl_fixups = 0;

	tlb_write(0, ucode_va, entrylo(ucode, true), entrylo(nullptr, false));
	tlb_write(1, udata_va, entrylo(udata, true), entrylo(nullptr, false));
	void *old_tlbl = set_except_vector(2, handle_entry_test_tlbl);
	{
		patched_call p((unsigned long)entry_test_user_sys);
		kernelsp[cpu] = (unsigned long)&ustack + THREAD_SIZE - 32;
		lines_masked m;
		entry_test_enter_user(ucode_va, udata_va + 0x800);
	}
	kernelsp[cpu] = saved_ksp;
	set_except_vector(2, old_tlbl);
	tlb_write(0, 0x80000000UL, 0, 0);	/* never matched: an unmapped segment */
	tlb_write(1, 0x80002000UL, 0, 0);
	__write_32bit_c0_register(10, 0, saved_hi);
	ehb();

	KT_ASSERT(t, ucall_count == 2);
	const user_call &u1 = ucalls[0], &u2 = ucalls[1];
	/* RDHWR $29 gave the thread pointer; the stack arguments came from user memory. */
	static const u32 want1[8] = { user_tp, 0x11, 0x22, 0x33, 0x55, 0x56, 0x57, 0x58 };
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, u1.args[i], want1[i]);
	/* From user mode the frame lies right below kernelsp, with gp at its thread_info. */
	KT_EXPECT_EQ(t, u1.frame, (unsigned long)&ustack + THREAD_SIZE - 32 - PT_SIZE);
	KT_EXPECT_EQ(t, u1.ti, (unsigned long)&ustack);
	KT_EXPECT_EQ(t, u1.regs.regs[29], (u32)(udata_va + 0x800));
	KT_EXPECT_EQ(t, u1.regs.cp0_epc,
		     (u32)(ucode_va + (entry_test_user_syscall1 - entry_test_user_code) + 4));
	KT_EXPECT(t, (u1.regs.cp0_status & 0x10) != 0);
	KT_EXPECT(t, (u1.regs.cp0_status & ST0_CU0) == 0);
	KT_EXPECT_EQ(t, u1.regs.regs[26], 0x33u);
	/* Call 1 came back to user mode with its result and a clear error flag. */
	KT_EXPECT_EQ(t, u2.args[1], 0x77u);
	KT_EXPECT_EQ(t, u2.args[2], 0u);
	/* Unreadable argument words are 0 and the call still runs. */
	KT_EXPECT_EQ(t, u2.args[4], 0x65u);
	KT_EXPECT_EQ(t, u2.args[5], 0x66u);
	KT_EXPECT_EQ(t, u2.args[6], 0u);
	KT_EXPECT_EQ(t, u2.args[7], 0u);
	KT_EXPECT_EQ(t, tlbl_fixups, 2);
	KT_EXPECT_EQ(t, tlbl_badvaddr[0], udata_va + 0x1000);
	KT_EXPECT_EQ(t, tlbl_badvaddr[1], udata_va + 0x1004);
	KT_EXPECT_EQ(t, u2.frame, u1.frame);
}

KTEST(entry, wait_block_returns_when_reschedule_pending, KTEST_STAGE_EARLY)
{
	/* One 32-byte block from the flag test to `wait`, for the rollback. */
	KT_EXPECT_EQ(t, (unsigned long)__r4k_wait & 31, 0ul);
	KT_EXPECT_EQ(t, ((u32 *)(unsigned long)__r4k_wait)[7] & 0xfe00003f, 0x42000020u);	/* wait */

	thread_info *ti = current_thread_info();
	unsigned long flags = ti->flags;
	ti->flags = flags | (1ul << TIF_NEED_RESCHED);
	__r4k_wait();	/* would sleep with no interrupt to come */
	ti->flags = flags;
}
