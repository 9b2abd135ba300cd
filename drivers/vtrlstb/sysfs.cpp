/*
 * The SoC's files in /sys/devices/platform/vtrlstb: chip and core
 * identification, the counters of emulated instructions, processor
 * configuration registers, cache settings, the firmware's board name and
 * OCAP partition, the CPU clock divider, the standby tunables, and one
 * file per media-memory region.  Middleware reads them; "cpu_div" and the
 * standby tunables are the ones that write.  A file that cannot be
 * created is reported and the others stay.
 * FIXME: "sata_power" (before "ddr_timeout"), "ddr_timeout" (before
 * "standby_flags") and "time_at_wakeup" (before "halt_mode") join the
 * table with the clock, power-management and passive-standby support.
 */
#include <vexor/bug.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/qmem.h>
#include <asm/vtrlstb.h>
#include <asm/vmips.h>
#include <asm/vtrlstb_cpu.h>
#include <asm/page.h>

#include "chip.h"

namespace {

ssize_t unaligned_fp_count_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&vtrl_unaligned_fp_count));
}

ssize_t rdhwr_count_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&vtrl_rdhwr_count));
}

ssize_t chip_id_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%04x\n", vchip_chip_id(vtrl_readl(VTRL_CHIP_FAMILY_ID)));
}

ssize_t chip_rev_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%02X\n", (vtrl_readl(VTRL_CHIP_FAMILY_ID) & 0xff) + 0xa0);
}

ssize_t ocap_partition_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08lx 0x%08lx\n", vtrl_mtd_ocap_start, vtrl_mtd_ocap_len);
}

ssize_t qfw_boardname_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", vtrl_qfw_boardname);
}

struct vtrl_cache_info cache_info()
{
	struct vtrl_cache_info info;
	vtrl_get_cache_info(&info);
	return info;
}

ssize_t cache_max_writeback_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", cache_info().max_writeback);
}

ssize_t cache_max_writethrough_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", cache_info().max_writethrough);
}

ssize_t cache_prefetch_enabled_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", cache_info().prefetch_enabled);
}

ssize_t cpu_name_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", __cpu_name[0]);
}

ssize_t cp0_config_regs_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08x 0x%08x 0x%08x\n", read_c0_config(), read_c0_core_config1(),
			__read_32bit_c0_register(16, 7));
}

ssize_t cpu_khz_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%ld\n", (long)vtrl_adj_cpu_khz);
}

ssize_t cp0_vtrl_regs_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
			read_c0_vmips(0), read_c0_vmips(1),
			read_c0_vmips(2), read_c0_vmips(3),
			read_c0_vmips(4), read_c0_vmips(5),
			read_c0_vmips(6), read_c0_vmips(7));
}

ssize_t vmips2180_core_regs_show(struct device *, struct device_attribute *, char *buf)
{
	static constexpr unsigned long offsets[] = { 0x0,     0x4,     0x8,     0xc,     0x1c,
						     0x20,    0x20000, 0x20004, 0x20008, 0x20010,
						     0x20014, 0x20018, 0x2001c, 0x30000, 0x38000 };
	unsigned long base = read_c0_vmips(6) & ~0x3ffffUL;
	int len = 0;
	for (unsigned long off : offsets)
		len += snprintf(buf + len, PAGE_SIZE - len, "0x%08lx ", (unsigned long)vtrl_readl(base + off));
	buf[len - 1] = '\n';
	return len;
}

ssize_t cpu_div_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", cpu_div);
}

/* The divider changes on every CPU together, each correcting its own timer and delay loop. */
ssize_t cpu_div_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	int div;
	if (sscanf(buf, "%d", &div) != 1)
		return -EINVAL;
	if (div != 1 && div != 2 && div != 4 && div != 8)
		return -EINVAL;
	u32 info[4] = { (u32)cpu_div, (u32)div, vtrl_adj_cpu_khz, vtrl_adj_cpu_khz };
	(void)on_each_cpu(vtrl_set_cpu_speed, info, 1);
	cpu_div = div;
	return count;
}

ssize_t standby_flags_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%lx\n", (unsigned long)(unsigned int)vtrl_pm_standby_flags);
}

ssize_t standby_flags_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long flags;
	if (sscanf(buf, "%lx", &flags) != 1)
		return -EINVAL;
	vtrl_pm_standby_flags = (int)flags;
	return count;
}

ssize_t standby_timeout_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)(unsigned int)vtrl_pm_standby_timeout);
}

ssize_t standby_timeout_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long seconds;
	if (sscanf(buf, "%lu", &seconds) != 1)
		return -EINVAL;
	vtrl_pm_standby_timeout = (int)seconds;
	return count;
}

ssize_t halt_mode_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", vtrl_pm_halt_mode);
}

ssize_t halt_mode_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	int mode;
	if (sscanf(buf, "%d", &mode) != 1)
		return -EINVAL;
	vtrl_pm_halt_mode = mode ? 1 : 0;
	return count;
}

DEVICE_ATTR_RO(unaligned_fp_count);
DEVICE_ATTR_RO(rdhwr_count);
DEVICE_ATTR_RO(chip_id);
DEVICE_ATTR_RO(chip_rev);
DEVICE_ATTR_RO(ocap_partition);
DEVICE_ATTR_RO(qfw_boardname);
DEVICE_ATTR_RO(cache_max_writeback);
DEVICE_ATTR_RO(cache_max_writethrough);
DEVICE_ATTR_RO(cache_prefetch_enabled);
DEVICE_ATTR_RO(cpu_name);
DEVICE_ATTR_RO(cp0_config_regs);
DEVICE_ATTR_RO(cpu_khz);
DEVICE_ATTR_RO(cp0_vtrl_regs);
DEVICE_ATTR_RO(vmips2180_core_regs);
DEVICE_ATTR_RW(cpu_div);
DEVICE_ATTR_RW(standby_flags);
DEVICE_ATTR_RW(standby_timeout);
DEVICE_ATTR_RW(halt_mode);

struct device_attribute *const vtrlstb_attr_list[] = {
	&dev_attr_unaligned_fp_count,
	&dev_attr_rdhwr_count,
	&dev_attr_chip_id,
	&dev_attr_chip_rev,
	&dev_attr_ocap_partition,
	&dev_attr_qfw_boardname,
	&dev_attr_cache_max_writeback,
	&dev_attr_cache_max_writethrough,
	&dev_attr_cache_prefetch_enabled,
	&dev_attr_cpu_name,
	&dev_attr_cp0_config_regs,
	&dev_attr_cpu_khz,
	&dev_attr_cp0_vtrl_regs,
	&dev_attr_vmips2180_core_regs,
	&dev_attr_cpu_div,
	&dev_attr_standby_flags,
	&dev_attr_standby_timeout,
	&dev_attr_halt_mode,
};

/* The region's number is the first run of digits in the file's own name. */
ssize_t show_qmem(struct device *, struct device_attribute *attr, char *buf)
{
	const char *p = attr->attr.name;
	while (*p && (*p < '0' || *p > '9'))
		p++;
	int index = *p ? (int)simple_strtoul(p, nullptr, 10) : 0;
	unsigned long start = 0, size = 0;
	(void)qmem_region_info(index, &start, &size);
	return snprintf(buf, PAGE_SIZE, "0x%08lx 0x%08lx\n", start, size);
}

} // namespace

extern "C" int vtrl_pdev_init(void)
{
	struct platform_device *pdev = platform_device_alloc("vtrlstb", PLATFORM_DEVID_NONE);
	if (!pdev) {
		pr_warn("%s: can't allocate device\n", __func__);
		return -ENODEV;
	}
	(void)platform_device_add(pdev);

	for (struct device_attribute *a : vtrlstb_attr_list)
		if (device_create_file(&pdev->dev, a))
			WARN(1, "Can't create sysfs file\n");

	unsigned long start, size;
	for (int i = 0; qmem_region_info(i, &start, &size) == 0; i++) {
		auto *attr = static_cast<device_attribute *>(kzalloc(sizeof(device_attribute), GFP_KERNEL));
		auto *name = static_cast<char *>(kzalloc(128, GFP_KERNEL));
		if (!attr || !name) {
			kfree(attr);
			kfree(name);
			break;
		}
		snprintf(name, 16, "qmem.%d", i);
		attr->attr.name = name;
		attr->attr.mode = 0444;
		attr->show = show_qmem;
		if (device_create_file(&pdev->dev, attr))
			WARN(1, "Can't create sysfs file\n");
	}
	return 0;
}
arch_initcall(vtrl_pdev_init);
