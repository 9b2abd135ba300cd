/*
 * Dynamic POSIX clocks: clocks of drivers, named by a file descriptor of
 * the driver's character device (clock id ((~fd) << 3) | 3).  There are no
 * open files yet, so no descriptor resolves to a clock and every call on a
 * dynamic clock id fails as one on a descriptor that is not a clock
 * device does; the driver side (registration, the device's file
 * operations) lands here with the character devices.
 */
#include <vexor/posix-timers.h>

#include <vexor/errno.h>

namespace {

/* The clock behind a dynamic clock id; no open file can be one yet. */
int get_clock_desc(const clockid_t id)
{
	(void)CLOCKID_TO_FD(id);
	return -EINVAL;
}

int pc_clock_getres(const clockid_t id, struct timespec *)
{
	return get_clock_desc(id);
}

int pc_clock_settime(const clockid_t id, const struct timespec *)
{
	return get_clock_desc(id);
}

int pc_clock_gettime(const clockid_t id, struct timespec *)
{
	return get_clock_desc(id);
}

int pc_clock_adjtime(const clockid_t id, struct timex *)
{
	return get_clock_desc(id);
}

int pc_timer_create(struct k_itimer *kit)
{
	return get_clock_desc(kit->it_clock);
}

int pc_timer_delete(struct k_itimer *kit)
{
	return get_clock_desc(kit->it_clock);
}

void pc_timer_gettime(struct k_itimer *kit, struct itimerspec *)
{
	(void)get_clock_desc(kit->it_clock);
}

int pc_timer_settime(struct k_itimer *kit, int, struct itimerspec *, struct itimerspec *)
{
	return get_clock_desc(kit->it_clock);
}

} // namespace

extern "C" const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
	.timer_create = pc_timer_create,
	.timer_set = pc_timer_settime,
	.timer_del = pc_timer_delete,
	.timer_get = pc_timer_gettime,
};
