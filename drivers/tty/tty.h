/*
 * Inside the terminal core: what its files share and the tests use.
 */
#pragma once

#include <vexor/tty.h>

extern "C" {

/*
 * The second half of registration, once the numbers and character devices
 * exist: list the driver, make its devices unless the driver makes them,
 * create its /proc entry and mark it installed.  0 or an error, with the
 * driver unlisted again.
 */
[[nodiscard]] int tty_driver_publish(struct tty_driver *driver);
/* Take the driver off tty_drivers. */
void tty_driver_unpublish(struct tty_driver *driver);

/* The record's release, run from its hangup_work after the last reference. */
void release_one_tty(struct work_item *work);

/* A discipline instance of number disc for tty, or an error pointer. */
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc);
void tty_ldisc_put(struct tty_ldisc *ld);

}
