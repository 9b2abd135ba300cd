/*
 * The system bus "container" for devices that group others: taking one
 * offline asks the container itself first; online always succeeds.
 */
#include "base.h"

#include <vexor/printk.h>

namespace {

int trivial_online(struct device *)
{
	return 0;
}

int container_offline(struct device *dev)
{
	struct container_dev *cdev = container_of(dev, struct container_dev, dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};

void container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", __func__, ret);
}
