/*
 * Tests of the CPU probe and the watch-register probe: the decode steps
 * over faked coprocessor-0 register sets (the accepted core, its refused
 * revisions and relatives, release-1 and release-6 encodings, a fixed TLB,
 * watch-register chains), and the real probe on the running CPU.
 */
#include "cpu-probe.h"
#include <vexor/ktest.h>
#include <vexor/init.h>

namespace {

/*
 * A faked coprocessor 0: a register file in which each register keeps only
 * the bits of its writable mask on a write, and the FPU's FIR and FCSR.
 */
struct fake_cp0 {
	u32 regs[32][8];
	u32 wmask[32][8];
	u32 fir, fcsr, fcsr_wmask;
	unsigned int writes[32][8];
};

fake_cp0 fk;

u32 fk_read(unsigned int reg, unsigned int sel) { return fk.regs[reg & 31][sel & 7]; }
void fk_write(unsigned int reg, unsigned int sel, u32 v)
{
	u32 &r = fk.regs[reg & 31][sel & 7];
	u32 m = fk.wmask[reg & 31][sel & 7];
	r = (r & ~m) | (v & m);
	fk.writes[reg & 31][sel & 7]++;
}
u32 fk_read_fcr(unsigned int reg) { return reg == 0 ? fk.fir : fk.fcsr; }
void fk_write_fcr(unsigned int reg, u32 v)
{
	if (reg == 31)
		fk.fcsr = v & fk.fcsr_wmask;
}

constexpr cp0_access fake_access = {
	.read = fk_read,
	.write = fk_write,
	.read_fcr = fk_read_fcr,
	.write_fcr = fk_write_fcr,
};

constexpr u32 M = 1u << 31;
/* Config0: M, MIPS32 (AT 0) release 2 (AR 1), standard TLB (MT 1), cacheable kseg0. */
constexpr u32 CONFIG0_R2 = M | (1u << 10) | (1u << 7) | 3;
constexpr u32 CONFIG0_R1 = M | (1u << 7) | 3;
/* Config1: M, 32 TLB entries, watch registers, EJTAG. */
constexpr u32 CONFIG1 = M | (31u << 25) | (1u << 3) | (1u << 1);

void fake_reset(u32 prid, u32 c0, u32 c1, u32 c2, u32 c3)
{
	__builtin_memset(&fk, 0, sizeof(fk));
	fk.regs[15][0] = prid;
	fk.regs[16][0] = c0;
	fk.regs[16][1] = c1;
	fk.regs[16][2] = c2;
	fk.regs[16][3] = c3;
	/* One watch pair that implements R and W and mask bits 3..8. */
	fk.wmask[18][0] = 0xfffffff8 | 0x3;
	fk.wmask[19][0] = 0x1f8;
}

struct probe_case {
	const char *what;
	u32 prid;
	u32 config0;
	int result;
	u32 type;
	const char *name;
};

constexpr probe_case probe_cases[] = {
	{ "vmips2180 rev 0x44", 0x0002a044, CONFIG0_R2, CPU_PROBE_OK, CPU_VMIPS2180, "Vantrell VMIPS2180" },
	{ "vmips2180 rev 0x40", 0x0002a040, CONFIG0_R2, CPU_PROBE_OK, CPU_VMIPS2180, "Vantrell VMIPS2180" },
	{ "vmips2180 rev 0x6f", 0x0002a06f, CONFIG0_R2, CPU_PROBE_OK, CPU_VMIPS2180, "Vantrell VMIPS2180" },
	{ "vmips2150 rev 0x70", 0x0002a070, CONFIG0_R2, CPU_PROBE_FOREIGN, CPU_VMIPS2150, "Vantrell VMIPS2150" },
	{ "vmips2150 rev 0x3f", 0x0002a03f, CONFIG0_R2, CPU_PROBE_FOREIGN, CPU_VMIPS2150, "Vantrell VMIPS2150" },
	{ "vmips10", 0x00024001, CONFIG0_R1, CPU_PROBE_FOREIGN, CPU_VMIPS10, "Vantrell VMIPS10" },
	{ "vmips1100 imp 0", 0x00020011, CONFIG0_R1, CPU_PROBE_FOREIGN, CPU_VMIPS1100, "Vantrell VMIPS1100" },
	{ "vmips1100 imp 0x91", 0x00029100, CONFIG0_R1, CPU_PROBE_FOREIGN, CPU_VMIPS1100, "Vantrell VMIPS1100" },
	{ "vmips3000", 0x00025b00, CONFIG0_R2, CPU_PROBE_FOREIGN, CPU_VMIPS3000, "Vantrell VMIPS3000" },
	{ "unknown vantrell imp", 0x00021200, CONFIG0_R2, CPU_PROBE_FOREIGN, CPU_UNKNOWN, nullptr },
	{ "other company", 0x00019300, CONFIG0_R2, CPU_PROBE_FOREIGN, CPU_UNKNOWN, nullptr },
	{ "no Config1", 0x0002a044, CONFIG0_R2 & ~M, CPU_PROBE_NO_CONFIG1, CPU_UNKNOWN, nullptr },
	{ "AT 1 unsupported", 0x0002a044, CONFIG0_R2 | (1u << 13), CPU_PROBE_BAD_ISA, CPU_UNKNOWN, nullptr },
	{ "AR 3 unsupported", 0x0002a044, M | (3u << 10) | (1u << 7), CPU_PROBE_BAD_ISA, CPU_UNKNOWN, nullptr },
};

bool same_name(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	return ktest_streq(a, b);
}

} // namespace

KTEST(cpu_probe, accepts_only_vmips2180, KTEST_STAGE_EARLY)
{
	for (const probe_case &pc : probe_cases) {
		fake_reset(pc.prid, pc.config0, CONFIG1 & ~M, 0, 0);
		cpuinfo_mips c = {};
		cpu_probe_ctx ctx = { .boot_cpu = true };
		int r = __cpu_probe(&c, &ctx, &fake_access);
		if (r != pc.result || c.cputype != pc.type || !same_name(ctx.name, pc.name))
			ktest_fail(t, __FILE__, __LINE__, "%s: result %d type %x name %s", pc.what, r,
				   c.cputype, ctx.name ? ctx.name : "(none)");
	}
	fake_reset(0x0002a044, CONFIG0_R2 | (1u << 13), CONFIG1, 0, 0);
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = {};
	KT_EXPECT_EQ(t, __cpu_probe(&c, &ctx, &fake_access), (int)CPU_PROBE_BAD_ISA);
	KT_EXPECT_EQ(t, ctx.bad_config0, CONFIG0_R2 | (1u << 13));
}

KTEST(cpu_probe, vmips2180_record, KTEST_STAGE_EARLY)
{
	/* Config3: DSP, DSP rev 2, UserLocal. */
	fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, (1u << 10) | (1u << 11) | (1u << 13));
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = { .boot_cpu = true, .nofpu_msk31 = 0x1234 };
	KT_ASSERT(t, __cpu_probe(&c, &ctx, &fake_access) == CPU_PROBE_OK);
	KT_EXPECT_STREQ(t, ctx.platform, "vmips2180");
	KT_EXPECT_EQ(t, c.processor_id, 0x0002a044u);
	KT_EXPECT_EQ(t, c.isa_level, (u32)(MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2));
	u64 want = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_WATCH |
		   MIPS_CPU_DIVEC | MIPS_CPU_MCHECK | MIPS_CPU_EJTAG | MIPS_CPU_LLSC | MIPS_CPU_ULRI;
	KT_EXPECT_EQ(t, c.options, want);
	KT_EXPECT_EQ(t, c.ases, (u32)(MIPS_ASE_DSP | MIPS_ASE_DSP2P));
	KT_EXPECT_EQ(t, c.tlbsize, 32u);
	KT_EXPECT_EQ(t, c.tlbsizevtlb, 32u);
	KT_EXPECT_EQ(t, c.srsets, 1u);
	KT_EXPECT_EQ(t, c.writecombine, 0x200u);
	KT_EXPECT_EQ(t, (u32)c.scache.flags, (u32)MIPS_CACHE_NOT_PRESENT);
	/* No FPU on a release-2 core: single, double, paired formats and 64-bit registers. */
	KT_EXPECT_EQ(t, c.fpu_id, 0x730000u);
	KT_EXPECT_EQ(t, c.fpu_msk31, 0x1234u);
	KT_EXPECT_EQ(t, c.watch_reg_count, 1u);
	KT_EXPECT_EQ(t, c.watch_reg_use_cnt, 1u);
	KT_EXPECT_EQ(t, (u32)c.watch_reg_masks[0], 0x1fbu);
	/* The probe leaves the watch address cleared. */
	KT_EXPECT_EQ(t, fk.regs[18][0], 0u);

	/* Boot options of an earlier probe: no DSP; the second CPU sets no platform. */
	fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, (1u << 10) | (1u << 11));
	cpuinfo_mips c1 = {};
	cpu_probe_ctx ctx1 = { .nodsp = true };
	KT_ASSERT(t, __cpu_probe(&c1, &ctx1, &fake_access) == CPU_PROBE_OK);
	KT_EXPECT_EQ(t, c1.ases, 0u);
	KT_EXPECT(t, ctx1.platform == nullptr);
}

KTEST(cpu_probe, release1_core_with_fpu, KTEST_STAGE_EARLY)
{
	/* A release-1 vmips2180 with an FPU: FIR read, fixed FCSR bits found by writing. */
	fake_reset(0x0002a050, CONFIG0_R1, (CONFIG1 & ~M) | 1, 0, 0);
	fk.fir = 0x00739300 | (1u << 19) | (1u << 29);
	fk.fcsr_wmask = 0x0183ffff;
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = {};
	KT_ASSERT(t, __cpu_probe(&c, &ctx, &fake_access) == CPU_PROBE_OK);
	KT_EXPECT_EQ(t, c.isa_level, (u32)(MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1));
	KT_EXPECT(t, c.options & MIPS_CPU_FPU);
	KT_EXPECT(t, c.options & MIPS_CPU_32FPR);
	KT_EXPECT(t, c.options & MIPS_CPU_FRE);
	KT_EXPECT_EQ(t, c.fpu_id, fk.fir);
	KT_EXPECT(t, c.ases & MIPS_ASE_MIPS3D);
	KT_EXPECT_EQ(t, c.fpu_msk31, 0xfe7c0000u);
	KT_EXPECT_EQ(t, ctx.nofpu_msk31, 0x7c0000u);
	KT_EXPECT_EQ(t, fk.fcsr, 0u);   /* the default is restored */

	/* "nofpu" before this probe: no FPU, and the no-FPU id of a release-1 core. */
	fake_reset(0x0002a050, CONFIG0_R1, (CONFIG1 & ~M) | 1, 0, 0);
	cpuinfo_mips c2 = {};
	cpu_probe_ctx ctx2 = { .nofpu = true, .nofpu_msk31 = 0x7c0000 };
	KT_ASSERT(t, __cpu_probe(&c2, &ctx2, &fake_access) == CPU_PROBE_OK);
	KT_EXPECT(t, !(c2.options & MIPS_CPU_FPU));
	KT_EXPECT_EQ(t, c2.fpu_id, 0x30000u);
	KT_EXPECT_EQ(t, c2.fpu_msk31, 0x7c0000u);
}

KTEST(cpu_probe, config3_to_config5, KTEST_STAGE_EARLY)
{
	struct {
		const char *what;
		u32 config4;
		bool page_writable;
		u32 tlbsize, sets, ways;
		bool ftlb;
	} cases[] = {
		/* MMU extension 1: 2 x 64 more entries. */
		{ "vtlb ext", (1u << 14) | 2, true, 32 + 128, 0, 0, false },
		/* Fixed TLB, 128 sets (field 7) of 4 ways (field 2 + 2). */
		{ "ftlb", (2u << 14) | (2u << 4) | 7, true, 32 + 512, 128, 4, true },
		{ "ftlb refuses 4K pages", (2u << 14) | (2u << 4) | 7, false, 32, 0, 0, false },
		/* Both: VTLB extension by bits 24..27 and the fixed TLB. */
		{ "vtlb+ftlb", (3u << 14) | (1u << 24) | (1u << 4) | 6, true, 32 + 192, 64, 3, true },
	};
	for (const auto &k : cases) {
		fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, M);
		fk.regs[16][4] = k.config4 | (0x0cu << 16) | M;
		fk.regs[16][5] = (1u << 2) | (1u << 9) | (1u << 4);
		fk.wmask[16][5] = 0xffffffff;
		fk.wmask[16][4] = k.page_writable ? 0x1f00 : 0;
		cpuinfo_mips c = {};
		cpu_probe_ctx ctx = {};
		int r = __decode_configs(&c, &ctx, &fake_access);
		if (r || c.tlbsize != k.tlbsize || c.tlbsizeftlbsets != k.sets ||
		    c.tlbsizeftlbways != k.ways || ctx.ftlb_configured != k.ftlb)
			ktest_fail(t, __FILE__, __LINE__, "%s: r %d tlb %u sets %u ways %u", k.what, r,
				   c.tlbsize, c.tlbsizeftlbsets, c.tlbsizeftlbways);
		KT_EXPECT_EQ(t, c.kscratch_mask, 0x0cu);
		/* Config5: user FR and FRE controls cleared, LLAddr writable read. */
		KT_EXPECT_EQ(t, fk.regs[16][5], 1u << 4);
		KT_EXPECT(t, c.options & MIPS_CPU_RW_LLB);
	}

	/* "noftlb" known at probe time: the fixed TLB is left alone. */
	fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, M);
	fk.regs[16][4] = (2u << 14) | (2u << 4) | 7;
	fk.wmask[16][4] = 0x1f00;
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = { .noftlb = true };
	KT_EXPECT_EQ(t, __decode_configs(&c, &ctx, &fake_access), 0);
	KT_EXPECT_EQ(t, c.tlbsize, 32u);
	KT_EXPECT_EQ(t, fk.writes[16][4], 0u);

	/* RI/XI: separate exception codes only where PageGrain's IEC sticks. */
	for (int iec = 0; iec < 2; iec++) {
		fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, (1u << 12) | (1u << 24));
		fk.wmask[5][1] = iec ? 1u << 27 : 0;   /* PageGrain.IEC */
		cpuinfo_mips cr = {};
		cpu_probe_ctx cx = {};
		KT_EXPECT_EQ(t, __decode_configs(&cr, &cx, &fake_access), 0);
		KT_EXPECT(t, cr.options & MIPS_CPU_RIXI);
		KT_EXPECT(t, cr.options & MIPS_CPU_HTW);
		KT_EXPECT_EQ(t, !!(cr.options & MIPS_CPU_RIXIEX), iec == 1);
	}

	/* "nohtw": the walker option goes, and so does PWCtl's enable. */
	fake_reset(0x0002a044, CONFIG0_R2, CONFIG1, M, 1u << 24);
	fk.regs[6][6] = 0x80000040;
	fk.wmask[6][6] = 0xffffffff;
	cpuinfo_mips ch = {};
	cpu_probe_ctx cxh = { .nohtw = true };
	KT_EXPECT_EQ(t, __cpu_probe(&ch, &cxh, &fake_access), 0);
	KT_EXPECT(t, !(ch.options & MIPS_CPU_HTW));
	KT_EXPECT_EQ(t, fk.regs[6][6], 0x40u);
}

KTEST(cpu_probe, release6_core_number, KTEST_STAGE_EARLY)
{
	/* Release 6 with MT: EBase's CPU number over 4 thread contexts per core. */
	fake_reset(0x0002a044, M | (2u << 10) | (1u << 7), CONFIG1 & ~M, 0, 0);
	fk.regs[16][1] = CONFIG1;
	fk.regs[16][2] = M;
	fk.regs[16][3] = 1u << 2;
	fk.regs[15][1] = 0x80000000 | 13;
	fk.regs[0][2] = 3;
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = {};
	KT_EXPECT_EQ(t, __decode_configs(&c, &ctx, &fake_access), 0);
	KT_EXPECT_EQ(t, c.isa_level, (u32)MIPS_CPU_ISA_M32R6);
	KT_EXPECT_EQ(t, c.core, 3u);
}

KTEST(cpu_probe, running_cpu, KTEST_STAGE_EARLY)
{
	cpuinfo_mips c = {};
	cpu_probe_ctx ctx = { .boot_cpu = true };
	int r = __cpu_probe(&c, &ctx, &cp0_hw);
	ktest_printf("cpu_probe: PRId %x Config0-3 %x %x %x %x tlb %u ases %x FIR %x FCSR fixed %x\n",
		     c.processor_id, cp0_hw.read(16, 0), cp0_hw.read(16, 1), cp0_hw.read(16, 2),
		     cp0_hw.read(16, 3), c.tlbsize, c.ases, c.fpu_id, c.fpu_msk31);
	KT_EXPECT_EQ(t, r, 0);
	KT_EXPECT_EQ(t, c.cputype, (u32)CPU_VMIPS2180);
	KT_EXPECT(t, c.options & MIPS_CPU_LLSC);
	KT_EXPECT(t, c.options & MIPS_CPU_TLB);
	KT_EXPECT_EQ(t, c.tlbsize, ((cp0_hw.read(16, 1) >> 25) & 0x3f) + 1);
}

namespace {

const setup_option *find_option(const char *name)
{
	for (const setup_option *p = __setup_start; p < __setup_end; p++)
		if (ktest_streq(p->str, name))
			return p;
	return nullptr;
}

} // namespace

KTEST(cpu_probe, boot_options_act_on_cpu0, KTEST_STAGE_EARLY)
{
	cpuinfo_mips keep = cpu_data[0];
	int flags[5] = { mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled,
			 mips_has_ftlb_configured };
	u32 msk = mips_nofpu_msk31;

	const setup_option *nofpu = find_option("nofpu"), *nodsp = find_option("nodsp");
	const setup_option *nohtw = find_option("nohtw"), *noftlb = find_option("noftlb");
	KT_ASSERT(t, nofpu && nodsp && nohtw && noftlb);
	KT_EXPECT(t, !nofpu->early && !nodsp->early && !nohtw->early && !noftlb->early);

	char empty[1] = "";
	cpu_data[0].options |= MIPS_CPU_FPU;
	cpu_data[0].isa_level = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
	cpu_data[0].fpu_id = 0x00739300;
	cpu_data[0].ases = MIPS_ASE_DSP | MIPS_ASE_DSP2P | MIPS_ASE_MIPS16;
	mips_nofpu_msk31 = 0x7c0000;
	KT_EXPECT_EQ(t, nofpu->setup_func(empty), 1);
	KT_EXPECT(t, !(cpu_data[0].options & MIPS_CPU_FPU));
	KT_EXPECT_EQ(t, cpu_data[0].fpu_id, 0x730000u);
	KT_EXPECT_EQ(t, cpu_data[0].fpu_msk31, 0x7c0000u);
	KT_EXPECT_EQ(t, mips_fpu_disabled, 1);
	KT_EXPECT_EQ(t, nodsp->setup_func(empty), 1);
	KT_EXPECT_EQ(t, cpu_data[0].ases, (u32)MIPS_ASE_MIPS16);
	KT_EXPECT_EQ(t, mips_dsp_disabled, 1);

	/* Without a fixed TLB "noftlb" changes nothing; without a walker "nohtw" only notes it. */
	mips_has_ftlb_configured = 0;
	cpu_data[0].options &= ~MIPS_CPU_HTW;
	cpuinfo_mips before = cpu_data[0];
	KT_EXPECT_EQ(t, noftlb->setup_func(empty), 1);
	KT_EXPECT_EQ(t, nohtw->setup_func(empty), 1);
	KT_EXPECT(t, __builtin_memcmp(&before, &cpu_data[0], sizeof(before)) == 0);
	KT_EXPECT_EQ(t, mips_ftlb_disabled, flags[3]);
	KT_EXPECT_EQ(t, mips_htw_disabled, 1);

	/* A fixed TLB that is not the size extension itself can be switched off. */
	if (((cp0_hw.read(16, 4) >> 14) & 3) != 2) {
		mips_has_ftlb_configured = 1;
		cpu_data[0].tlbsize = 32 + 512;
		cpu_data[0].tlbsizeftlbsets = 128;
		cpu_data[0].tlbsizeftlbways = 4;
		KT_EXPECT_EQ(t, noftlb->setup_func(empty), 1);
		KT_EXPECT_EQ(t, cpu_data[0].tlbsize, 32u);
		KT_EXPECT_EQ(t, cpu_data[0].tlbsizeftlbsets | cpu_data[0].tlbsizeftlbways, 0u);
		KT_EXPECT_EQ(t, mips_ftlb_disabled, 1);
		KT_EXPECT_EQ(t, mips_has_ftlb_configured, 0);
	}

	cpu_data[0] = keep;
	mips_fpu_disabled = flags[0];
	mips_dsp_disabled = flags[1];
	mips_htw_disabled = flags[2];
	mips_ftlb_disabled = flags[3];
	mips_has_ftlb_configured = flags[4];
	mips_nofpu_msk31 = msk;
}
