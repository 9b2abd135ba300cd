/*
 * Weak definition of the service in iov_iter_pending.h.  No user address
 * space exists yet, so no user page can be pinned: reaching this means a
 * user-vector iterator was asked for its pages, which is reported and the
 * system stopped.  The owner's definition replaces it at link time.
 */
#include "iov_iter_pending.h"

#include <vexor/bug.h>
#include <vexor/printk.h>

extern "C" __attribute__((weak)) int get_user_pages_fast(unsigned long start, int nr_pages, int write,
							 struct page **pages)
{
	printk(KERN_EMERG "get_user_pages_fast(%08lx, %d, %d) called, but there are no user address spaces\n",
	       start, nr_pages, write);
	BUG();
}
