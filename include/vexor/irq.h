/*
 * Interrupt lines as controller drivers see them: the operation table of an
 * interrupt controller (irq_chip), the line data its callbacks receive
 * (irq_data), the line state bits, the flow handlers that decide in which
 * order a line is acknowledged, masked and handled, and the setters that
 * attach a chip and a flow handler to a line.  The descriptors themselves
 * are in vexor/irqdesc.h; drivers request handlers through vexor/interrupt.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/irqnr.h>
#include <vexor/irqreturn.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct irqaction;

typedef unsigned long irq_hw_number_t;

/* A flow handler: what the entry calls for one interrupt on the line. */
typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

/* Trigger types: a line's trigger bits, and the trigger bits of a request. */
#define IRQ_TRIGGER_NONE    0x0u
#define IRQ_TRIGGER_RISING  0x1u
#define IRQ_TRIGGER_FALLING 0x2u
#define IRQ_TRIGGER_BOTH    0x3u
#define IRQ_TRIGGER_HIGH    0x4u
#define IRQ_TRIGGER_LOW     0x8u
#define IRQ_TRIGGER_LEVEL   0xCu
#define IRQ_TRIGGER_SENSE   0xFu

/* Line state word: the controller-side state of a line. */
#define LINE_TRIGGER_MASK   0xFu
#define LINE_NOBALANCING    0x400u
#define LINE_PER_CPU        0x800u
#define LINE_AFFINITY_SET   0x1000u
#define LINE_LEVEL          0x2000u
#define LINE_WAKEUP_STATE   0x4000u
#define LINE_MOVE_ANYCTX    0x8000u
#define LINE_DISABLED       0x10000u
#define LINE_MASKED         0x20000u
#define LINE_INPROGRESS     0x40000u
#define LINE_WAKEUP_ARMED   0x80000u

/* Settings word of a line. */
#define IRQ_LEVEL           0x100u
#define IRQ_PER_CPU         0x200u
#define IRQ_NOPROBE         0x400u
#define IRQ_NOREQUEST       0x800u
#define IRQ_NOAUTOEN        0x1000u
#define IRQ_NOBALANCING     0x2000u
#define IRQ_MOVE_ANYCTX     0x4000u
#define IRQ_NESTED          0x8000u
#define IRQ_NOTHREAD        0x10000u
#define IRQ_PERCPU_DEVID    0x20000u
#define IRQ_POLLED          0x40000u
/* The settings that irq_modify_status may change. */
#define IRQ_MODIFY_MASK     0x7FF0Fu

/* Chip flags. */
#define CHIP_SET_TYPE_MASKED   0x1u
#define CHIP_EOI_IF_HANDLED    0x2u
#define CHIP_MASK_ON_SUSPEND   0x4u
#define CHIP_ONOFFLINE_ENABLED 0x8u
#define CHIP_SKIP_SET_WAKE     0x10u
#define CHIP_ONESHOT_SAFE      0x20u
#define CHIP_EOI_THREADED      0x40u

/* Results of irq_set_affinity and irq_set_type; negative numbers are errors. */
enum {
	CHIP_SET_OK = 0,	/* done; the core records the new value */
	CHIP_SET_NOCOPY = 1,	/* done; the chip recorded the value itself */
	CHIP_SET_DONE = 2,	/* done; the core records it, nothing further */
};

/* The part of a descriptor that stays with the line whatever chip it has. */
struct irq_common_data {
	u32 state_use_accessors;	/* line state word, LINE_* */
};

/*
 * The line data: what every chip callback receives.  Changed under the
 * descriptor lock; mask is precomputed for generic chips, 0 otherwise.
 */
struct irq_data {
	u32 mask;
	unsigned int irq;
	irq_hw_number_t hwirq;
	int node;
	struct irq_common_data *common;
	const struct irq_chip *chip;		/* never null: no_irq_chip when none */
	struct irq_domain *domain;
	void *handler_data;
	void *chip_data;
	struct msi_desc *msi_desc;
	struct cpumask affinity;
};

/*
 * An interrupt controller's operations.  Every slot may be empty unless said
 * otherwise; the core chooses a fallback for an empty slot as noted.  All are
 * called with the descriptor lock held (the per-CPU flows hold none and touch
 * only per-CPU controller state), except irq_bus_lock/irq_bus_sync_unlock,
 * which bracket the descriptor lock, and irq_print_chip.  None may sleep
 * except the bus pair.
 */
struct irq_chip {
	const char *name = nullptr;
	unsigned int (*irq_startup)(struct irq_data *data) = nullptr;	/* empty: the enable sequence */
	void (*irq_shutdown)(struct irq_data *data) = nullptr;		/* empty: irq_disable, else irq_mask */
	void (*irq_enable)(struct irq_data *data) = nullptr;		/* empty: irq_unmask */
	void (*irq_disable)(struct irq_data *data) = nullptr;		/* empty: lazy disable */
	void (*irq_ack)(struct irq_data *data) = nullptr;
	void (*irq_mask)(struct irq_data *data) = nullptr;		/* required by level, edge, fast-EOI flows */
	void (*irq_mask_ack)(struct irq_data *data) = nullptr;		/* empty: irq_mask then irq_ack */
	void (*irq_unmask)(struct irq_data *data) = nullptr;
	void (*irq_eoi)(struct irq_data *data) = nullptr;
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force) = nullptr;
	int (*irq_retrigger)(struct irq_data *data) = nullptr;		/* non-zero: raised again */
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type) = nullptr;
	int (*irq_set_wake)(struct irq_data *data, unsigned int on) = nullptr;
	void (*irq_bus_lock)(struct irq_data *data) = nullptr;		/* may sleep */
	void (*irq_bus_sync_unlock)(struct irq_data *data) = nullptr;	/* may sleep */
	void (*irq_cpu_online)(struct irq_data *data) = nullptr;
	void (*irq_cpu_offline)(struct irq_data *data) = nullptr;
	void (*irq_suspend)(struct irq_data *data) = nullptr;
	void (*irq_resume)(struct irq_data *data) = nullptr;
	void (*irq_pm_shutdown)(struct irq_data *data) = nullptr;
	void (*irq_calc_mask)(struct irq_data *data) = nullptr;
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p) = nullptr;
	int (*irq_request_resources)(struct irq_data *data) = nullptr;
	void (*irq_release_resources)(struct irq_data *data) = nullptr;
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg) = nullptr;
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg) = nullptr;
	int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state) = nullptr;
	int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state) = nullptr;
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info) = nullptr;
	unsigned long flags = 0;
};

/* Line data accessors. */
static inline u32 __irqd_state(const struct irq_data *d) { return d->common->state_use_accessors; }
static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return __irqd_state(d) & LINE_TRIGGER_MASK; }
static inline bool irqd_is_per_cpu(const struct irq_data *d) { return __irqd_state(d) & LINE_PER_CPU; }
static inline bool irqd_can_balance(const struct irq_data *d)
{
	return !(__irqd_state(d) & (LINE_PER_CPU | LINE_NOBALANCING));
}
static inline bool irqd_affinity_was_set(const struct irq_data *d) { return __irqd_state(d) & LINE_AFFINITY_SET; }
static inline bool irqd_is_level_type(const struct irq_data *d) { return __irqd_state(d) & LINE_LEVEL; }
static inline bool irqd_is_wakeup_set(const struct irq_data *d) { return __irqd_state(d) & LINE_WAKEUP_STATE; }
static inline bool irqd_irq_disabled(const struct irq_data *d) { return __irqd_state(d) & LINE_DISABLED; }
static inline bool irqd_irq_masked(const struct irq_data *d) { return __irqd_state(d) & LINE_MASKED; }
static inline bool irqd_irq_inprogress(const struct irq_data *d) { return __irqd_state(d) & LINE_INPROGRESS; }
static inline bool irqd_is_wakeup_armed(const struct irq_data *d) { return __irqd_state(d) & LINE_WAKEUP_ARMED; }
static inline irq_hw_number_t irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }
static inline const struct irq_chip *irq_data_get_irq_chip(const struct irq_data *d) { return d->chip; }
static inline void *irq_data_get_irq_chip_data(const struct irq_data *d) { return d->chip_data; }
static inline void *irq_data_get_irq_handler_data(const struct irq_data *d) { return d->handler_data; }
static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return &d->affinity; }

#ifdef __cplusplus
extern "C" {
#endif

extern const struct irq_chip no_irq_chip;
extern const struct irq_chip dummy_irq_chip;
extern struct cpumask irq_default_affinity;

/* Flow handlers. */
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

/* Setters; those that set a chip may sleep, the others may be called anywhere. */
[[nodiscard]] int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_cpu_online(void);
void irq_cpu_offline(void);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);

const struct irq_chip *irq_get_chip(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
void *irq_get_handler_data(unsigned int irq);

/* Numbers. */
[[nodiscard]] int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, void *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
void irq_mark_irq(unsigned int irq);
[[nodiscard]] int irq_set_percpu_devid(unsigned int irq);

/* The platform's interrupt entry for one decoded number: irq_enter, generic_handle_irq, irq_exit. */
void do_IRQ(unsigned int irq);
/* The platform's acknowledgement of an interrupt without handler. */
void ack_bad_irq(unsigned int irq);

#ifdef __cplusplus
}
#endif

static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_modify_status(irq, 0, IRQ_NESTED);
	else
		irq_modify_status(irq, IRQ_NESTED, 0);
}

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

/*
 * Generic chips: a bank of 32-bit registers with one bit per line.  The
 * driver gives register offsets and gets chip operations that write them,
 * with a cached copy of the mask register.
 */
struct irq_domain;

/* Register offsets of one chip type, relative to the bank's base. */
struct irq_chip_regs {
	unsigned long enable;
	unsigned long disable;
	unsigned long mask;
	unsigned long ack;
	unsigned long eoi;
	unsigned long type;
	unsigned long polarity;
};

/* One kind of line of a bank; the driver fills chip, usually with the irq_gc_* blocks. */
struct irq_chip_type {
	struct irq_chip chip;
	struct irq_chip_regs regs;
	irq_flow_handler_t handler;
	u32 type;		/* trigger types served */
	u32 mask_cache_priv;
	u32 *mask_cache;	/* the bank's shared cache or mask_cache_priv */
};

/*
 * One bank of up to 32 lines.  The caches and masks are guarded by lock,
 * which is taken under the descriptor lock; list is guarded by gc_lock.
 */
struct irq_chip_generic {
	raw_spinlock_t lock;
	void *reg_base;
	u32 (*reg_readl)(void *addr);
	void (*reg_writel)(u32 val, void *addr);
	unsigned int irq_base;
	unsigned int irq_cnt;
	u32 mask_cache;
	u32 type_cache;
	u32 polarity_cache;
	u32 wake_enabled;
	u32 wake_active;
	unsigned int num_ct;
	void *private_data;
	unsigned long installed;
	unsigned long unused;
	struct irq_domain *domain;
	struct list_head list;
	struct irq_chip_type chip_types[];
};

/* Flags of a bank's set-up. */
enum irq_gc_flags {
	IRQ_GC_INIT_MASK_CACHE = 0x1,
	IRQ_GC_INIT_NESTED_LOCK = 0x2,
	IRQ_GC_MASK_CACHE_PER_TYPE = 0x4,
	IRQ_GC_NO_MASK = 0x8,
	IRQ_GC_BE_IO = 0x10,
};

/* The banks of a domain, hung on it. */
struct irq_domain_chip_generic {
	unsigned int irqs_per_chip;
	unsigned int num_chips;
	unsigned int irq_flags_to_clear;
	unsigned int irq_flags_to_set;
	enum irq_gc_flags gc_flags;
	struct irq_chip_generic *gc[];
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct irq_domain_ops irq_generic_chip_ops;

void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int nr_ct, unsigned int irq_base,
						void *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
			    unsigned int set);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				   enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq);
u32 irq_readl_be(void *addr);
void irq_writel_be(u32 val, void *addr);

/* System-core hooks of all banks. */
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);

#ifdef __cplusplus
}
#endif

/*
 * The record of a line served by a generic chip.  The chip lives, mutable,
 * in the bank's own record; the core holds it only as const.
 */
static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
	return container_of(const_cast<struct irq_chip *>(d->chip), struct irq_chip_type, chip);
}
