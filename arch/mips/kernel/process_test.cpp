/*
 * Tests of the processor state of new tasks (copy_thread, start_thread)
 * and of the prologue analysis and unwinder behind get_wchan, and the
 * random stack offset of a new program.
 */
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/mman.h>
#include <asm/processor.h>
#include <asm/unwind.h>
#include <asm/fpu.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>

namespace {

/* Task records without construction: the tests fill them in. */
alignas(task_struct) unsigned char task_recs[2][sizeof(task_struct)];
task_struct &rec(int i) { return *reinterpret_cast<task_struct *>(task_recs[i]); }
#define child rec(0)
#define self rec(1)
alignas(THREAD_SIZE) unsigned long child_stack[THREAD_SIZE / sizeof(unsigned long)];

thread_info *child_ti() { return reinterpret_cast<thread_info *>(child_stack); }
pt_regs *frame_of(const void *stack) { return __stack_pt_regs(stack); }

void reset_child(unsigned int pf)
{
	memset(&child, 0, sizeof(child));
	memset(child_stack, 0xa5, sizeof(child_stack));
	child.stack = child_stack;
	child.flags = pf;
	child.set_child_tid = child.clear_child_tid = user_ptr<int>(0x1000);
	*child_ti() = *current_thread_info();
	child_ti()->task = &child;
}

/* The test's own user frame, with recognisable registers. */
pt_regs *fill_parent_frame(pt_regs *saved)
{
	pt_regs *p = frame_of(current_thread_info());
	*saved = *p;
	for (int i = 0; i < 32; i++)
		p->regs[i] = 0x100 + (u32)i;
	p->cp0_status = ST0_CU1 | 0x40000000u | 0xff00 | ST0_KSU | ST0_EXL | ST0_IE;
	p->cp0_epc = 0x00400120;
	return p;
}

/* Runs fn with `current` naming a record of the test's own stack. */
template <typename F> void as_self(F fn)
{
	thread_info *ti = current_thread_info();
	task_struct *saved = ti->task;
	memset(&self, 0, sizeof(self));
	self.stack = ti;
	ti->task = &self;
	fn();
	ti->task = saved;
}

} // namespace

KTEST(process, kernel_thread_starts_in_ret_from_kernel_thread, KTEST_STAGE_EARLY)
{
	reset_child(PF_KTHREAD);
	child_ti()->addr_limit = USER_ADDR_LIMIT;
	unsigned int status = read_c0_status();
	KT_EXPECT_EQ(t, copy_thread(0, 0x80101234, 0x5678, &child), 0);

	pt_regs *f = frame_of(child_stack);
	KT_EXPECT_EQ(t, (unsigned long)f, (unsigned long)child_stack + THREAD_SIZE - 32 - PT_SIZE);
	KT_EXPECT(t, child.set_child_tid.uaddr() == 0 && child.clear_child_tid.uaddr() == 0);
	KT_EXPECT_EQ(t, child.thread.reg16, 0x80101234u);
	KT_EXPECT_EQ(t, child.thread.reg17, 0x5678u);
	KT_EXPECT_EQ(t, child.thread.reg29, (unsigned long)f);
	KT_EXPECT_EQ(t, child.thread.reg31, (unsigned long)ret_from_kernel_thread);
	KT_EXPECT_EQ(t, child.thread.cp0_status, status & ~0x60000000u);
	KT_EXPECT_EQ(t, f->cp0_status, child.thread.cp0_status | ST0_EXL);
	KT_EXPECT_EQ(t, child_ti()->addr_limit, 0ul);
	int nonzero = 0;
	for (u32 r : f->regs)
		nonzero += r != 0;
	KT_EXPECT_EQ(t, nonzero + (f->cp0_epc != 0), 0);
	/* A new task's wait channel is where it will start. */
	KT_EXPECT_EQ(t, thread_saved_pc(&child), 0ul);
}

KTEST(process, forked_child_returns_zero, KTEST_STAGE_EARLY)
{
	static const struct {
		unsigned long clone_flags, usp;
		u32 want_sp;
		unsigned long want_tp;
	} cases[] = {
		{ 0, 0, 0x100 + 29, 0x77 },			/* keeps the parent's stack */
		{ 0, 0x7fff1000, 0x7fff1000, 0x77 },
		{ 0x80000, 0x7fff2000, 0x7fff2000, 0x100 + 7 },	/* TLS from the fourth argument */
	};
	for (const auto &c : cases) {
		pt_regs saved;
		pt_regs *parent = fill_parent_frame(&saved);
		reset_child(0);
		child_ti()->addr_limit = 0;
		child_ti()->tp_value = 0x77;
		child_ti()->flags = (1ul << TIF_USEDFPU) | (1ul << TIF_USEDMSA) |
				    (1ul << TIF_MSA_CTX_LIVE) | (1ul << TIF_FIXADE);
		int ret = copy_thread(c.clone_flags, c.usp, 0, &child);
		pt_regs p = *parent;
		*parent = saved;

		pt_regs *f = frame_of(child_stack);
		KT_EXPECT_EQ(t, ret, 0);
		KT_EXPECT_EQ(t, f->regs[2], 0u);
		KT_EXPECT_EQ(t, f->regs[7], 0u);
		KT_EXPECT_EQ(t, f->regs[29], c.want_sp);
		KT_EXPECT_EQ(t, f->regs[31], p.regs[31]);
		KT_EXPECT_EQ(t, f->cp0_epc, p.cp0_epc);
		KT_EXPECT_EQ(t, f->cp0_status, p.cp0_status & ~0x60000000u);
		KT_EXPECT_EQ(t, child_ti()->tp_value, c.want_tp);
		KT_EXPECT_EQ(t, child_ti()->addr_limit, USER_ADDR_LIMIT);
		KT_EXPECT_EQ(t, child_ti()->flags, 1ul << TIF_FIXADE);
		KT_EXPECT_EQ(t, child.thread.reg29, (unsigned long)f);
		KT_EXPECT_EQ(t, child.thread.reg31, (unsigned long)ret_from_fork);
	}
	/* Just created and not running: it waits where it will start. */
	child.state = TASK_INTERRUPTIBLE;
	KT_EXPECT_EQ(t, thread_saved_pc(&child), (unsigned long)ret_from_fork);
	KT_EXPECT_EQ(t, get_wchan(&child), (unsigned long)ret_from_fork);
	child.state = TASK_RUNNING;
	KT_EXPECT_EQ(t, get_wchan(&child), 0ul);
	KT_EXPECT_EQ(t, get_wchan(nullptr), 0ul);
}

KTEST(process, start_thread_enters_user_mode_without_fpu, KTEST_STAGE_EARLY)
{
	as_self([&] {
		pt_regs regs = {};
		regs.cp0_status = 0xffffffffu;
		self.flags = PF_USED_MATH | PF_KTHREAD;
		thread_info *ti = current_thread_info();
		unsigned long flags = ti->flags;
		ti->flags |= (1ul << TIF_USEDFPU) | (1ul << TIF_USEDMSA) | (1ul << TIF_MSA_CTX_LIVE);
		start_thread(&regs, 0x00400100, 0x7fff8000);
		unsigned long after = ti->flags;
		ti->flags = flags;

		KT_EXPECT_EQ(t, regs.cp0_status, 0xcbffffe7u | 0x10u);
		KT_EXPECT_EQ(t, regs.cp0_epc, 0x00400100u);
		KT_EXPECT_EQ(t, regs.regs[29], 0x7fff8000u);
		KT_EXPECT_EQ(t, self.flags, PF_KTHREAD);
		KT_EXPECT_EQ(t, after & 0x70010000ul, 0ul);
		KT_EXPECT_EQ(t, after & ~0x70010000ul, flags & ~0x70010000ul);
	});
}

namespace {

/* Instruction words for the prologue analysis. */
constexpr u32 addiu_sp(int n) { return 0x27bd0000u | (u16)n; }
constexpr u32 sw_ra(int off) { return 0xafbf0000u | (u16)off; }
constexpr u32 sw_s0(int off) { return 0xafb00000u | (u16)off; }
constexpr u32 jr_ra = 0x03e00008u, nop = 0, jal_x = 0x0c000010u, move_a0 = 0x00802021u;

} // namespace

KTEST(process, frame_info_from_prologue, KTEST_STAGE_EARLY)
{
	static const u32 framed[] = { addiu_sp(-32), sw_s0(24), sw_ra(28), jal_x, nop };
	static const u32 leaf_jump[] = { jr_ra, addiu_sp(-32), sw_ra(28) };
	static const u32 leaf_frame[] = { addiu_sp(-16), move_a0, jr_ra, sw_ra(12) };
	static const u32 ra_before_frame[] = { sw_ra(4), addiu_sp(-8), jr_ra };
	static const struct {
		const u32 *code;
		unsigned long size;
		int result, frame_size, pc_offset;
	} cases[] = {
		{ framed, sizeof(framed), 0, 32, 7 },
		{ framed, 0, 0, 32, 7 },		/* size unknown: analyse up to 128 */
		{ framed, 8, 1, 32, -1 },		/* ra is saved past the size given */
		{ leaf_jump, sizeof(leaf_jump), 1, 0, -1 },
		{ leaf_frame, sizeof(leaf_frame), 1, 16, -1 },
		{ ra_before_frame, sizeof(ra_before_frame), 1, 8, -1 },
		{ nullptr, 16, -1, 0, -1 },
	};
	for (const auto &c : cases) {
		frame_info fi = { const_cast<u32 *>(c.code), c.size, 99, 99 };
		int r = get_frame_info(&fi);
		KT_EXPECT_EQ(t, r, c.result);
		if (c.code) {
			KT_EXPECT_EQ(t, fi.frame_size, c.frame_size);
			KT_EXPECT_EQ(t, fi.pc_offset, c.pc_offset);
		}
	}
}

KTEST(process, unwind_stays_inside_stack, KTEST_STAGE_EARLY)
{
	unsigned long page = (unsigned long)child_stack, top = page + THREAD_SIZE - 32;
	unsigned long ra = 0;
	/* An exception frame that does not fit below the top is not read. */
	unsigned long sp = top - PT_SIZE + 4;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, (unsigned long)ret_from_irq, &ra), 0ul);
	/* One that fits leads to the interrupted kernel code. */
	pt_regs *f = frame_of(child_stack);
	memset(f, 0, sizeof(*f));
	f->cp0_epc = (unsigned long)&get_wchan + 8;
	f->regs[29] = top - 512;
	f->regs[31] = 0x80001234;
	sp = (unsigned long)f;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, (unsigned long)ret_from_exception, &ra),
		     (unsigned long)&get_wchan + 8);
	KT_EXPECT_EQ(t, sp, top - 512);
	KT_EXPECT_EQ(t, ra, 0x80001234ul);
	/* A user EPC ends the walk. */
	f->cp0_epc = 0x00400000;
	sp = (unsigned long)f;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, (unsigned long)ret_from_irq, &ra), 0ul);
	/* No stack, or sp below it. */
	sp = top - 64;
	KT_EXPECT_EQ(t, unwind_stack_by_address(0, &sp, (unsigned long)&get_wchan + 8, &ra), 0ul);
	sp = page - 64;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, (unsigned long)&get_wchan + 8, &ra), 0ul);
	/* At a function's first instruction the caller is still in ra. */
	sp = top - 64;
	ra = 0x80005678;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, (unsigned long)&get_wchan, &ra), 0x80005678ul);
	KT_EXPECT_EQ(t, ra, 0ul);
}

KTEST(process, unwind_through_real_frame, KTEST_STAGE_EARLY)
{
	/* get_wchan's own prologue saves ra; place its frame on the child stack. */
	frame_info fi = { reinterpret_cast<void *>(&get_wchan), 0, 0, 0 };
	int r = get_frame_info(&fi);
	KT_ASSERT(t, r == 0 || r == 1);
	if (r != 0 || fi.frame_size <= 0) {
		ktest_printf("process: get_wchan analysed as a leaf, skipped\n");
		return;
	}
	unsigned long page = (unsigned long)child_stack, top = page + THREAD_SIZE - 32;
	unsigned long sp = top - 256, ra = 0;
	unsigned long caller = (unsigned long)&thread_saved_pc + 4;
	reinterpret_cast<unsigned long *>(sp)[fi.pc_offset] = caller;
	/* A pc just past the ra save, so the analysis up to pc finds it. */
	const u32 *code = reinterpret_cast<const u32 *>(&get_wchan);
	int idx = 0;
	while (idx < 128 && (code[idx] & 0xffff0000u) != sw_ra(0))
		idx++;
	unsigned long pc = (unsigned long)&code[idx + 1];
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, pc, &ra), caller);
	KT_EXPECT_EQ(t, sp, top - 256 + (unsigned long)fi.frame_size);
	/* The same frame past the stack's top is refused. */
	sp = top - (unsigned long)fi.frame_size + 4;
	KT_EXPECT_EQ(t, unwind_stack_by_address(page, &sp, pc, &ra), 0ul);
}

KTEST(process, align_stack_randomises_within_a_page_unless_told_not_to, KTEST_STAGE_LATE)
{
	unsigned int saved_pers = current->personality;
	int saved_rand = randomize_va_space;
	const unsigned long sp = 0x7fff7ffd;
	bool moved = false;

	current->personality = 0;
	randomize_va_space = 1;
	for (int i = 0; i < 32; i++) {
		unsigned long r = arch_align_stack(sp);
		KT_EXPECT_EQ(t, r & 7, 0ul);
		KT_EXPECT(t, r <= sp && r >= sp - 4095 - 7);
		moved |= r != (sp & ~7ul);
	}
	KT_EXPECT(t, moved);	/* 32 draws of 0 from 4096 values: a broken source */

	static const struct {
		unsigned int personality;
		int randomize;
	} fixed[] = { { ADDR_NO_RANDOMIZE, 1 }, { 0, 0 }, { ADDR_NO_RANDOMIZE, 2 } };
	for (const auto &f : fixed) {
		current->personality = f.personality;
		randomize_va_space = f.randomize;
		KT_EXPECT_EQ(t, arch_align_stack(sp), 0x7fff7ff8ul);
	}
	current->personality = saved_pers;
	randomize_va_space = saved_rand;
}
