/*
 * Asynchronous start-up calls.  None is ever scheduled yet (the calls that
 * start them come with the first driver that wants one), so waiting for
 * all of them returns at once: the fast path with an empty queue.
 */
#include <vexor/async.h>

extern "C" void async_synchronize_full(void)
{
}
