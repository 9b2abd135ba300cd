/*
 * The processor's eight interrupt lines (CP0 Cause IP0..IP7, enabled by the
 * IM bits of Status) as a legacy interrupt domain at numbers 129..136.
 * Each CPU has its own Status register, so the lines use the per-CPU flow
 * handler and masking acts on the calling CPU only.  The software lines 0
 * and 1 get their own type on a core with the multi-threading extension,
 * where clearing a pending bit must not race the other virtual processors.
 * Relies on the generic interrupt layer and its domains.
 */
#include <asm/irq.h>
#include <asm/mipsmt.h>
#include <asm/mipsregs.h>
#include <asm/cpu-info.h>
#include <vexor/irq.h>
#include <vexor/irqflags.h>
#include <vexor/irqdomain.h>
#include <vexor/panic.h>

namespace {

/* The line's bit: IM in Status, IP in Cause (only the two software IP bits are writable). */
unsigned int line_bit(const irq_data *d)
{
	return 1u << (8 + (d->irq - MIPS_CPU_IRQ_BASE));
}

void unmask_mips_irq(struct irq_data *d)
{
	write_c0_status(read_c0_status() | line_bit(d));
	ehb();
}

void mask_mips_irq(struct irq_data *d)
{
	write_c0_status(read_c0_status() & ~line_bit(d));
	ehb();
}

void clear_cause_ip(const irq_data *d)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int vpflags = mips_mt_stop_other_vpes();
	write_c0_cause(read_c0_cause() & ~line_bit(d));
	mips_mt_restart_vpes(vpflags);
	local_irq_restore(flags);
}

unsigned int mips_mt_cpu_irq_startup(struct irq_data *d)
{
	clear_cause_ip(d);
	unmask_mips_irq(d);
	return 0;
}

void mips_mt_cpu_irq_ack(struct irq_data *d)
{
	clear_cause_ip(d);
	mask_mips_irq(d);
}

constexpr irq_chip mips_cpu_irq_controller = {
	.name = "MIPS",
	.irq_enable = unmask_mips_irq,
	.irq_disable = mask_mips_irq,
	.irq_ack = mask_mips_irq,
	.irq_mask = mask_mips_irq,
	.irq_mask_ack = mask_mips_irq,
	.irq_unmask = unmask_mips_irq,
	.irq_eoi = unmask_mips_irq,
};

constexpr irq_chip mips_mt_cpu_irq_controller = {
	.name = "MIPS",
	.irq_startup = mips_mt_cpu_irq_startup,
	.irq_enable = unmask_mips_irq,
	.irq_disable = mask_mips_irq,
	.irq_ack = mips_mt_cpu_irq_ack,
	.irq_mask = mask_mips_irq,
	.irq_mask_ack = mips_mt_cpu_irq_ack,
	.irq_unmask = unmask_mips_irq,
	.irq_eoi = unmask_mips_irq,
};

int mips_cpu_intc_map(struct irq_domain *, unsigned int irq, irq_hw_number_t hw)
{
	const irq_chip *chip = &mips_cpu_irq_controller;
	if (hw < 2 && (cpu_data[0].ases & MIPS_ASE_MIPSMT))
		chip = &mips_mt_cpu_irq_controller;
	irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
	return 0;
}

constexpr irq_domain_ops mips_cpu_intc_irq_domain_ops = {
	.map = mips_cpu_intc_map,
	.xlate = irq_domain_xlate_onecell,
};

void __mips_cpu_irq_init(struct device_node *of_node)
{
	write_c0_status(read_c0_status() & ~ST0_IM);
	write_c0_cause(read_c0_cause() & ~CAUSEF_IP);
	ehb();

	irq_domain *domain = irq_domain_add_legacy(of_node, MIPS_CPU_NR_LINES, MIPS_CPU_IRQ_BASE, 0,
						   &mips_cpu_intc_irq_domain_ops, nullptr);
	if (!domain)
		panic("Failed to add irqdomain for MIPS CPU");
}

} // namespace

extern "C" void mips_cpu_irq_init(void)
{
	__mips_cpu_irq_init(nullptr);
}

extern "C" int mips_cpu_irq_of_init(struct device_node *node, struct device_node *)
{
	__mips_cpu_irq_init(node);
	return 0;
}
