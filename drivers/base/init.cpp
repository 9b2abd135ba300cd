/*
 * Start-up of the driver model: the device, bus and device-number
 * directories of sysfs, before any initcall can register a device.
 * FIXME: the firmware loader and the memory devices join this
 * sequence with their subsystems.
 */
#include "base.h"

#include <vexor/init.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>

void driver_init(void)
{
	if (devtmpfs_init() || devices_init() || buses_init() || classes_init() || platform_bus_init()) {
		pr_err("driver model: start-up failed\n");
		return;
	}
	cpu_dev_init();
	container_dev_init();
}

namespace {

/* The earliest initcall level, so that every later level may register devices. */
int driver_init_initcall(void)
{
	driver_init();
	return 0;
}
pure_initcall(driver_init_initcall);

} // namespace
