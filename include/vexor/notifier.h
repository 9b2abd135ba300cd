/*
 * Notifier chains: priority-ordered lists of callback blocks that an owner
 * calls with an event number and a data pointer.  Atomic chains may be
 * called from any context, blocking chains from process context (their
 * callbacks may sleep), raw chains leave all locking to the owner, and
 * SRCU chains let callers sleep without a shared lock on the call path
 * (their heads are set up at run time: the SRCU domain is allocated).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/spinlock.h>
#include <vexor/rwsem.h>
#include <vexor/mutex.h>
#include <vexor/srcu.h>

#define NOTIFY_DONE      0x0000 /* nothing to do with this event */
#define NOTIFY_OK        0x0001 /* handled, go on */
#define NOTIFY_STOP_MASK 0x8000 /* stop the walk */
#define NOTIFY_BAD       (NOTIFY_STOP_MASK | 0x0002) /* veto */
#define NOTIFY_STOP      (NOTIFY_OK | NOTIFY_STOP_MASK)

struct notifier;
typedef int (*notifier_fn_t)(struct notifier *nb, unsigned long event, void *data);

struct notifier {
	notifier_fn_t callback;
	struct notifier *next;   /* written only by the chain code */
	int priority;            /* higher runs earlier */
};

struct atomic_notifier_head {
	raw_spinlock_t lock;
	struct notifier *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier *head;
};

struct raw_notifier_head {
	struct notifier *head;
};

/* mutex: changes; callers walk inside a read section of srcu. */
struct srcu_notifier_head {
	struct mutex mutex;
	struct srcu_struct srcu;
	struct notifier *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) \
	struct atomic_notifier_head name = { .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .head = nullptr }
#define BLOCKING_NOTIFIER_HEAD(name) \
	struct blocking_notifier_head name = { .rwsem = __RWSEM_INITIALIZER(name.rwsem), .head = nullptr }
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = { .head = nullptr }

/* An error travels through a chain as a stop result; the owner decodes it. */
static inline int notifier_from_errno(int err)
{
	return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

/* Saved registers of an exception and what notify_die tells the die chain. */
struct pt_regs;
struct die_report {
	struct pt_regs *regs;
	const char *str;
	int err;
	int trapnr;
	int signr;
};

#ifdef __cplusplus
extern "C" {
#endif

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier *nb);
[[nodiscard]] int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data,
				 int nr_to_call, int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier *nb);
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier *nb);
[[nodiscard]] int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier *nb);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data,
				   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier *nb);
[[nodiscard]] int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data,
			      int nr_to_call, int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data);

/* Stops the kernel when the SRCU domain cannot be set up. */
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
/* Releases the domain of a head that is no longer called. */
void srcu_cleanup_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier *nb);
[[nodiscard]] int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data,
			       int nr_to_call, int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data);

int register_die_notifier(struct notifier *nb);
[[nodiscard]] int unregister_die_notifier(struct notifier *nb);
int notify_die(int event, const char *str, struct pt_regs *regs, int err, int trap, int sig);

#ifdef __cplusplus
}
#endif
