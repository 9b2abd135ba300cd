/*
 * Timer files: a clock change (clock_was_set) cancels the absolute
 * real-time timers of the files that asked for it.  No timer files can be
 * opened yet, so the list of files to tell is always empty and a clock
 * change has nothing to do here; the file's operations land in this file.
 */
#include "pending_time.h"

extern "C" {

void timerfd_clock_was_set(void)
{
}

} // extern "C"
