/*
 * Tests of the core set-up: the start-up settings, the clock divider change
 * (delay value, pending timer event, tick ratio and clock register) and the
 * RDHWR / processor-id fix-ups.  The divider tests run the change on this
 * CPU only, as the cross-CPU call would run it on each, and end at divider 1.
 */
#include <asm/vtrlstb_cpu.h>
#include <asm/vmips.h>
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/ptrace.h>
#include <asm/ktest_user_window.h>
#include <asm/thread_info.h>
#include <asm/time.h>
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/string.h>
#include <vexor/sched.h>
#include <vexor/errno.h>

namespace {

volatile u32 *core_word(unsigned int off)
{
	return (volatile u32 *)(uintptr_t)(((read_c0_vmips(6) & 0xfffc0000u) | 0x80000000u) + off);
}

/* Saves what a divider change touches and puts it back. */
struct saved_clock {
	u32 udelay, adj, ratio, clk, compare;
	int fixed;
	unsigned long flags;

	saved_clock()
	{
		local_irq_save(flags);
		udelay = cpu_data[0].udelay_val;
		adj = vtrl_adj_cpu_khz;
		ratio = fixup_ticks_ratio;
		fixed = fixed_counter_freq;
		clk = read_c0_vmips(5);
		compare = read_c0_compare();
	}

	~saved_clock()
	{
		cpu_data[0].udelay_val = udelay;
		vtrl_adj_cpu_khz = adj;
		fixup_ticks_ratio = ratio;
		fixed_counter_freq = fixed;
		write_c0_vmips(5, clk);
		write_c0_compare(compare);
		local_irq_restore(flags);
	}
};

void change(u32 old_div, u32 new_div)
{
	u32 info[4] = { old_div, new_div, vtrl_adj_cpu_khz, vtrl_adj_cpu_khz };
	vtrl_set_cpu_speed(info);
}

s32 remaining()
{
	return (s32)(read_c0_compare() - read_c0_count());
}

} // namespace

KTEST(vcore, start_up_settings, KTEST_STAGE_EARLY)
{
	u32 saved = ioread32(core_word(0xc));
	u32 cfg = read_c0_vmips(0);
	iowrite32(0x07000000u | 0x5a, core_word(0xc));
	write_c0_vmips(0, cfg | (1u << 21));
	vtrlstb_cpu_setup();
	/* The emulator board presents a 0x2a044 core. */
	if (read_c0_prid() == 0x2a044)
		KT_EXPECT_EQ(t, ioread32(core_word(0xc)), 0x5au);
	KT_EXPECT(t, !(read_c0_vmips(0) & (1u << 21)));
	iowrite32(saved, core_word(0xc));
	write_c0_vmips(0, cfg);
}

KTEST(vcore, divider_change_scales_delay_timer_and_ticks, KTEST_STAGE_EARLY)
{
	saved_clock saved;
	KT_ASSERT(t, vtrl_cpu_khz != 0);
	vtrl_adj_cpu_khz = vtrl_cpu_khz;
	fixed_counter_freq = 0;
	cpu_data[0].udelay_val = 400000;
	write_c0_vmips(5, 0x0000abcd);

	/* The emulator's counter runs on while its host deschedules it: room for that. */
	const s32 slack = 0x800000;

	/* 1 -> 2 with a counter that follows the divider: everything halves. */
	write_c0_compare(read_c0_count() + 0x4000000);
	s32 before = remaining();
	change(1, 2);
	s32 after = remaining();
	KT_EXPECT_EQ(t, cpu_data[0].udelay_val, 200000u);
	KT_EXPECT(t, after <= before / 2 && after > before / 2 - slack);
	KT_EXPECT_EQ(t, fixup_ticks_ratio, 0x8000u);
	KT_EXPECT_EQ(t, vtrl_fixup_ticks(1000), 500u);
	KT_EXPECT_EQ(t, read_c0_vmips(5), 0x0000abcdu | (1u << 28) | (1u << 29));

	/* 2 -> 4: the delay value from the divider-1 value, clock bits 29-30 = 2. */
	change(2, 4);
	KT_EXPECT_EQ(t, cpu_data[0].udelay_val, 100000u);
	KT_EXPECT_EQ(t, (read_c0_vmips(5) >> 29) & 3, 2u);
	KT_EXPECT_EQ(t, fixup_ticks_ratio, 0x4000u);

	/* Back to 1 with a fixed-rate counter: no ratio, the pending event keeps its distance. */
	fixed_counter_freq = 1;
	write_c0_compare(read_c0_count() + 0x4000000);
	before = remaining();
	change(4, 1);
	after = remaining();
	KT_EXPECT_EQ(t, cpu_data[0].udelay_val, 400000u);
	KT_EXPECT_EQ(t, fixup_ticks_ratio, 0u);
	KT_EXPECT_EQ(t, vtrl_fixup_ticks(1000), 1000u);
	KT_EXPECT(t, after <= before && after > before - slack);
	KT_EXPECT_EQ(t, read_c0_vmips(5), 0x0000abcdu);

	/* A fixed-rate counter at divider 2: ticks need no correction either. */
	change(1, 2);
	KT_EXPECT_EQ(t, fixup_ticks_ratio, 0u);
	change(2, 1);
}

KTEST(vcore, rdhwr_and_prid_fixups, KTEST_STAGE_EARLY)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.regs[0] = 0x77;
	unsigned long saved_tp = current_thread_info()->tp_value;
	current_thread_info()->tp_value = 0x2b00c0de;
	int count = atomic_read(&vtrl_rdhwr_count);

	static const struct {
		u32 opcode;
		int result;
		unsigned int reg;
		u32 value;
	} cases[] = {
		{ 0x7c03e83b, 0, 3, 0x2b00c0de },    /* rdhwr $3, $29 */
		{ 0xec04e83b, 0, 4, 0x2b00c0de },    /* the alternative encoding */
		{ 0x7c00e83b, 0, 0, 0x77 },          /* into $0: nothing written */
		{ 0x40057800, 0, 5, 0 },             /* mfc0 $5, $15: PRId */
		{ 0x7c06e03b, -1, 6, 0 },            /* rdhwr $6, $28: not ours */
		{ 0x40067801, -1, 6, 0 },            /* mfc0 $6, $15, 1: not PRId */
	};
	int handled = 0;
	for (const auto &c : cases) {
		KT_EXPECT_EQ(t, vtrl_simulate_opcode(&regs, c.opcode), c.result);
		u32 want = c.opcode == 0x40057800 ? read_c0_prid() : c.value;
		if (c.result == 0) {
			KT_EXPECT_EQ(t, regs.regs[c.reg], want);
			if ((c.opcode & 0x3f) == 0x3b)
				handled++;
		} else {
			KT_EXPECT_EQ(t, regs.regs[c.reg], 0u);
		}
	}
	KT_EXPECT_EQ(t, atomic_read(&vtrl_rdhwr_count), count + handled);
	current_thread_info()->tp_value = saved_tp;
}

KTEST(vcore, unaligned_fp_moves_bytes_through_the_saved_registers, KTEST_STAGE_EARLY)
{
	/* Kernel buffers stand in for user memory, shown at a user address. */
	alignas(64) static struct {
		u32 insn;
		u8 buf[16];
	} mem;
	u32 &insn = mem.insn;
	u8 *const buf = mem.buf;
	ktest_user_window window(&mem, sizeof(mem));
	u64 *fpr = current->thread.fpu.fpr;
	u64 saved[4] = { fpr[2], fpr[3], fpr[4], fpr[5] };
	int count = atomic_read(&vtrl_unaligned_fp_count);
	for (unsigned int i = 0; i < sizeof(mem.buf); i++)
		buf[i] = (u8)(0x11 * (i + 1));
	unsigned long a = ktest_user_window::user_addr(&insn);

	/* lwc1 $f3, 0($4): only the upper word of the even slot changes. */
	fpr[2] = 0xaaaaaaaabbbbbbbbull;
	insn = 0xc4830000;
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(ktest_user_window::user_addr(buf + 1), a, nullptr), 0);
	KT_EXPECT_EQ(t, fpr[2], 0x55443322bbbbbbbbull);
	/* lwc1 $f2: the lower word. */
	insn = 0xc4820000;
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(ktest_user_window::user_addr(buf + 5), a, nullptr), 0);
	KT_EXPECT_EQ(t, fpr[2], 0x5544332299887766ull);
	/* ldc1 $f5 uses slot 4, all eight bytes. */
	insn = 0xd4850000;
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(ktest_user_window::user_addr(buf + 3), a, nullptr), 0);
	KT_EXPECT_EQ(t, fpr[4], 0xbbaa998877665544ull);
	/* sdc1 $f2 to an odd address, then swc1 $f3 (the upper word). */
	insn = 0xf4820000;
	memset(buf, 0, sizeof(mem.buf));
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(ktest_user_window::user_addr(buf + 7), a, nullptr), 0);
	static const u8 want8[] = { 0x66, 0x77, 0x88, 0x99, 0x22, 0x33, 0x44, 0x55 };
	KT_EXPECT(t, memcmp(buf + 7, want8, 8) == 0 && buf[6] == 0 && buf[15] == 0);
	insn = 0xe4830000;
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(ktest_user_window::user_addr(buf + 1), a, nullptr), 0);
	KT_EXPECT(t, memcmp(buf + 1, want8 + 4, 4) == 0 && buf[0] == 0 && buf[5] == 0);
	KT_EXPECT_EQ(t, atomic_read(&vtrl_unaligned_fp_count), count + 5);

	/* A range that wraps around is refused and not counted. */
	insn = 0xc4830000;
	KT_EXPECT_EQ(t, vtrl_unaligned_fp(0xfffffffeul, a, nullptr), -EINVAL);
	KT_EXPECT_EQ(t, atomic_read(&vtrl_unaligned_fp_count), count + 5);

	for (unsigned int i = 0; i < 4; i++)
		fpr[2 + i] = saved[i];
}
