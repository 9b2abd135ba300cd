/*
 * printk: every kernel message goes into the log ring as one record with a
 * level, a facility, a sequence number and a timestamp, and from there to
 * the consoles.  A message may start with a level prefix (KERN_ERR ...);
 * without a final newline it stays open for the same task's next fragment.
 */
#pragma once

#include <stdarg.h>
#include <vexor/compiler.h>
#include <vexor/types.h>

#define KERN_SOH     "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG   KERN_SOH "0"
#define KERN_ALERT   KERN_SOH "1"
#define KERN_CRIT    KERN_SOH "2"
#define KERN_ERR     KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE  KERN_SOH "5"
#define KERN_INFO    KERN_SOH "6"
#define KERN_DEBUG   KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT    KERN_SOH "c"

#define LOGLEVEL_SCHED   -2 /* from the scheduler: no console output */
#define LOGLEVEL_DEFAULT -1 /* from the prefix, else the default level */
#define LOGLEVEL_EMERG   0
#define LOGLEVEL_ERR     3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE  5
#define LOGLEVEL_INFO    6
#define LOGLEVEL_DEBUG   7

/* The four console levels, as the sysctl file "printk" shows them. */
#define console_loglevel         (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

/* The level character of a prefix at the start of s, or 0. */
static inline int printk_get_level(const char *s)
{
	if (s[0] == KERN_SOH_ASCII && s[1]) {
		switch (s[1]) {
		case '0': case '1': case '2': case '3':
		case '4': case '5': case '6': case '7':
		case 'd': case 'c':
			return s[1];
		}
	}
	return 0;
}

static inline const char *printk_skip_level(const char *s)
{
	return printk_get_level(s) ? s + 2 : s;
}

#ifdef __cplusplus
extern "C" {
#endif

extern int console_printk[4];
extern bool printk_time;
extern int oops_in_progress;
/* Milliseconds of busy-wait before each message ("printk_delay", 0 to 10000). */
extern int printk_delay_msec;
extern struct ratelimit_state printk_ratelimit_state;

int printk(const char *fmt, ...) __printf(1, 2) __cold;
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args)
	__printf(5, 0);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...) __printf(5, 6);
int early_printk(const char *fmt, ...) __printf(1, 2);
/* For callers holding scheduler or timekeeping locks: the consoles are left to this CPU's next irq-work run. */
int printk_deferred(const char *fmt, ...) __printf(1, 2);
/* Wakes the log readers from any context (through irq-work). */
void wake_up_klogd(void);
/* Nonzero when a rate-limited message may be printed now. */
int __printk_ratelimit(const char *func);
/* True, and the time noted, when *caller_jiffies is 0 or older than interval_msecs. */
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);

#ifdef __cplusplus
}
#endif

#define printk_ratelimit() __printk_ratelimit(__func__)

#define pr_emerg(fmt, ...)   printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...)   printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...)    printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...)     printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...)    printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...)  printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...)    printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...)    printk(KERN_CONT fmt, ##__VA_ARGS__)
/* Debug messages compile in every build and are stored only with DEBUG defined. */
#ifdef DEBUG
#define pr_debug(fmt, ...)   printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...)   ({ if (0) printk(KERN_DEBUG fmt, ##__VA_ARGS__); 0; })
#endif
