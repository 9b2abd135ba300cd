/*
 * Inside the CPU probe: the coprocessor-0 access the probe steps go
 * through, so that the in-kernel tests can run them over faked register
 * sets (other processors, release-1 cores, a fixed TLB) while the real
 * probe reads the running CPU.  Private to arch/mips/kernel and its tests.
 */
#pragma once

#include <asm/cpu-info.h>
#include <asm/watch.h>

/*
 * Reads and writes of CP0 register `reg` select `sel`, and of the FPU
 * control registers (0 FIR, 31 FCSR; the caller has enabled CU1).  Register
 * 15/0 is the processor identity and 22/n the core's own register 22.
 */
struct cp0_access {
	u32 (*read)(unsigned int reg, unsigned int sel);
	void (*write)(unsigned int reg, unsigned int sel, u32 value);
	u32 (*read_fcr)(unsigned int reg);
	void (*write_fcr)(unsigned int reg, u32 value);
};

/* Why a probe refused the processor; 0 when it passed. */
enum cpu_probe_result {
	CPU_PROBE_OK = 0,
	CPU_PROBE_FOREIGN,        /* no name, unknown type, or not the vmips2180 */
	CPU_PROBE_NO_CONFIG1,     /* Config0 bit 31 clear */
	CPU_PROBE_BAD_ISA,        /* unsupported Config0 AT/AR encoding */
};

/*
 * What one probe takes from the boot options and global state, and what
 * it hands back for the globals; the real probe copies between them.
 */
struct cpu_probe_ctx {
	bool nofpu, nodsp, nohtw, noftlb;   /* boot options of an earlier probe */
	bool boot_cpu;                      /* this probe sets the ELF platform */
	u32 nofpu_msk31;                    /* in and out: mips_nofpu_msk31 */
	const char *name;                   /* out: the processor's name */
	const char *platform;               /* out: ELF platform (boot CPU only) */
	bool ftlb_configured;               /* out: a fixed TLB was set up */
	u32 bad_config0;                    /* out: Config0 of CPU_PROBE_BAD_ISA */
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct cp0_access cp0_hw;

/* Fills *c as cpu_probe does; a cpu_probe_result. */
int __cpu_probe(struct cpuinfo_mips *c, struct cpu_probe_ctx *ctx, const struct cp0_access *hw);
int __decode_configs(struct cpuinfo_mips *c, struct cpu_probe_ctx *ctx, const struct cp0_access *hw);
void __set_ftlb_enable(struct cpuinfo_mips *c, int enable, const struct cp0_access *hw);
void __mips_probe_watch_registers(struct cpuinfo_mips *c, const struct cp0_access *hw);
void __mips_install_watch_registers(const struct cpuinfo_mips *c,
				    const struct mips3264_watch_reg_state *w, const struct cp0_access *hw);
void __mips_read_watch_registers(const struct cpuinfo_mips *c, struct mips3264_watch_reg_state *w,
				 const struct cp0_access *hw);
void __mips_clear_watch_registers(const struct cpuinfo_mips *c, const struct cp0_access *hw);

#ifdef __cplusplus
}
#endif
