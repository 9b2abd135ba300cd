/*
 * The SoC's level-1 interrupt controller: 96 peripheral lines gathered by
 * one register block per hardware thread (thread 0's block raises processor
 * line 2, thread 1's line 3).  Offers the controller type "VTRL L1", the
 * controllers' set-up (arch_init_irq), the first-level dispatch that the
 * interrupt exception calls (plat_irq_dispatch), the round-robin move of a
 * line between the threads when its affinity allows both, and the masks
 * kept around standby.  Relies on the generic interrupt layer (vexor/irq.h)
 * and the processor-line domain (arch/mips/kernel/irq_cpu.cpp).
 */
#include <asm/irq.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <vexor/irq.h>
#include <vexor/irqflags.h>
#include <vexor/cpumask.h>

extern "C" {
u32 next_cpu[VTRL_INTC_LAST_IRQ + 1];
}

namespace {

/* Thread 0's mask-status words saved over standby, and the fourth word. */
u32 vtrl_irq_state[4];

constexpr unsigned long block_base[2] = { VTRL_L1_T0_BASE, VTRL_L1_T1_BASE };

unsigned int this_cpu()
{
	return current_thread_info()->cpu;
}

u32 l1_read(unsigned int block, unsigned long reg, unsigned int word)
{
	return ioread32(VTRL_REG_ADDR(block_base[block] + reg + 4 * word));
}

/* Mask writes are read back so that they have reached the block before going on. */
void l1_write(unsigned int block, unsigned long reg, unsigned int word, u32 v)
{
	volatile void *addr = VTRL_REG_ADDR(block_base[block] + reg + 4 * word);
	iowrite32(v, addr);
	(void)ioread32(addr);
}

bool is_l1_line(unsigned int irq)
{
	return irq >= VTRL_L1_IRQ_BASE && irq <= VTRL_L1_NR_LINES;
}

unsigned int word_of(unsigned int irq) { return (irq - 1) / 32; }
u32 bit_of(unsigned int irq) { return 1u << ((irq - 1) % 32); }

/* Moves the line to the other thread after an interrupt when its affinity allows it. */
void flip_tp(unsigned int irq)
{
	unsigned int cpu = this_cpu();
	unsigned int other = 1 - cpu;
	irq_data *d = irq_get_irq_data(irq);
	if (!d || !cpumask_test_cpu(other, irq_data_get_affinity_mask(d)))
		return;
	next_cpu[irq] = other;
	if (!is_l1_line(irq))
		return;
	l1_write(cpu, VTRL_L1_MASK_SET, word_of(irq), bit_of(irq));
	l1_write(other, VTRL_L1_MASK_CLEAR, word_of(irq), bit_of(irq));
}

void status_set(unsigned int bits)
{
	write_c0_status(read_c0_status() | bits);
	ehb();
}

void status_clear(unsigned int bits)
{
	write_c0_status(read_c0_status() & ~bits);
	ehb();
}

constexpr unsigned int status_im(unsigned int line) { return 1u << (8 + line); }

constexpr irq_chip vtrl_intc_type = {
	.name = "VTRL L1",
	.irq_ack = vtrl_intc_disable,
	.irq_mask = vtrl_intc_disable,
	.irq_mask_ack = vtrl_intc_disable,
	.irq_unmask = vtrl_intc_enable,
	.irq_set_affinity = vtrl_intc_set_affinity,
	.flags = 0,
};

} // namespace

extern "C" void vtrl_intc_enable(struct irq_data *d)
{
	unsigned int irq = d->irq;
	if (!is_l1_line(irq))
		return;
	l1_write(next_cpu[irq] & 1, VTRL_L1_MASK_CLEAR, word_of(irq), bit_of(irq));
}

extern "C" void vtrl_intc_disable(struct irq_data *d)
{
	unsigned int irq = d->irq;
	if (!is_l1_line(irq))
		return;
	l1_write(0, VTRL_L1_MASK_SET, word_of(irq), bit_of(irq));
	if (cpu_online(1))
		l1_write(1, VTRL_L1_MASK_SET, word_of(irq), bit_of(irq));
}

extern "C" int vtrl_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool)
{
	unsigned int irq = d->irq;
	unsigned long flags;
	local_irq_save(flags);
	unsigned int target = cpumask_test_cpu(0, dest) ? 0 : 1;
	if (is_l1_line(irq)) {
		l1_write(1 - target, VTRL_L1_MASK_SET, word_of(irq), bit_of(irq));
		l1_write(target, VTRL_L1_MASK_CLEAR, word_of(irq), bit_of(irq));
	}
	next_cpu[irq] = target;
	local_irq_restore(flags);
	return 0;
}

extern "C" void vtrl_intc_dispatch(unsigned int block)
{
	for (unsigned int w = 0; w < 3; w++) {
		u32 pending = l1_read(block, VTRL_L1_STATUS, w) & ~l1_read(block, VTRL_L1_MASK_STATUS, w);
		while (pending) {
			unsigned int b = __builtin_ctz(pending);
			pending &= pending - 1;
			unsigned int irq = 32 * w + b + 1;
			do_IRQ(irq);
			flip_tp(irq);
		}
	}
}

extern "C" void plat_irq_dispatch(struct pt_regs *)
{
	unsigned int pending = ((read_c0_cause() & read_c0_status()) >> 8) & 0xff;
	while (pending) {
		unsigned int line = __builtin_ctz(pending);
		pending &= pending - 1;
		if (line == MIPS_CPU_LINE_L1_T0 || line == MIPS_CPU_LINE_L1_T1) {
			status_clear(status_im(line));
			vtrl_intc_dispatch(line - MIPS_CPU_LINE_L1_T0);
			status_set(status_im(line));
		} else {
			do_IRQ(MIPS_CPU_IRQ_BASE + line);
		}
	}
}

extern "C" void arch_init_irq(void)
{
	mips_cpu_irq_init();

	for (unsigned int w = 0; w < 3; w++) {
		l1_write(0, VTRL_L1_MASK_SET, w, ~0u);
		if (cpu_online(1))
			l1_write(1, VTRL_L1_MASK_SET, w, ~0u);
	}

	status_clear(ST0_IE | ST0_IM);

	for (unsigned int irq = VTRL_L1_IRQ_BASE; irq <= VTRL_INTC_LAST_IRQ; irq++)
		irq_set_chip_and_handler(irq, &vtrl_intc_type, handle_level_irq);

	cpumask_clear(&irq_default_affinity);
	cpumask_set_cpu(0, &irq_default_affinity);

	status_set(status_im(MIPS_CPU_LINE_L1_T0));

	iowrite32(0x00070000, VTRL_REG_ADDR(VTRL_IRQ_ROUTE));

	iowrite32(0xffffffff, VTRL_REG_ADDR(VTRL_L2_MASK_SET));
	(void)ioread32(VTRL_REG_ADDR(VTRL_L2_MASK_SET));
	iowrite32(0xffffffff, VTRL_REG_ADDR(VTRL_L2_CLEAR));
}

extern "C" void vtrl_irq_standby_enter(unsigned int wake_irq)
{
	for (unsigned int w = 0; w < 3; w++) {
		vtrl_irq_state[w] = l1_read(0, VTRL_L1_MASK_STATUS, w);
		l1_write(0, VTRL_L1_MASK_SET, w, ~0u);
	}
	vtrl_irq_state[3] = 0;
	if (is_l1_line(wake_irq))
		l1_write(0, VTRL_L1_MASK_CLEAR, word_of(wake_irq), bit_of(wake_irq));
}

extern "C" void vtrl_irq_standby_exit(void)
{
	for (unsigned int w = 0; w < 3; w++) {
		l1_write(0, VTRL_L1_MASK_SET, w, ~0u);
		l1_write(0, VTRL_L1_MASK_CLEAR, w, ~vtrl_irq_state[w]);
	}
}
