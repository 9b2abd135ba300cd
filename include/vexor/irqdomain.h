/*
 * Interrupt domains: the translation between one controller's line numbers
 * (hardware numbers) and the system's interrupt numbers.  A controller
 * driver creates a domain with an irq_domain_ops table whose map operation
 * attaches chip and flow handler to each newly mapped number, then maps a
 * fixed range at once (legacy, simple) or lazily from device specifiers.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/list.h>
#include <vexor/radix-tree.h>
#include <vexor/irq.h>

struct device_node;
struct irq_domain;
struct irq_domain_chip_generic;

#define IRQ_DOMAIN_MAX_PARAMS 16

/* A device's interrupt specifier: the controller's node and its cells. */
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[IRQ_DOMAIN_MAX_PARAMS];
};

/*
 * A domain's operations; all are called with irq_domain_mutex held and may
 * sleep.  An empty match compares device nodes; an empty map attaches
 * nothing; an empty xlate takes cell 0 as the hardware number.  map's -1
 * refuses the mapping without a message.
 */
struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node) = nullptr;
	int (*map)(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw) = nullptr;
	void (*unmap)(struct irq_domain *d, unsigned int virq) = nullptr;
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type) = nullptr;
};

/*
 * One controller's mapping.  Fields up to the maps are set at creation; the
 * name is set on the first map under irq_domain_mutex; the tree map is
 * changed under revmap_trees_mutex and read without a lock; the linear map
 * is read without a lock.
 */
struct irq_domain {
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	struct device_node *of_node;
	struct irq_domain_chip_generic *gc;
	irq_hw_number_t hwirq_max;
	unsigned int revmap_direct_max_irq;
	unsigned int revmap_size;
	struct radix_tree revmap_tree;
	unsigned int linear_revmap[];
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct irq_domain_ops irq_domain_simple_ops;

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, irq_hw_number_t hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, irq_hw_number_t first_hwirq,
					 const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *host);
struct irq_domain *irq_find_host(struct device_node *node);

[[nodiscard]] int irq_domain_associate(struct irq_domain *domain, unsigned int irq, irq_hw_number_t hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count);
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq);
unsigned int irq_create_mapping(struct irq_domain *host, irq_hw_number_t hwirq);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count);
unsigned int irq_create_direct_mapping(struct irq_domain *host);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(struct irq_domain *host, irq_hw_number_t hwirq);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
			 const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler, void *handler_data,
			 const char *handler_name);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);

#ifdef __cplusplus
}
#endif

static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
						       const struct irq_domain_ops *ops, void *host_data)
{
	return __irq_domain_add(of_node, static_cast<int>(size), size, 0, ops, host_data);
}

static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node,
						     const struct irq_domain_ops *ops, void *host_data)
{
	return __irq_domain_add(of_node, 0, ~0UL, 0, ops, host_data);
}
