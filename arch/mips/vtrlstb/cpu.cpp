/*
 * The vmips2180 core's own set-up: its start-up settings, whether the CP0
 * counter rate depends on the CPU clock divider, the divider change run on
 * every CPU with the correction of delay values and pending timer events
 * it needs, the tick correction the compare timer applies afterwards, the
 * RDHWR and processor-id fix-ups the reserved-instruction trap tries first,
 * the unaligned FP loads and stores, and the interrupt-descriptor
 * preparation before the controllers' set-up.
 * Relies on the core's CP0 register 22 selects (asm/vmips.h), cpu_data and
 * the measured CPU clock (asm/time.h).
 */
#include <asm/vtrlstb_cpu.h>
#include <asm/vmips.h>
#include <asm/cpu-info.h>
#include <asm/irq.h>
#include <asm/io.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/time.h>
#include <vexor/atomic.h>
#include <vexor/init.h>
#include <vexor/irq.h>
#include <vexor/irqnr.h>
#include <vexor/math64.h>
#include <vexor/printk.h>
#include <vexor/smp.h>
#include <vexor/sched.h>
#include <vexor/errno.h>
#include <asm/fpu.h>
#include <asm/uaccess.h>

extern "C" {
u32 vtrl_adj_cpu_khz;
int cpu_div = 1;
int fixed_counter_freq;
u32 fixup_ticks_ratio;
atomic_t vtrl_rdhwr_count = ATOMIC_INIT(0);
atomic_t vtrl_unaligned_fp_count = ATOMIC_INIT(0);
}

namespace {

/* Per CPU: the delay value at divider 1, captured on the first change. */
u32 orig_udelay_val[NR_CPUS];

/* CP0 22 selects. */
constexpr unsigned int core_config = 0;
constexpr unsigned int thread_control = 2;
constexpr unsigned int clock_control = 5;
constexpr unsigned int core_block = 6;

constexpr u32 cfg_counter_fixed = 1u << 6;
constexpr u32 cfg_bit21 = 1u << 21;
constexpr u32 cfg_rixi = 1u << 23;
constexpr u32 tc_rixi = 1u << 15;
constexpr u32 clk_change = 1u << 28;
constexpr u32 clk_div_shift = 29;
constexpr u32 clk_bits = 7u << 28;

/* Major opcodes of the FP loads and stores. */
constexpr unsigned int fp_op_lwc1 = 0x31;
constexpr unsigned int fp_op_ldc1 = 0x35;
constexpr unsigned int fp_op_swc1 = 0x39;
constexpr unsigned int fp_op_sdc1 = 0x3d;

unsigned long core_block_cached()
{
	return (read_c0_vmips(core_block) & 0xfffc0000u) | 0x80000000u;
}

unsigned long core_block_uncached()
{
	return (read_c0_vmips(core_block) & 0xfffc0000u) + 0xa0000000u;
}

void sync() { __asm__ __volatile__("sync" ::: "memory"); }

/* Reading and writing back a core-block word lets the clock change take effect. */
void core_block_dummy_rw()
{
	volatile void *p = (volatile void *)(uintptr_t)(core_block_uncached() + 4);
	iowrite32(ioread32(p), p);
}

cpuinfo_mips &own_cpu_data()
{
	unsigned int cpu = smp_processor_id();
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

u32 muldiv(u64 a, u64 b, u64 c)
{
	return c ? (u32)div64_u64(a * b, c) : 0;
}

} // namespace

extern "C" void vtrlstb_cpu_setup(void)
{
	u32 prid = read_c0_prid();
	if (prid == 0x2a040 || prid == 0x2a042 || prid == 0x2a044 || prid == 0x2a060) {
		volatile void *p = (volatile void *)(uintptr_t)(core_block_cached() + 0xc);
		iowrite32(ioread32(p) & 0xf8ffffffu, p);
	}

	write_c0_vmips(core_config, read_c0_vmips(core_config) & ~cfg_bit21);

	const cpuinfo_mips &c = own_cpu_data();
	if ((c.options & MIPS_CPU_RIXI) && !(c.isa_level & MIPS_CPU_ISA_64BIT)) {
		write_c0_vmips(core_config, read_c0_vmips(core_config) | cfg_rixi);
		write_c0_vmips(thread_control, read_c0_vmips(thread_control) | tc_rixi);
	}
}

extern "C" int __init vmips_check_caps(void)
{
	fixed_counter_freq = (read_c0_vmips(core_config) & cfg_counter_fixed) ? 1 : 0;
	pr_info("PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
		fixed_counter_freq ? "does not depend" : "depends");
	return 0;
}
late_initcall(vmips_check_caps);

extern "C" void vtrl_set_cpu_speed(void *arg)
{
	const u32 *info = static_cast<const u32 *>(arg);
	u32 old_div = info[0], new_div = info[1], ref_khz = info[2], target_khz = info[3];
	unsigned int cpu = smp_processor_id();
	cpuinfo_mips &c = own_cpu_data();

	if (!orig_udelay_val[cpu])
		orig_udelay_val[cpu] = c.udelay_val;
	if (target_khz == vtrl_cpu_khz)
		c.udelay_val = orig_udelay_val[cpu] / new_div;
	else
		c.udelay_val = muldiv(orig_udelay_val[cpu], target_khz, (u64)new_div * ref_khz);

	u32 count = read_c0_count();
	s32 d = (s32)(read_c0_compare() - count);
	if (d > 0) {
		u32 nd;
		if (fixed_counter_freq)
			nd = muldiv((u32)d, target_khz, ref_khz);
		else
			nd = muldiv((u64)(u32)d * old_div, target_khz, (u64)new_div * ref_khz);
		write_c0_compare(count + nd);
	}

	if (cpu != 0)
		return;

	if (vtrl_adj_cpu_khz == vtrl_cpu_khz && (fixed_counter_freq || new_div == 1)) {
		fixup_ticks_ratio = 0;
	} else {
		u64 ratio = vtrl_cpu_khz ? div64_u64((u64)vtrl_adj_cpu_khz << 16, vtrl_cpu_khz) : 0;
		if (!fixed_counter_freq)
			ratio = div_u64(ratio, new_div);
		fixup_ticks_ratio = (u32)ratio;
	}
	pr_debug("ratio=%lu adj=%lu freq=%lu new_div=%d\n", (unsigned long)fixup_ticks_ratio,
		 (unsigned long)vtrl_adj_cpu_khz, (unsigned long)vtrl_cpu_khz, (int)new_div);

	unsigned int k = __builtin_ctz(new_div);
	u32 clk = read_c0_vmips(clock_control) & ~clk_bits;
	if (k == 0) {
		write_c0_vmips(clock_control, clk | clk_change);
		ehb();
		sync();
		write_c0_vmips(clock_control, clk);
		ehb();
		core_block_dummy_rw();
		sync();
	} else {
		sync();
		write_c0_vmips(clock_control, clk | clk_change);
		ehb();
		core_block_dummy_rw();
		sync();
		write_c0_vmips(clock_control, clk | clk_change | (k << clk_div_shift));
		__asm__ __volatile__(".rept 16\n\tssnop\n\t.endr" ::: "memory");
	}
}

extern "C" u32 vtrl_fixup_ticks(u32 ticks)
{
	if (!vtrl_adj_cpu_khz)
		vtrl_adj_cpu_khz = vtrl_cpu_khz;
	if (!fixup_ticks_ratio)
		return ticks;
	return (u32)(((u64)ticks * fixup_ticks_ratio) >> 16);
}

extern "C" int vtrl_simulate_opcode(struct pt_regs *regs, unsigned int opcode)
{
	unsigned int rt = (opcode >> 16) & 31;
	unsigned int rd = (opcode >> 11) & 31;
	u32 op = opcode & 0xfc00003f;

	if ((op == 0x7c00003b || op == 0xec00003b) && rd == 29) {
		if (rt)
			regs->regs[rt] = current_thread_info()->tp_value;
		atomic_inc(&vtrl_rdhwr_count);
		return 0;
	}
	if ((opcode & 0xfc00ffff) == 0x40007800) {
		if (rt)
			regs->regs[rt] = read_c0_prid();
		return 0;
	}
	return -1;
}

/*
 * Misaligned LWC1/LDC1/SWC1/SDC1: the value moves byte by byte between the
 * user address and the task's saved FP registers, which are first made to
 * agree with the FPU (and loaded back into it after a load).
 */
extern "C" int vtrl_unaligned_fp(unsigned long addr, unsigned long pc, struct pt_regs *)
{
	u32 insn;
	if (copy_from_user(&insn, user_ptr<u32>(pc), sizeof(insn)))
		return -EFAULT;
	unsigned int op = insn >> 26;
	unsigned int ft = (insn >> 16) & 31;
	bool load = op == fp_op_lwc1 || op == fp_op_ldc1;
	unsigned long size = (op == fp_op_lwc1 || op == fp_op_swc1) ? 4 : 8;
	if (!load && op != fp_op_swc1 && op != fp_op_sdc1)
		return -EINVAL;

	task_struct *tsk = current;
	/* Little-endian: an odd register of a 4-byte access is the upper word of the even slot. */
	u8 *slot = reinterpret_cast<u8 *>(&tsk->thread.fpu.fpr[ft & ~1u]);
	if (size == 4 && (ft & 1))
		slot += 4;

	if (raw_cpu_has_fpu()) {
		if (is_fpu_owner())
			_save_fp(tsk);
		else if (own_fpu(1))
			return -EINVAL;
	}

	if (!__access_ok(addr, size))
		return -EINVAL;

	for (unsigned long i = 0; i < size; i++) {
		if (load) {
			if (__copy_from_user_inatomic(slot + i, user_ptr<u8>(addr + i), 1))
				return -EFAULT;
		} else if (copy_to_user(user_ptr<u8>(addr + i), slot + i, 1)) {
			return -EFAULT;
		}
	}
	if (load && raw_cpu_has_fpu())
		_restore_fp(tsk);

	atomic_inc(&vtrl_unaligned_fp_count);
	return 0;
}

extern "C" void init_IRQ(void)
{
	for (unsigned int irq = 0; irq < NR_IRQS; irq++)
		irq_set_noprobe(irq);
	arch_init_irq();
}
