/*
 * Terminal drivers: the driver record a driver allocates for its range of
 * lines, its operation table, and registration with the terminal core.
 */
#pragma once

#include <vexor/kdev_t.h>

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/types.h>
#include <uapi/termbits.h>

struct attribute_group;
struct cdev;
struct device_class;
struct device;
struct file;
struct file_operations;
struct inode;
struct module;
struct proc_dir_entry;
struct serial_icounter_struct;
struct tty_driver;
struct tty_port;
struct tty_struct;


#define TTY_DRIVER_MAGIC 0x5402

/*
 * A driver's operations.  Slots are called without spin locks held unless
 * said; each may sleep unless said.  A missing slot is skipped or takes
 * the default named beside it.
 */
struct tty_ops {
	/* The line's record, none or an error pointer; default: the ttys entry.  Under tty_mutex. */
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct inode *inode, int idx);
	/* 0 or an error; default tty_standard_install.  Under tty_mutex, the new record locked. */
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	/* Default: clear the ttys entry.  Under tty_mutex. */
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	/* 0 or an error; missing: the open fails with -ENODEV.  Under tty_lock. */
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	/* Under tty_mutex. */
	void (*shutdown)(struct tty_struct *tty);
	/* Last use of the record, from the release work. */
	void (*cleanup)(struct tty_struct *tty);
	/* Bytes accepted or an error; required for writing.  May be called with no lock but the write lock. */
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	/* 1 when taken; missing: write of one byte. */
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	/* Missing: 2048. */
	int (*write_room)(struct tty_struct *tty);
	/* Missing: 0. */
	int (*chars_in_buffer)(struct tty_struct *tty);
	/* The result, or -ENOIOCTLCMD to pass the request on. */
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	/* Under termios_rwsem written: must not take it.  Missing: hardware settings are refused. */
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	/* Under flow_lock (interrupts off): must not sleep. */
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	/* -1 on, 0 off, or a duration in milliseconds with TTY_DRIVER_HARDWARE_BREAK. */
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	/* Under termios_rwsem read. */
	void (*set_ldisc)(struct tty_struct *tty);
	/* timeout in jiffies, 0 = no limit. */
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	/* Missing: tty_do_resize. */
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*set_termiox)(struct tty_struct *tty, void *tnew);
	/* 0, -EINVAL to fall through, or an error. */
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	const struct file_operations *proc_fops;
};

/*
 * One terminal driver.  (m) tty_mutex guards ttys and the list link;
 * refcount is atomic.
 */
struct tty_driver {
	int magic;                          /* TTY_DRIVER_MAGIC */
	atomic_t refcount;                  /* 1 at allocation; each terminal record holds one */
	struct cdev **cdevs;                /* one per line, or a single one with TTY_DRIVER_DYNAMIC_ALLOC */
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;           /* the other half of a pty pair */
	struct tty_struct **ttys;           /* (m) */
	struct tty_port **ports;
	struct ktermios **termios;          /* saved settings per line */
	void *driver_state;
	const struct tty_ops *ops;
	struct list_head tty_drivers;       /* (m) link in tty_drivers */
};

/* tty_driver.flags */
#define TTY_DRIVER_INSTALLED		0x0001
#define TTY_DRIVER_RESET_TERMIOS	0x0002
#define TTY_DRIVER_REAL_RAW		0x0004
#define TTY_DRIVER_DYNAMIC_DEV		0x0008
#define TTY_DRIVER_DEVPTS_MEM		0x0010
#define TTY_DRIVER_HARDWARE_BREAK	0x0020
#define TTY_DRIVER_DYNAMIC_ALLOC	0x0040
#define TTY_DRIVER_UNNUMBERED_NODE	0x0080

/* tty_driver.type and subtype */
#define TTY_DRIVER_TYPE_SYSTEM		0x0001
#define TTY_DRIVER_TYPE_CONSOLE		0x0002
#define TTY_DRIVER_TYPE_SERIAL		0x0003
#define TTY_DRIVER_TYPE_PTY		0x0004
#define SYSTEM_TYPE_TTY			0x0001
#define SYSTEM_TYPE_CONSOLE		0x0002
#define SYSTEM_TYPE_SYSCONS		0x0003
#define PTY_TYPE_MASTER			0x0001
#define PTY_TYPE_SLAVE			0x0002

#ifdef __cplusplus
extern "C" {
#endif

/* A driver for lines lines: the record or an error pointer (-EINVAL, -ENOMEM). */
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
void tty_set_operations(struct tty_driver *driver, const struct tty_ops *op);
[[nodiscard]] int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
void put_tty_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
					void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
void tty_line_name(struct tty_driver *driver, int index, char *p);
/* The registered driver whose range holds device, with a reference and the line in *index; or none. */
struct tty_driver *tty_lookup_driver_by_devnum(dev_t device, int *index);
/* The same with tty_mutex held by the caller. */
struct tty_driver *__tty_lookup_driver_by_devnum(dev_t device, int *index);

#ifdef __cplusplus
}
#endif

static inline struct tty_driver *tty_alloc_driver(unsigned int lines, unsigned long flags)
{
	return __tty_alloc_driver(lines, nullptr, flags);
}

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	atomic_inc(&d->refcount);
	return d;
}
