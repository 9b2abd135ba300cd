/*
 * Interrupt domains: creating and removing domains, associating hardware
 * numbers with interrupt numbers (eagerly for legacy and simple domains,
 * lazily from specifiers), and the reverse lookup a controller's entry uses
 * to turn a pending hardware number into an interrupt number.  The domain
 * list and associations are serialised by irq_domain_mutex, the tree maps
 * by revmap_trees_mutex; lookups take no lock.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/irqdomain.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/slab.h>

namespace {

LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);
struct irq_domain *irq_default_domain;

/* Device nodes are opaque here: they are named by their address. */
const char *node_name(struct device_node *node, char *buf, size_t len)
{
	if (!node)
		return "<no-node>";
	snprintf(buf, len, "%p", static_cast<void *>(node));
	return buf;
}

bool tree_empty(struct irq_domain *domain)
{
	void *first;
	return radix_tree_gang_lookup(&domain->revmap_tree, &first, 0, 1) == 0;
}

} // namespace

extern "C" {

constexpr struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, irq_hw_number_t hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
	size_t bytes = sizeof(struct irq_domain) + sizeof(unsigned int) * static_cast<size_t>(size);
	struct irq_domain *domain = static_cast<struct irq_domain *>(kzalloc(bytes, GFP_KERNEL));
	if (WARN_ON(!domain))
		return nullptr;
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->of_node = of_node;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = static_cast<unsigned int>(size);
	domain->revmap_direct_max_irq = static_cast<unsigned int>(direct_max);

	mutex_lock(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	mutex_unlock(&irq_domain_mutex);
	return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
	mutex_lock(&irq_domain_mutex);
	WARN_ON(!tree_empty(domain));
	list_del(&domain->link);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	mutex_unlock(&irq_domain_mutex);
	kfree(domain);
}

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node, static_cast<int>(size), size, 0, ops, host_data);
	if (domain && first_irq > 0)
		irq_domain_associate_many(domain, first_irq, 0, static_cast<int>(size));
	return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, irq_hw_number_t first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain =
		__irq_domain_add(of_node, static_cast<int>(first_hwirq + size), first_hwirq + size, 0, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, static_cast<int>(size));
	return domain;
}

void irq_set_default_host(struct irq_domain *host)
{
	irq_default_domain = host;
}

struct irq_domain *irq_find_host(struct device_node *node)
{
	struct irq_domain *found = nullptr;
	mutex_lock(&irq_domain_mutex);
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, link) {
		bool match = h->ops->match ? h->ops->match(h, node) != 0 : node && h->of_node == node;
		if (match) {
			found = h;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return found;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n",
		 static_cast<unsigned int>(hwirq), domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	mutex_lock(&irq_domain_mutex);
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret != 0) {
			if (ret != -1)
				printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
				       domain->name, hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			mutex_unlock(&irq_domain_mutex);
			return ret;
		}
		/* The chip may have been set by the map operation. */
		if (!domain->name && irq_data->chip)
			domain->name = irq_data->chip->name;
	}

	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = virq;
	} else {
		mutex_lock(&revmap_trees_mutex);
		int err = radix_tree_insert(&domain->revmap_tree, static_cast<u32>(hwirq), irq_data);
		mutex_unlock(&revmap_trees_mutex);
		if (err) {
			/* Without a reverse mapping the line could never be found: undo. */
			if (domain->ops->unmap)
				domain->ops->unmap(domain, virq);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			mutex_unlock(&irq_domain_mutex);
			return err;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count)
{
	for (int i = 0; i < count; i++) {
		unsigned int irq = irq_base + static_cast<unsigned int>(i);
		irq_hw_number_t hwirq = hwirq_base + static_cast<unsigned int>(i);
		int err = irq_domain_associate(domain, irq, hwirq);
		if (err)
			pr_err("irq: IRQ %u not associated with hwirq %lu: %d\n", irq, hwirq, err);
	}
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	irq_hw_number_t hwirq = irq_data->hwirq;
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = 0;
	} else {
		mutex_lock(&revmap_trees_mutex);
		radix_tree_delete(&domain->revmap_tree, static_cast<u32>(hwirq));
		mutex_unlock(&revmap_trees_mutex);
	}
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	int virq = irq_alloc_desc_from(1, 0);
	if (virq <= 0)
		return 0;
	unsigned int v = static_cast<unsigned int>(virq);
	if (v >= domain->revmap_direct_max_irq) {
		printk(KERN_ERR "irq: ERROR: no free irqs available below %i maximum\n",
		       domain->revmap_direct_max_irq);
		irq_free_desc(v);
		return 0;
	}
	if (irq_domain_associate(domain, v, v)) {
		irq_free_desc(v);
		return 0;
	}
	return v;
}

unsigned int irq_create_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
		return 0;
	}
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq)
		return virq;

	unsigned int hint = static_cast<unsigned int>(hwirq % static_cast<unsigned int>(nr_irqs));
	if (hint == 0)
		hint++;
	int got = irq_alloc_desc_from(hint, 0);
	if (got <= 0 && hint > 1)
		got = irq_alloc_desc_from(1, 0);
	if (got <= 0)
		return 0;
	virq = static_cast<unsigned int>(got);
	if (irq_domain_associate(domain, virq, hwirq)) {
		irq_free_desc(virq);
		return 0;
	}
	return virq;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count)
{
	int ret = irq_alloc_descs(static_cast<int>(irq_base), irq_base, static_cast<unsigned int>(count), 0);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_domain *domain = irq_data->np ? irq_find_host(irq_data->np) : irq_default_domain;
	if (!domain) {
		char buf[24];
		printk(KERN_WARNING "irq: no irq domain found for %s !\n", node_name(irq_data->np, buf, sizeof(buf)));
		return 0;
	}

	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TRIGGER_NONE;
	if (!domain->ops->xlate) {
		hwirq = irq_data->args[0];
	} else if (domain->ops->xlate(domain, irq_data->np, irq_data->args,
				      static_cast<unsigned int>(irq_data->args_count), &hwirq, &type)) {
		return 0;
	}

	unsigned int virq = irq_create_mapping(domain, hwirq);
	if (!virq)
		return virq;
	struct irq_data *d = irq_get_irq_data(virq);
	if (type != IRQ_TRIGGER_NONE && d && type != irqd_get_trigger_type(d))
		(void)irq_set_irq_type(virq, type);
	return virq;
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	irq_domain_disassociate(domain, virq);
	irq_free_desc(virq);
}

unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_domain_get_irq_data(domain, static_cast<unsigned int>(hwirq));
		if (data && data->hwirq == hwirq)
			return static_cast<unsigned int>(hwirq);
	}
	if (hwirq < domain->revmap_size)
		return domain->linear_revmap[hwirq];
	struct irq_data *data =
		static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, static_cast<u32>(hwirq)));
	return data ? data->irq : 0;
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *data = irq_get_irq_data(virq);
	return data && data->domain == domain ? data : nullptr;
}

void irq_domain_set_info(struct irq_domain *, unsigned int virq, irq_hw_number_t, const struct irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
	irq_set_chip_and_handler_name(virq, chip, handler, handler_name);
	irq_set_chip_data(virq, chip_data);
	irq_set_handler_data(virq, handler_data);
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TRIGGER_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TRIGGER_SENSE;
	return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TRIGGER_SENSE : IRQ_TRIGGER_NONE;
	return 0;
}

} // extern "C"
