/*
 * Consoles: drivers that write kernel messages synchronously.  A driver
 * fills a console record (usually static) and registers it; "console="
 * choices decide which consoles are enabled and which one is the console
 * device.  All output and every change of the list hold the console lock.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 0x01 /* replay the whole ring when registered */
#define CON_CONSDEV     0x02 /* the console device (/dev/console), first in the list */
#define CON_ENABLED     0x04
#define CON_BOOT        0x08 /* early console, retired when a real one arrives */
#define CON_ANYTIME     0x10 /* may be called while its CPU is offline */
#define CON_EXTENDED    0x40 /* gets records in the /dev/kmsg form */

/*
 * Called by the console layer with the console lock held and interrupts
 * off (write, unblank), or with the lock held (device, setup, match).
 * write must work in every context printk is called from.  Absent
 * operations are skipped; a console without setup needs none.
 */
struct console {
	char name[16];
	void (*write)(struct console *con, const char *s, unsigned int n);
	int (*read)(struct console *con, char *s, unsigned int n);
	struct tty_driver *(*device)(struct console *con, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *con, char *options);
	int (*match)(struct console *con, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
extern struct console *early_console;

void register_console(struct console *con);
int unregister_console(struct console *con);
[[nodiscard]] int add_preferred_console(const char *name, int idx, char *options);
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
struct tty_driver *console_device(int *index);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);

#ifdef __cplusplus
}
#endif
