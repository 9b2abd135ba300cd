/*
 * Device power management as the device core meets it on every
 * registration: the place of a device on the power lists and its power/
 * directory.  Until system sleep and runtime power management exist no
 * device is suspended or resumed, so there is no list to keep and each
 * hook has nothing to do; the sleep code that lands replaces this file.
 */
#include "../base.h"

void device_pm_init(struct device *) {}
void device_pm_add(struct device *) {}
void device_pm_remove(struct device *) {}
void device_pm_move_last(struct device *) {}
void device_pm_move_before(struct device *, struct device *) {}
void device_pm_move_after(struct device *, struct device *) {}
/* Without a power list there is nothing for device_move to hold still. */
void device_pm_lock(void) {}
void device_pm_unlock(void) {}
int dpm_sysfs_add(struct device *) { return 0; }
void dpm_sysfs_remove(struct device *) {}
/* No runtime PM work is ever queued, so there is none to wait for, and no device is ever suspended. */
void pm_runtime_barrier_sync(struct device *) {}
void pm_request_idle_async(struct device *) {}
void pm_runtime_get_resume(struct device *) {}
void pm_runtime_put_idle(struct device *) {}
