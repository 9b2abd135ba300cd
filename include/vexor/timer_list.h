/*
 * The text of /proc/timer_list and of the sleep-time histogram.  Until the
 * sequence files exist the text goes to a caller's buffer (cut off when
 * full) or, with none, to the kernel log.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/time.h>
#include <vexor/types.h>

struct timer_list_out {
	char *buf;
	size_t size;
	size_t len;
};

/* The file's iterator: cpu -1 is the header position of a pass. */
struct timer_list_iter {
	int cpu;
	bool second_pass;
	ktime_t now;
};

#ifdef __cplusplus
extern "C" {
#endif

bool timer_list_start(struct timer_list_iter *iter, long pos);
bool timer_list_next(struct timer_list_iter *iter);
void timer_list_show(struct timer_list_out *m, const struct timer_list_iter *iter);
void timer_list_show_all(struct timer_list_out *m);
void sysrq_timer_list_show(void);
/* Timekeeping, with every sleep time it injects. */
void tk_debug_account_sleep_time(struct timespec64 *t);
void tk_debug_show_sleep_time(struct timer_list_out *m);

#ifdef __cplusplus
}
#endif
