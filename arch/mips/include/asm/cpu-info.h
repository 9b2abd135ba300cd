/*
 * cpu_data: the per-CPU processor description that the CPU probe fills
 * while each CPU starts and that the rest of the system tests for
 * features.  Also the probe's entry points, the feature switches of the
 * boot options and the /proc/cpuinfo notifier chain.  Bits are in asm/cpu.h.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <asm/cpu.h>

#define NR_CPU_DATA 2
#define CPU_DATA_ALIGN 64   /* one cache line: each CPU writes only its own record */

/* One cache level; flags bit 0 = not present. */
struct cache_desc {
	u32 waysize;
	u16 sets;
	u8 ways;
	u8 linesz;
	u8 waybit;
	u8 flags;
};

#define MIPS_CACHE_NOT_PRESENT 0x01

struct cpuinfo_mips {
	u32 asid_cache;          /* address-space-id generation */
	u32 ases;                /* MIPS_ASE_* */
	u64 options;             /* MIPS_CPU_* */
	u32 udelay_val;          /* loops_per_jiffy of this CPU */
	u32 processor_id;        /* CP0 PRId */
	u32 fpu_id;              /* FIR, or a synthesised value without FPU */
	u32 fpu_csr31;           /* FCSR of new FP contexts */
	u32 fpu_msk31;           /* FCSR bits that cannot change */
	u32 msa_id;
	u32 cputype;             /* CPU_* */
	u32 isa_level;           /* MIPS_CPU_ISA_* */
	u32 tlbsize;
	u32 tlbsizevtlb;
	u32 tlbsizeftlbsets;
	u32 tlbsizeftlbways;
	struct cache_desc icache;
	struct cache_desc dcache;
	struct cache_desc scache;
	struct cache_desc tcache;
	u32 srsets;
	u32 package;
	u32 core;
	void *data;
	u32 watch_reg_count;
	u32 watch_reg_use_cnt;
	u16 watch_reg_masks[4];
	u32 kscratch_mask;
	u32 writecombine;        /* page cache attribute of write-combining mappings */
	u32 htw_seq;             /* nesting of hardware page-walker stops */
} __aligned(CPU_DATA_ALIGN);

struct notifier;
struct seq_file;

/*
 * The text of /proc/cpuinfo is built into this buffer (always terminated;
 * len stops growing when it is full).  What the file shows from outside
 * cpu_data comes in a cpuinfo_facts record.
 */
struct cpuinfo_buf {
	char *buf;
	size_t size;
	size_t len;
};

struct cpuinfo_facts {
	bool online;                 /* the CPU shown is online */
	const char *system_type;     /* the SoC's description */
	const char *machine_name;    /* null when there is none */
	unsigned long cpu_khz;       /* current CPU clock */
	bool has_wait;               /* an idle wait routine is set */
	unsigned int vced_count, vcei_count;
};

/* What a proc_cpuinfo_chain callback gets as its data: where to print, which CPU. */
struct proc_cpuinfo_notifier_args {
	struct cpuinfo_buf *m;
	unsigned long n;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cpuinfo_mips cpu_data[NR_CPU_DATA];
extern const char *__cpu_name[NR_CPU_DATA];
extern const char *__elf_platform;

extern int mips_fpu_disabled;
extern int mips_dsp_disabled;
extern int mips_htw_disabled;
extern int mips_ftlb_disabled;
extern int mips_has_ftlb_configured;
extern u32 mips_nofpu_msk31;

void cpu_probe(void);
void cpu_report(void);
void decode_configs(struct cpuinfo_mips *c);
void set_ftlb_enable(struct cpuinfo_mips *c, int enable);
void check_bugs32(void);

int register_proc_cpuinfo_notifier(struct notifier *nb);
void *c_start(struct seq_file *m, loff_t *pos);
void *c_next(struct seq_file *m, void *v, loff_t *pos);
void c_stop(struct seq_file *m, void *v);
int show_cpuinfo_text(struct cpuinfo_buf *m, unsigned long n, const struct cpuinfo_facts *f);
/* The sequence operations of /proc/cpuinfo. */
extern const struct seq_operations cpuinfo_op;
int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v);
extern char mips_machine_name[64];
char *mips_get_machine_name(void);

#ifdef __cplusplus
}
#endif

/* What the probe found (the emulation of user LL/SC and the boot code ask). */
#define cpu_has_llsc (cpu_data[0].options & MIPS_CPU_LLSC)

/*
 * Whether the kernel's own atomic operations (locks, bit operations,
 * counters, exchange) are LL/SC loops: fixed at build time, because every
 * processor of the MIPS II ISA and later has LL/SC and the kernel is built
 * for MIPS32r2.  Other builds (host tests) take the interrupt-masked forms.
 * The operations take the form as a template argument defaulting to this,
 * so that tests can run the other form too.
 */
#if defined(__mips) && __mips >= 2
constexpr bool kernel_llsc = true;
#else
constexpr bool kernel_llsc = false;
#endif
