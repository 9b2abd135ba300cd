/*
 * The text of /proc/timer_list and of the sleep-time histogram, for a
 * sequence file or, with none, the kernel log.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/time.h>
#include <vexor/types.h>

struct seq_file;

/* The file's iterator: cpu -1 is the header position of a pass. */
struct timer_list_iter {
	int cpu;
	bool second_pass;
	ktime_t now;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Every position of the file in order, into m (null: the kernel log). */
void timer_list_show_all(struct seq_file *m);
void sysrq_timer_list_show(void);
/* Timekeeping, with every sleep time it injects. */
void tk_debug_account_sleep_time(struct timespec64 *t);
void tk_debug_show_sleep_time(struct seq_file *m);

#ifdef __cplusplus
}
#endif
