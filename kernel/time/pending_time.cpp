/*
 * Weak definitions of the services of pending_time.h whose owners are not
 * built yet; the owners' definitions replace them at link time.
 */
#include "pending_time.h"

extern "C" {

/* FIXME: timerfd's own file, with its list of waiting files (empty: nothing to tell). */
__attribute__((weak)) void timerfd_clock_was_set(void)
{
}

} // extern "C"
