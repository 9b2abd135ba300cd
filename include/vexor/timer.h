/*
 * Tick-resolution one-shot timers (the timer wheel).  A timer's expiry is a
 * jiffies value; it lives on the timer base of the CPU named in its flags
 * and its callback runs in that CPU's TIMER softirq.  Every operation here
 * may be called from any context and none sleeps, except del_timer_sync
 * from hard interrupts for timers without TIMER_IRQSAFE.  The per-tick entry
 * points are for the tick layer.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/jiffies.h>
#include <vexor/ktime.h>
#include <vexor/list.h>
#include <vexor/types.h>

/*
 * Flags: bits 0-18 the owning base's CPU; MIGRATING while a requeue moves
 * the timer between bases; DEFERRABLE timers never wake an idle CPU;
 * IRQSAFE callbacks run with interrupts disabled.
 */
#define TIMER_CPUMASK    0x0007FFFFu
#define TIMER_MIGRATING  0x00080000u
#define TIMER_BASEMASK   (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00100000u
#define TIMER_IRQSAFE    0x00200000u

/*
 * A timer, embedded by its user.  Pending exactly while entry.pprev is set;
 * entry, expires and the base part of flags change under the owning base's
 * lock, function and data only while the timer is not pending.
 */
struct timer_list {
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(unsigned long data);
	unsigned long data;
	u32 flags;
	int slack;	/* jiffies mod_timer may add; -1: 1/256 of the delay */
};

#ifdef __cplusplus
extern "C" {
#endif

/* The name and key identify the timer for lock checking; they carry no behaviour here. */
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);

void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* -1 while this timer's callback runs on its base. */
int try_to_del_timer_sync(struct timer_list *timer);
/* Waits for a running callback; never with a lock the callback takes, never from it. */
int del_timer_sync(struct timer_list *timer);
void set_timer_slack(struct timer_list *timer, int slack_hz);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

/* Tickless idle, interrupts disabled: the next wheel or hrtimer event in ns. */
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
/* The tick: due hrtimers now, wheel timers in the TIMER softirq. */
void run_local_timers(void);
/* The tick's per-CPU work; user_tick is 1 when the tick interrupted user mode. */
void update_process_times(int user_tick);
void init_timers(void);
void timers_update_migration(bool update_nohz);

/* Non-zero: new timers may go to the CPU the scheduler proposes once the tick is tickless. */
extern unsigned int sysctl_timer_migration;

#ifdef __cplusplus
}
#endif

#define init_timer(timer) init_timer_key((timer), 0, #timer, nullptr)
#define init_timer_deferrable(timer) init_timer_key((timer), TIMER_DEFERRABLE, #timer, nullptr)

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}

static inline bool timer_pending(const struct timer_list *timer)
{
	return timer->entry.pprev != nullptr;
}
