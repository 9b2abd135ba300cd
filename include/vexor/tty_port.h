/*
 * The generic open, close and hangup of terminal ports, the port's life
 * and its links to a driver's lines.  The record is in tty.h.
 */
#pragma once

#include <vexor/tty.h>

struct attribute_group;
struct device;
struct file;

/* Port flags (tty_port.flags); the serial core defines further bits. */
#define ASYNCB_HUP_NOTIFY	0	/* a blocked open ended by hangup or close fails with EAGAIN */
#define ASYNCB_CLOSING		27	/* the last close is in progress */
#define ASYNCB_NORMAL_ACTIVE	29	/* open for normal use */
#define ASYNCB_INITIALIZED	31	/* the hardware is activated */
#define ASYNC_HUP_NOTIFY	(1UL << ASYNCB_HUP_NOTIFY)
#define ASYNC_CLOSING		(1UL << ASYNCB_CLOSING)
#define ASYNC_NORMAL_ACTIVE	(1UL << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_INITIALIZED	(1UL << ASYNCB_INITIALIZED)

#define ASYNC_CLOSING_WAIT_NONE	0xffff	/* closing_wait: do not wait for output at the last close */

#ifdef __cplusplus
extern "C" {
#endif

void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					struct device *parent);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					     struct device *parent, void *drvdata,
					     const struct attribute_group **attr_grp);
/* An install slot: the line's port, then the standard install. */
[[nodiscard]] int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
[[nodiscard]] int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
/* Drops a reference; the last frees the port (its destruct slot, else kfree). */
void tty_port_put(struct tty_port *port);
static inline struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port && atomic_inc_not_zero(&port->refcount))
		return port;
	return nullptr;
}
/* The attached terminal with a reference, or null. */
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
void tty_port_hangup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
/* Called with tty_lock held, which blocking waits drop while asleep. */
[[nodiscard]] int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
[[nodiscard]] int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);

#ifdef __cplusplus
}
#endif
