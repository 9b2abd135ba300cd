/*
 * CPU probe: each CPU identifies itself once while it starts and fills
 * its cpu_data record from the processor identity and the configuration
 * registers of coprocessor 0.  The image is built for the vmips2180 core
 * only; on any other processor start-up stops here.  Also the report of
 * the result and the boot options that switch features off.
 *
 * The probe steps read and write CP0 through a cp0_access table, so that
 * tests can run them over faked registers; cp0_hw is the running CPU
 * (on the emulator board its processor identity comes from the board's
 * model, everything else from QEMU's core).
 */
#include "cpu-probe.h"
#include <vexor/bug.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <asm/mipsregs.h>
#include <asm/vmips.h>

extern "C" {
constinit struct cpuinfo_mips cpu_data[NR_CPU_DATA] = {};
constinit const char *__cpu_name[NR_CPU_DATA] = {};
constinit const char *__elf_platform = nullptr;

constinit int mips_fpu_disabled = 0;
constinit int mips_dsp_disabled = 0;
constinit int mips_htw_disabled = 0;
constinit int mips_ftlb_disabled = 0;
constinit int mips_has_ftlb_configured = 0;
constinit u32 mips_nofpu_msk31 = 0;
}

namespace {

/* Config register fields. */
constexpr u32 CONF_M = 1u << 31;                 /* next Config register present */
constexpr u32 CONF4_MMUEXT_SHIFT = 14;
constexpr u32 CONF4_FTLBPAGE_MASK = 0x700;       /* Config4 bits 8..10 */
constexpr u32 CONF4_VFTLBPAGE_MASK = 0x1f00;     /* bits 8..12 with the VTLB extension */
constexpr u32 CONF5_UFR = 1u << 2;
constexpr u32 CONF5_UFE = 1u << 9;
constexpr u32 PAGEGRAIN_IEC = 1u << 27;
constexpr u32 PWCTL_PWEN = 1u << 31;
constexpr u32 DIAG_GHIST = 1u << 26;
constexpr u32 CONF6_FTLBEN = 1u << 15;
constexpr u32 CONF6_FTLBP_SHIFT = 16;

constexpr u32 FCSR_MASK = 0x3ffff;    /* flags, enables, causes, rounding mode */
constexpr u32 FCSR_FIXED_INIT = 0x7c0000;
constexpr u32 FIR_3D = 1u << 19;
constexpr u32 FIR_FREP = 1u << 29;
constexpr u32 FIR_NOFPU = 0x30000;    /* single and double formats */
constexpr u32 FIR_NOFPU_R2 = 0x700000; /* paired formats and 64-bit registers */

constexpr u32 WRITECOMBINE_UNCACHED = 0x200;

/* --- the running CPU's registers --------------------------------------- */

#define C0_R(reg, sel) case (reg) * 8 + (sel): return __read_32bit_c0_register(reg, sel)
#define C0_W(reg, sel) case (reg) * 8 + (sel): __write_32bit_c0_register(reg, sel, v); break

u32 hw_read(unsigned int reg, unsigned int sel)
{
	if (reg == 15 && sel == 0)
		return read_c0_prid();
	if (reg == 22)
		return read_c0_vmips(sel);
	if (reg == 16 && sel == 1)
		return read_c0_core_config1();
	switch (reg * 8 + sel) {
	C0_R(0, 2);
	C0_R(5, 1);
	C0_R(6, 6);
	C0_R(12, 2);
	C0_R(15, 1);
	C0_R(16, 0); C0_R(16, 1); C0_R(16, 2); C0_R(16, 3);
	C0_R(16, 4); C0_R(16, 5); C0_R(16, 6); C0_R(16, 7);
	C0_R(18, 0); C0_R(18, 1); C0_R(18, 2); C0_R(18, 3);
	C0_R(18, 4); C0_R(18, 5); C0_R(18, 6); C0_R(18, 7);
	C0_R(19, 0); C0_R(19, 1); C0_R(19, 2); C0_R(19, 3);
	C0_R(19, 4); C0_R(19, 5); C0_R(19, 6); C0_R(19, 7);
	}
	return 0;
}

void hw_write(unsigned int reg, unsigned int sel, u32 v)
{
	if (reg == 22) {
		write_c0_vmips(sel, v);
		return;
	}
	switch (reg * 8 + sel) {
	C0_W(5, 1);
	C0_W(6, 6);
	C0_W(16, 4); C0_W(16, 5); C0_W(16, 6);
	C0_W(18, 0); C0_W(18, 1); C0_W(18, 2); C0_W(18, 3);
	C0_W(18, 4); C0_W(18, 5); C0_W(18, 6); C0_W(18, 7);
	C0_W(19, 0); C0_W(19, 1); C0_W(19, 2); C0_W(19, 3);
	C0_W(19, 4); C0_W(19, 5); C0_W(19, 6); C0_W(19, 7);
	}
	ehb();
}

#undef C0_R
#undef C0_W

/* The FPU control registers are reachable only while CU1 is on. */
u32 hw_read_fcr(unsigned int reg)
{
	unsigned int status = read_c0_status();
	u32 v;
	write_c0_status(status | ST0_CU1);
	ehb();
	if (reg == 0)
		__asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $0\n\t.set pop" : "=r"(v));
	else
		__asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1 %0, $31\n\t.set pop" : "=r"(v));
	write_c0_status(status);
	ehb();
	return v;
}

void hw_write_fcr(unsigned int reg, u32 v)
{
	unsigned int status = read_c0_status();
	write_c0_status(status | ST0_CU1);
	ehb();
	if (reg == 31)
		__asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" :: "r"(v));
	write_c0_status(status);
	ehb();
}

/* --- probe steps --------------------------------------------------------- */

inline bool has_tlb(const cpuinfo_mips *c) { return c->options & MIPS_CPU_TLB; }

int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

/* The fixed TLB's page size (4 KiB) in the field `mask` of Config4. */
bool ftlb_setup(cpuinfo_mips *c, u32 config4, u32 mask, cpu_probe_ctx *ctx, const cp0_access *hw)
{
	u32 want = (config4 & ~mask) | (1u << 8);
	hw->write(16, 4, want);
	u32 got = hw->read(16, 4);
	if (got != want) {
		pr_err("PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 4096UL, got);
		__set_ftlb_enable(c, 0, hw);
		return false;
	}
	c->tlbsizeftlbsets = 1u << (got & 0xf);
	c->tlbsizeftlbways = ((got >> 4) & 0xf) + 2;
	c->tlbsize += c->tlbsizeftlbways * c->tlbsizeftlbsets;
	ctx->ftlb_configured = true;
	return true;
}

/* Returns the Config register's M bit: whether the next one exists. */
bool decode_config1(cpuinfo_mips *c, u32 config1)
{
	if (config1 & (1u << 5))
		c->ases |= MIPS_ASE_MDMX;
	if (config1 & (1u << 3))
		c->options |= MIPS_CPU_WATCH;
	if (config1 & (1u << 2))
		c->ases |= MIPS_ASE_MIPS16;
	if (config1 & (1u << 1))
		c->options |= MIPS_CPU_EJTAG;
	if (config1 & (1u << 0))
		c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
	if (has_tlb(c)) {
		c->tlbsize = ((config1 >> 25) & 0x3f) + 1;
		c->tlbsizevtlb = c->tlbsize;
		c->tlbsizeftlbsets = 0;
	}
	return config1 & CONF_M;
}

bool decode_config3(cpuinfo_mips *c, u32 config3)
{
	static constexpr struct { u32 bit; u32 ases; u64 options; } map[] = {
		{ 1u << 1, MIPS_ASE_SMARTMIPS, MIPS_CPU_RIXI },
		{ 1u << 12, 0, MIPS_CPU_RIXI },
		{ 1u << 10, MIPS_ASE_DSP, 0 },
		{ 1u << 11, MIPS_ASE_DSP2P, 0 },
		{ 1u << 5, 0, MIPS_CPU_VINT },
		{ 1u << 6, 0, MIPS_CPU_VEIC },
		{ 1u << 2, MIPS_ASE_MIPSMT, 0 },
		{ 1u << 13, 0, MIPS_CPU_ULRI },
		{ 3u << 14, 0, MIPS_CPU_MICROMIPS },
		{ 1u << 23, MIPS_ASE_VZ, 0 },
		{ 1u << 25, 0, MIPS_CPU_SEGMENTS },
		{ 1u << 28, MIPS_ASE_MSA, 0 },
		{ 1u << 3, 0, MIPS_CPU_CDMM },
	};
	for (const auto &m : map) {
		if (config3 & m.bit) {
			c->ases |= m.ases;
			c->options |= m.options;
		}
	}
	if (config3 & (1u << 24)) {
		c->htw_seq = 0;
		c->options |= MIPS_CPU_HTW;
	}
	return config3 & CONF_M;
}

bool decode_config4(cpuinfo_mips *c, u32 config4, cpu_probe_ctx *ctx, const cp0_access *hw)
{
	if (has_tlb(c)) {
		if (((config4 >> 29) & 3) == 2)
			c->options |= MIPS_CPU_TLBINV;
		switch ((config4 >> CONF4_MMUEXT_SHIFT) & 3) {
		case 1:
			c->tlbsize += (config4 & 0xff) * 64;
			break;
		case 3:
			c->tlbsizevtlb += ((config4 >> 24) & 0xf) * 64;
			if (!ctx->noftlb)
				ftlb_setup(c, config4, CONF4_VFTLBPAGE_MASK, ctx, hw);
			break;
		case 2:
			if (!ctx->noftlb)
				ftlb_setup(c, config4, CONF4_FTLBPAGE_MASK, ctx, hw);
			break;
		}
	}
	c->kscratch_mask = (config4 >> 16) & 0xff;
	return config4 & CONF_M;
}

void decode_config5(cpuinfo_mips *c, u32 config5, const cp0_access *hw)
{
	hw->write(16, 5, config5 & ~(CONF5_UFR | CONF5_UFE));
	if (config5 & (1u << 28))
		c->options |= MIPS_CPU_EVA;
	if (config5 & (1u << 3))
		c->options |= MIPS_CPU_MAAR;
	if (config5 & (1u << 4))
		c->options |= MIPS_CPU_RW_LLB;
}

/* ISA bits from Config0's AT (architecture type) and AR (release); 0 if unsupported. */
u32 isa_from_config0(u32 config0)
{
	unsigned int at = (config0 >> 13) & 3, ar = (config0 >> 10) & 7;
	static constexpr u32 mips32[] = { 0x11, 0x31, 0x100 };
	static constexpr u32 mips64[] = { 0x5f, 0xff, 0x300 };
	if (ar > 2)
		return 0;
	if (at == 0)
		return mips32[ar];
	if (at == 2)
		return mips64[ar];
	return 0;
}

struct vmips_type {
	u32 imp;
	u32 rev_first, rev_last;
	u32 type;
	const char *name;
	const char *platform;
	u64 options;
};

/* The SoC maker's cores by PRId implementation (and revision for the 21x0). */
constexpr vmips_type vmips_types[] = {
	{ PRID_IMP_VMIPS10_A, 0, 0xff, CPU_VMIPS10, "Vantrell VMIPS10", "vmips10", 0 },
	{ PRID_IMP_VMIPS10_B, 0, 0xff, CPU_VMIPS10, "Vantrell VMIPS10", "vmips10", 0 },
	{ PRID_IMP_VMIPS1100_A, 0, 0xff, CPU_VMIPS1100, "Vantrell VMIPS1100", "vmips1100", 0 },
	{ PRID_IMP_VMIPS1100_B, 0, 0xff, CPU_VMIPS1100, "Vantrell VMIPS1100", "vmips1100", 0 },
	{ PRID_IMP_VMIPS1100_C, 0, 0xff, CPU_VMIPS1100, "Vantrell VMIPS1100", "vmips1100", 0 },
	{ PRID_IMP_VMIPS2100, PRID_REV_VMIPS2180_FIRST, PRID_REV_VMIPS2180_LAST, CPU_VMIPS2180,
	  "Vantrell VMIPS2180", "vmips2180", 0 },
	{ PRID_IMP_VMIPS2100, 0, 0xff, CPU_VMIPS2150, "Vantrell VMIPS2150", "vmips2150", 0 },
	{ PRID_IMP_VMIPS3000_A, 0, 0xff, CPU_VMIPS3000, "Vantrell VMIPS3000", "vmips3000", MIPS_CPU_ULRI },
	{ PRID_IMP_VMIPS3000_B, 0, 0xff, CPU_VMIPS3000, "Vantrell VMIPS3000", "vmips3000", MIPS_CPU_ULRI },
};

void cpu_probe_vantrell(cpuinfo_mips *c, cpu_probe_ctx *ctx)
{
	u32 imp = c->processor_id & PRID_IMP_MASK, rev = c->processor_id & PRID_REV_MASK;
	for (const vmips_type &t : vmips_types) {
		if (t.imp != imp || rev < t.rev_first || rev > t.rev_last)
			continue;
		c->cputype = t.type;
		c->options |= t.options;
		ctx->name = t.name;
		if (ctx->boot_cpu)
			ctx->platform = t.platform;
		return;
	}
}

u32 nofpu_fpu_id(const cpuinfo_mips *c)
{
	u32 id = 0;
	if (c->isa_level & MIPS_CPU_ISA_32_64_ANY) {
		id |= FIR_NOFPU;
		if (c->isa_level & MIPS_CPU_ISA_R2_R6)
			id |= FIR_NOFPU_R2;
	}
	return id;
}

void set_fpu_opts(cpuinfo_mips *c, cpu_probe_ctx *ctx, const cp0_access *hw)
{
	c->fpu_id = hw->read_fcr(0);
	ctx->nofpu_msk31 = c->fpu_msk31;
	if (c->isa_level & MIPS_CPU_ISA_32_64_ANY) {
		if (c->fpu_id & FIR_3D)
			c->ases |= MIPS_ASE_MIPS3D;
		if (c->fpu_id & FIR_FREP)
			c->options |= MIPS_CPU_FRE;
	}
	/* Which FCSR bits stick: write both polarities outside the writable mask. */
	u32 dflt = c->fpu_csr31;
	hw->write_fcr(31, dflt & FCSR_MASK);
	u32 r0 = hw->read_fcr(31);
	hw->write_fcr(31, dflt | ~FCSR_MASK);
	u32 r1 = hw->read_fcr(31);
	hw->write_fcr(31, dflt);
	c->fpu_msk31 = ~(r0 ^ r1) & ~FCSR_MASK;
}

void set_nofpu_opts(cpuinfo_mips *c, u32 nofpu_msk31)
{
	c->options &= ~MIPS_CPU_FPU;
	c->fpu_msk31 = nofpu_msk31;
	c->fpu_id = nofpu_fpu_id(c);
}

/* The walker's enable lives in PWCtl, which exists only with the walker. */
void disable_htw(cpuinfo_mips *c, const cp0_access *hw)
{
	if (!(c->options & MIPS_CPU_HTW))
		return;
	c->options &= ~MIPS_CPU_HTW;
	hw->write(6, 6, hw->read(6, 6) & ~PWCTL_PWEN);
}

unsigned int this_cpu()
{
	return read_c0_ebase() & 0x3ff;   /* EBase.CPUNum */
}

} // namespace

extern "C" void __set_ftlb_enable(struct cpuinfo_mips *c, int enable, const struct cp0_access *hw)
{
	/* Only the two foreign fixed-TLB types have these Config6 controls. */
	if (c->cputype != CPU_FTLB_TYPE_A && c->cputype != CPU_FTLB_TYPE_B)
		return;
	u32 config6 = hw->read(16, 6) & ~(CONF6_FTLBEN | (3u << CONF6_FTLBP_SHIFT));
	if (enable) {
		/* Random replacement into the fixed TLB in proportion to its share. */
		u32 ftlb = c->tlbsizeftlbsets * c->tlbsizeftlbways;
		u32 p = ftlb >= 3 * c->tlbsizevtlb ? 3 : ftlb >= c->tlbsizevtlb ? 2 : 1;
		config6 |= CONF6_FTLBEN | (p << CONF6_FTLBP_SHIFT);
	}
	hw->write(16, 6, config6);
}

extern "C" int __decode_configs(struct cpuinfo_mips *c, struct cpu_probe_ctx *ctx,
				const struct cp0_access *hw)
{
	c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
		     MIPS_CPU_MCHECK | MIPS_CPU_LLSC;
	c->scache.flags = MIPS_CACHE_NOT_PRESENT;
	__set_ftlb_enable(c, !ctx->noftlb, hw);

	u32 config0 = hw->read(16, 0);
	unsigned int mt = (config0 >> 7) & 7;
	if (mt == 1 || mt == 4)
		c->options |= MIPS_CPU_TLB;
	c->isa_level = isa_from_config0(config0);
	if (!c->isa_level) {
		ctx->bad_config0 = config0;
		return CPU_PROBE_BAD_ISA;
	}
	if (!(config0 & CONF_M))
		return CPU_PROBE_NO_CONFIG1;

	bool more = decode_config1(c, hw->read(16, 1));
	if (more) {
		u32 config2 = hw->read(16, 2);
		if (config2 & 0xf0)   /* any secondary-cache field */
			c->scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
		more = config2 & CONF_M;
	}
	if (more)
		more = decode_config3(c, hw->read(16, 3));
	if (more)
		more = decode_config4(c, hw->read(16, 4), ctx, hw);
	if (more)
		decode_config5(c, hw->read(16, 5), hw);

	if (c->options & MIPS_CPU_WATCH)
		__mips_probe_watch_registers(c, hw);

	if ((c->options & MIPS_CPU_RIXI) && !(c->isa_level & MIPS_CPU_ISA_64BIT)) {
		hw->write(5, 1, hw->read(5, 1) | PAGEGRAIN_IEC);
		if (hw->read(5, 1) & PAGEGRAIN_IEC)
			c->options |= MIPS_CPU_RIXIEX;
	}

	if (c->isa_level & MIPS_CPU_ISA_R6) {
		c->core = hw->read(15, 1) & 0x3ff;
		if (c->ases & MIPS_ASE_MIPSMT) {
			u32 tcs = (hw->read(0, 2) & 0xff) + 1;   /* MVPConf0.PTC */
			c->core >>= fls32(tcs) - 1;
		}
	}
	return CPU_PROBE_OK;
}

extern "C" int __cpu_probe(struct cpuinfo_mips *c, struct cpu_probe_ctx *ctx,
			   const struct cp0_access *hw)
{
	c->fpu_id = 0;
	c->cputype = CPU_UNKNOWN;
	c->writecombine = WRITECOMBINE_UNCACHED;
	c->fpu_csr31 = 0;
	c->fpu_msk31 = FCSR_FIXED_INIT;
	c->processor_id = hw->read(15, 0);
	ctx->name = nullptr;

	if ((c->processor_id & PRID_COMP_MASK) == PRID_COMP_VANTRELL) {
		int err = __decode_configs(c, ctx, hw);
		if (err)
			return err;
		cpu_probe_vantrell(c, ctx);
	}

	if (!ctx->name || c->cputype == CPU_UNKNOWN || c->cputype != CPU_VMIPS2180)
		return CPU_PROBE_FOREIGN;

	if (ctx->nofpu)
		c->options &= ~MIPS_CPU_FPU;
	if (ctx->nodsp)
		c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
	if (ctx->nohtw)
		disable_htw(c, hw);

	if (c->options & MIPS_CPU_FPU)
		set_fpu_opts(c, ctx, hw);
	else
		set_nofpu_opts(c, ctx->nofpu_msk31);

	if (c->options & MIPS_CPU_BP_GHIST) {
		unsigned long flags;
		local_irq_save(flags);
		hw->write(22, 0, hw->read(22, 0) | DIAG_GHIST);
		local_irq_restore(flags);
	}

	if (c->isa_level & MIPS_CPU_ISA_R6) {
		c->srsets = ((hw->read(12, 2) >> 26) & 0xf) + 1;
		c->options |= MIPS_CPU_PCI;
	} else {
		c->srsets = 1;
	}
	return CPU_PROBE_OK;
}

extern "C" {
constinit const struct cp0_access cp0_hw = {
	.read = hw_read,
	.write = hw_write,
	.read_fcr = hw_read_fcr,
	.write_fcr = hw_write_fcr,
};
}

extern "C" void set_ftlb_enable(struct cpuinfo_mips *c, int enable)
{
	__set_ftlb_enable(c, enable, &cp0_hw);
}

extern "C" void decode_configs(struct cpuinfo_mips *c)
{
	cpu_probe_ctx ctx = { .noftlb = mips_ftlb_disabled != 0 };
	int err = __decode_configs(c, &ctx, &cp0_hw);
	if (ctx.ftlb_configured)
		mips_has_ftlb_configured = 1;
	if (err == CPU_PROBE_BAD_ISA)
		pr_err("Unsupported ISA type, c0.config0: %d.", (int)ctx.bad_config0);
	if (err)
		BUG();
}

extern "C" void cpu_probe(void)
{
	unsigned int cpu = this_cpu();
	BUG_ON(cpu >= NR_CPU_DATA);
	cpuinfo_mips *c = &cpu_data[cpu];
	cpu_probe_ctx ctx = {
		.nofpu = mips_fpu_disabled != 0,
		.nodsp = mips_dsp_disabled != 0,
		.nohtw = mips_htw_disabled != 0,
		.noftlb = mips_ftlb_disabled != 0,
		.boot_cpu = cpu == 0,
		.nofpu_msk31 = mips_nofpu_msk31,
	};
	int err = __cpu_probe(c, &ctx, &cp0_hw);
	if (ctx.ftlb_configured)
		mips_has_ftlb_configured = 1;
	if (err == CPU_PROBE_BAD_ISA)
		pr_err("Unsupported ISA type, c0.config0: %d.", (int)ctx.bad_config0);
	if (err)
		BUG();
	__cpu_name[cpu] = ctx.name;
	if (ctx.platform)
		__elf_platform = ctx.platform;
	mips_nofpu_msk31 = ctx.nofpu_msk31;
}

extern "C" void cpu_report(void)
{
	unsigned int cpu = this_cpu();
	const cpuinfo_mips *c = &cpu_data[cpu];
	pr_info("CPU%d revision is: %08x (%s)\n", (int)cpu, c->processor_id, __cpu_name[cpu]);
	if (c->options & MIPS_CPU_FPU)
		pr_info("FPU revision is: %08x\n", c->fpu_id);
}

extern "C" void check_bugs32(void)
{
}

/* --- boot options: they act on CPU 0, probed already, and on later probes --- */

namespace {

int fpu_disable(char *)
{
	set_nofpu_opts(&cpu_data[0], mips_nofpu_msk31);
	mips_fpu_disabled = 1;
	return 1;
}

int dsp_disable(char *)
{
	cpu_data[0].ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
	mips_dsp_disabled = 1;
	return 1;
}

int htw_disable(char *)
{
	mips_htw_disabled = 1;
	disable_htw(&cpu_data[0], &cp0_hw);
	return 1;
}

int ftlb_disable(char *)
{
	cpuinfo_mips *c = &cpu_data[0];
	if (!mips_has_ftlb_configured)
		return 1;
	__set_ftlb_enable(c, 0, &cp0_hw);
	/* A fixed TLB that is the size extension itself cannot be removed. */
	if (((cp0_hw.read(16, 4) >> CONF4_MMUEXT_SHIFT) & 3) == 2) {
		pr_warn("FTLB could not be disabled!\n");
		return 1;
	}
	mips_ftlb_disabled = 1;
	mips_has_ftlb_configured = 0;
	pr_info("FTLB has been disabled\n");
	c->tlbsize -= c->tlbsizeftlbways * c->tlbsizeftlbsets;
	c->tlbsizeftlbsets = 0;
	c->tlbsizeftlbways = 0;
	return 1;
}

} // namespace

__setup("nofpu", fpu_disable);
__setup("nodsp", dsp_disable);
__setup("nohtw", htw_disable);
__setup("noftlb", ftlb_disable);
