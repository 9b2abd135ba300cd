/*
 * Generic interrupt chips: chip operations that write a bank of 32-bit
 * registers with one bit per line and keep a cached copy of the mask
 * register, banks attached to consecutive interrupt numbers or to a domain
 * with lazy mapping, and the system-core hooks that call the banks' own
 * suspend, resume and shutdown operations.  The lock order is descriptor
 * lock, then bank lock; gc_lock guards gc_list.
 */
#include "internals.h"

#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqdomain.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/syscore_ops.h>
#if !defined(VEXOR_HOST_TEST)
#include <asm/io.h>
#endif

namespace {

LIST_HEAD(gc_list);
DEFINE_RAW_SPINLOCK(gc_lock);

u32 plain_readl(void *addr)
{
#if defined(VEXOR_HOST_TEST)
	return *static_cast<volatile u32 *>(addr);
#else
	return ioread32(addr);
#endif
}

void plain_writel(u32 val, void *addr)
{
#if defined(VEXOR_HOST_TEST)
	*static_cast<volatile u32 *>(addr) = val;
#else
	iowrite32(val, addr);
#endif
}

struct irq_chip_generic *gc_of(struct irq_data *d)
{
	return static_cast<struct irq_chip_generic *>(d->chip_data);
}

void *reg_addr(struct irq_chip_generic *gc, unsigned long off)
{
	return static_cast<char *>(gc->reg_base) + off;
}

u32 gc_read(struct irq_chip_generic *gc, unsigned long off)
{
	return (gc->reg_readl ? gc->reg_readl : plain_readl)(reg_addr(gc, off));
}

void gc_write(struct irq_chip_generic *gc, u32 val, unsigned long off)
{
	(gc->reg_writel ? gc->reg_writel : plain_writel)(val, reg_addr(gc, off));
}

#if defined(__clang__)
#define GC_SCOPED_LOCK __attribute__((scoped_lockable))
#else
#define GC_SCOPED_LOCK
#endif

/* A small guard for the bank lock; interrupts are already off under the descriptor lock. */
class GC_SCOPED_LOCK gc_guard {
public:
	explicit gc_guard(struct irq_chip_generic *gc) __acquires(gc->lock) : lock_(&gc->lock)
	{
		raw_spin_lock_irqsave(lock_, flags_);
	}
	~gc_guard() __releases() { raw_spin_unlock_irqrestore(lock_, flags_); }
	gc_guard(const gc_guard &) = delete;
	gc_guard &operator=(const gc_guard &) = delete;

private:
	raw_spinlock_t *lock_;
	unsigned long flags_;
};

void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	u32 *shared = &gc->mask_cache;
	unsigned long mask_reg = ct[0].regs.mask;
	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			ct[i].mask_cache = &ct[i].mask_cache_priv;
			if (flags & IRQ_GC_INIT_MASK_CACHE)
				*ct[i].mask_cache = gc_read(gc, ct[i].regs.mask);
		} else {
			ct[i].mask_cache = shared;
			if (flags & IRQ_GC_INIT_MASK_CACHE)
				*ct[i].mask_cache = gc_read(gc, mask_reg);
		}
	}
}

void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
			   void *reg_base, irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = static_cast<unsigned int>(num_ct);
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	gc->chip_types[0].chip.name = name;
	gc->chip_types[0].handler = handler;
}

void set_line_mask(struct irq_chip_generic *gc, struct irq_data *d, unsigned int bit, enum irq_gc_flags flags)
{
	if (flags & IRQ_GC_NO_MASK)
		return;
	const struct irq_chip *chip = &gc->chip_types[0].chip;
	if (chip->irq_calc_mask)
		chip->irq_calc_mask(d);
	else
		d->mask = 1u << bit;
}

struct irq_data *bank_line(struct irq_chip_generic *gc)
{
	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);
	if (!gc->installed)
		return nullptr;
	unsigned int hw = gc->irq_base + static_cast<unsigned int>(__builtin_ctzl(gc->installed));
	unsigned int virq = irq_find_mapping(gc->domain, hw);
	return virq ? irq_get_irq_data(virq) : nullptr;
}

} // namespace

extern "C" {

void irq_gc_noop(struct irq_data *)
{
}

void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, d->mask, ct->regs.disable);
	*ct->mask_cache &= ~d->mask;
}

void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	*ct->mask_cache |= d->mask;
	gc_write(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	*ct->mask_cache &= ~d->mask;
	gc_write(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, d->mask, ct->regs.enable);
	*ct->mask_cache |= d->mask;
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, d->mask, ct->regs.ack);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, ~d->mask, ct->regs.ack);
}

void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, d->mask, ct->regs.mask);
	gc_write(gc, d->mask, ct->regs.ack);
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	gc_guard g(gc);
	gc_write(gc, d->mask, ct->regs.eoi);
}

int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = gc_of(d);
	if (!(d->mask & gc->wake_enabled))
		return -EINVAL;
	gc_guard g(gc);
	if (on)
		gc->wake_active |= d->mask;
	else
		gc->wake_active &= ~d->mask;
	return 0;
}

u32 irq_readl_be(void *addr)
{
	return __builtin_bswap32(plain_readl(addr));
}

void irq_writel_be(u32 val, void *addr)
{
	plain_writel(__builtin_bswap32(val), addr);
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void *reg_base, irq_flow_handler_t handler)
{
	size_t sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * static_cast<size_t>(num_ct);
	struct irq_chip_generic *gc = static_cast<struct irq_chip_generic *>(kzalloc(sz, GFP_KERNEL));
	if (gc)
		irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;
	unsigned long irqflags;
	raw_spin_lock_irqsave(&gc_lock, irqflags);
	list_add_tail(&gc->list, &gc_list);
	raw_spin_unlock_irqrestore(&gc_lock, irqflags);

	irq_gc_init_mask_cache(gc, flags);
	for (unsigned int i = 0; i < 32; i++) {
		if (!(msk & (1u << i)))
			continue;
		unsigned int irq = gc->irq_base + i;
		struct irq_data *d = irq_get_irq_data(irq);
		if (!d)
			continue;
		set_line_mask(gc, d, i, flags);
		irq_set_chip_and_handler(irq, &ct->chip, ct->handler);
		irq_set_chip_data(irq, gc);
		irq_modify_status(irq, clr, set);
	}
	gc->irq_cnt = msk ? 32u - static_cast<unsigned int>(__builtin_clz(msk)) : 0;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
	unsigned long irqflags;
	raw_spin_lock_irqsave(&gc_lock, irqflags);
	list_del(&gc->list);
	raw_spin_unlock_irqrestore(&gc_lock, irqflags);

	for (unsigned int i = 0; i < 32; i++) {
		if (!(msk & (1u << i)))
			continue;
		unsigned int irq = gc->irq_base + i;
		irq_set_handler(irq, nullptr);
		/* Cannot fail: the chip's interrupts got their descriptors with it. */
		(void)irq_set_chip(irq, &no_irq_chip);
		irq_set_chip_data(irq, nullptr);
		irq_modify_status(irq, clr, set);
	}
}

int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = gc_of(d);
	for (unsigned int i = 0; i < gc->num_ct; i++) {
		struct irq_chip_type *ct = &gc->chip_types[i];
		if (ct->type & type) {
			d->chip = &ct->chip;
			irq_data_to_desc(d)->handle_irq = ct->handler;
			return 0;
		}
	}
	return -EINVAL;
}

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				   enum irq_gc_flags gcflags)
{
	if (d->gc)
		return -EBUSY;
	if (irqs_per_chip <= 0)
		return -EINVAL;
	unsigned int per = static_cast<unsigned int>(irqs_per_chip);
	unsigned int numchips = (d->revmap_size + per - 1) / per;
	if (!numchips)
		return -EINVAL;

	size_t gc_sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * static_cast<size_t>(num_ct);
	size_t head = sizeof(struct irq_domain_chip_generic) + numchips * sizeof(struct irq_chip_generic *);
	head = (head + alignof(struct irq_chip_generic) - 1) & ~(alignof(struct irq_chip_generic) - 1);
	char *block = static_cast<char *>(kzalloc(head + numchips * gc_sz, GFP_KERNEL));
	if (!block)
		return -ENOMEM;
	struct irq_domain_chip_generic *dgc = reinterpret_cast<struct irq_domain_chip_generic *>(block);
	dgc->irqs_per_chip = per;
	dgc->num_chips = numchips;
	dgc->irq_flags_to_clear = clr;
	dgc->irq_flags_to_set = set;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	char *p = block + head;
	for (unsigned int i = 0; i < numchips; i++, p += gc_sz) {
		struct irq_chip_generic *gc = reinterpret_cast<struct irq_chip_generic *>(p);
		dgc->gc[i] = gc;
		irq_init_generic_chip(gc, name, num_ct, i * per, nullptr, handler);
		gc->domain = d;
		if (gcflags & IRQ_GC_BE_IO) {
			gc->reg_readl = irq_readl_be;
			gc->reg_writel = irq_writel_be;
		}
		unsigned long irqflags;
		raw_spin_lock_irqsave(&gc_lock, irqflags);
		list_add_tail(&gc->list, &gc_list);
		raw_spin_unlock_irqrestore(&gc_lock, irqflags);
	}
	d->name = name;
	return 0;
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc)
		return nullptr;
	unsigned int idx = hw_irq / dgc->irqs_per_chip;
	return idx < dgc->num_chips ? dgc->gc[idx] : nullptr;
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq)
{
	struct irq_domain_chip_generic *dgc = d->gc;
	if (!dgc)
		return -ENODEV;
	unsigned long idx = hw_irq / dgc->irqs_per_chip;
	if (idx >= dgc->num_chips)
		return -EINVAL;
	struct irq_chip_generic *gc = dgc->gc[idx];
	unsigned int bit = static_cast<unsigned int>(hw_irq % dgc->irqs_per_chip);
	if (gc->unused & (1UL << bit))
		return -ENOTSUPP;
	if (gc->installed & (1UL << bit))
		return -EBUSY;

	struct irq_chip_type *ct = gc->chip_types;
	if (!gc->installed) {
		gc_guard g(gc);
		irq_gc_init_mask_cache(gc, dgc->gc_flags);
	}
	gc->installed |= 1UL << bit;

	struct irq_data *data = irq_get_irq_data(virq);
	if (!data)
		return -EINVAL;
	set_line_mask(gc, data, bit, dgc->gc_flags);
	irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, nullptr, nullptr);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

constexpr struct irq_domain_ops irq_generic_chip_ops = {
	.map = irq_map_generic_chip,
	.xlate = irq_domain_xlate_onetwocell,
};

/* System-core hooks: one CPU runs, interrupts are off. */

int irq_gc_suspend(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_suspend) {
			struct irq_data *data = bank_line(gc);
			if (data)
				ct->chip.irq_suspend(data);
		}
	}
	return 0;
}

void irq_gc_resume(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_resume) {
			struct irq_data *data = bank_line(gc);
			if (data)
				ct->chip.irq_resume(data);
		}
	}
}

void irq_gc_shutdown(void)
{
	struct irq_chip_generic *gc;
	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;
		if (ct->chip.irq_pm_shutdown) {
			struct irq_data *data = bank_line(gc);
			if (data)
				ct->chip.irq_pm_shutdown(data);
		}
	}
}

} // extern "C"

namespace {

constexpr struct syscore_ops irq_gc_syscore_ops = {
	.suspend = irq_gc_suspend,
	.resume = irq_gc_resume,
	.shutdown = irq_gc_shutdown,
};

int __init irq_gc_init_ops(void)
{
	register_syscore_ops(&irq_gc_syscore_ops);
	return 0;
}

} // namespace

device_initcall(irq_gc_init_ops);
