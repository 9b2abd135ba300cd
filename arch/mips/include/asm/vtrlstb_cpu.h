/*
 * The vmips2180 core's set-up and its CPU clock divider: start-up
 * settings, the divider change on every CPU with the tick correction the
 * compare timer applies afterwards, the RDHWR and processor-id fix-ups,
 * the unaligned FP loads and stores, and the interrupt-descriptor
 * preparation (init_IRQ, in asm/irq.h).
 */
#pragma once

#include <vexor/types.h>
#include <vexor/atomic.h>

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif

/* The CPU clock in kHz the system uses: 0 until first needed, then the measured clock. */
extern u32 vtrl_adj_cpu_khz;
/* Current divider: 1, 2, 4 or 8. */
extern int cpu_div;
/* 1 when the CP0 Count rate does not depend on the divider. */
extern int fixed_counter_freq;
/* 16.16 factor for timer tick counts, 0 for none. */
extern u32 fixup_ticks_ratio;
extern atomic_t vtrl_rdhwr_count;
extern atomic_t vtrl_unaligned_fp_count;

void vtrlstb_cpu_setup(void);
int vmips_check_caps(void);
/* info: old divider, new divider, reference clock kHz, target clock kHz; runs on each CPU. */
void vtrl_set_cpu_speed(void *info);
/* Scales a tick count after a divider change (unchanged without one). */
u32 vtrl_fixup_ticks(u32 ticks);
/* RDHWR $29 and MFC0 of PRId: 0 handled, -1 not. */
int vtrl_simulate_opcode(struct pt_regs *regs, unsigned int opcode);
/* Misaligned LWC1/LDC1/SWC1/SDC1 at pc on addr: 0, -EINVAL (refused) or -EFAULT; EPC untouched. */
int vtrl_unaligned_fp(unsigned long addr, unsigned long pc, struct pt_regs *regs);

#ifdef __cplusplus
}
#endif
