/*
 * Panic, oops framing and taint: the end of the running system and its
 * settings, the brackets around a fatal report, and the record of what made
 * the kernel's state untrustworthy.  The warning entry points are in
 * vexor/bug.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/notifier.h>

/* Taint flags: bit numbers of tainted_mask (the letters are in print_tainted). */
#define TAINT_FORCED_MODULE 1    /* F: a module loaded by force */
#define TAINT_BAD_PAGE      5    /* B: bad page state or slab corruption */
#define TAINT_UNSAFE_PARAM  6    /* U: an unsafe parameter was set */
#define TAINT_DIE           7    /* D: an oops */
#define TAINT_WARN          9    /* W: a warning */
#define TAINT_STAGING       10   /* C: a staging module */
#define TAINT_OOT_MODULE    12   /* O: an out-of-tree module */

/* Second argument of add_taint. */
#define LOCKDEP_STILL_OK   0
#define LOCKDEP_NOW_UNRELIABLE 1

#ifdef __cplusplus
extern "C" {
#endif

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;
extern u32 tainted_mask;
extern char dump_stack_arch_desc_str[128];

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
[[noreturn]] void panic_smp_self_stop(void);

void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
/* "Not tainted" or "Tainted: " and one letter or blank per flag; a static buffer. */
const char *print_tainted(void);

void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);

void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);

#ifdef __cplusplus
}
#endif
