/*
 * Interrupt numbering of the SoC and its controllers: numbers 1..96 are the
 * level-1 lines, 97..128 numbers without hardware, 129..136 the processor's
 * eight lines.  Also the first-level dispatch, the controllers' set-up,
 * the standby masks and the spurious-interrupt count.  The generic
 * interrupt layer is in vexor/irq.h.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/atomic.h>

#define VTRL_L1_IRQ_BASE   1      /* level-1 line n is bit (n - 1) % 32 of word (n - 1) / 32 */
#define VTRL_L1_NR_LINES   96
#define VTRL_INTC_LAST_IRQ 128    /* the level-1 type also serves 97..128 */
#define MIPS_CPU_IRQ_BASE  129    /* processor line n = 129 + n */
#define MIPS_CPU_NR_LINES  8

/* Processor lines. */
#define MIPS_CPU_LINE_L1_T0 2     /* thread 0's level-1 block */
#define MIPS_CPU_LINE_L1_T1 3     /* thread 1's level-1 block */

/* Level-1 blocks (physical) and their register kinds, three words each. */
#define VTRL_L1_T0_BASE    0x10411400
#define VTRL_L1_T1_BASE    0x10411600
#define VTRL_L1_STATUS     0x00
#define VTRL_L1_MASK_STATUS 0x0c
#define VTRL_L1_MASK_SET   0x18
#define VTRL_L1_MASK_CLEAR 0x24

/* Level-2 block and the routing register written once at set-up. */
#define VTRL_L2_BASE       0x10411000
#define VTRL_L2_CLEAR      (VTRL_L2_BASE + 0x08)
#define VTRL_L2_MASK_SET   (VTRL_L2_BASE + 0x10)
#define VTRL_IRQ_ROUTE     0x10406600

struct pt_regs;
struct irq_data;
struct cpumask;
struct device_node;

#ifdef __cplusplus
extern "C" {
#endif

extern atomic_t irq_err_count;
/* The hardware thread each number is unmasked on (0 or 1). */
extern u32 next_cpu[VTRL_INTC_LAST_IRQ + 1];

void init_IRQ(void);
void arch_init_irq(void);
void mips_cpu_irq_init(void);
int mips_cpu_irq_of_init(struct device_node *node, struct device_node *parent);
void plat_irq_dispatch(struct pt_regs *regs);
/* Serves the pending unmasked lines of thread 0 or 1's block, lowest first. */
void vtrl_intc_dispatch(unsigned int block);

void vtrl_intc_enable(struct irq_data *d);
void vtrl_intc_disable(struct irq_data *d);
int vtrl_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool force);

void vtrl_irq_standby_enter(unsigned int wake_irq);
void vtrl_irq_standby_exit(void);

void spurious_interrupt(void);

#ifdef __cplusplus
}
#endif
