/*
 * In-kernel tests of the SoC's sysfs files: the device and its files in
 * table order, the chip identification of the emulator board's model,
 * the core register dump's shape, the divider file's refusals and its
 * round trip, and one file per media-memory region.
 */
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/ktest.h>
#include <vexor/platform_device.h>
#include <vexor/string.h>
#include <asm/vtrlstb.h>
#include <asm/page.h>
#include <asm/qmem.h>
#include <asm/vtrlstb_cpu.h>

namespace {

char pagebuf[PAGE_SIZE];

ssize_t read_file(struct device *dev, const char *name)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	memset(pagebuf, 0, sizeof(pagebuf));
	return a->show(dev, a, pagebuf);
}

ssize_t write_file(struct device *dev, const char *name, const char *text)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	return a->store(dev, a, text, strlen(text));
}

} // namespace

/*
 * /sys/devices/platform/vtrlstb has every file; the model's chip reads
 * as 6614 revision B0; the core register dump is fifteen words on one
 * line; the media-memory files number the regions from 0 and stop at
 * the last one.
 */
KTEST(soc_sysfs, files_and_their_formats, KTEST_STAGE_LATE)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "vtrlstb");
	KT_ASSERT(t, dev);
	KT_EXPECT(t, dev->parent == &platform_bus);
	const char *const files[] = { "unaligned_fp_count", "rdhwr_count", "chip_id", "chip_rev", "ocap_partition",
				      "qfw_boardname", "cache_max_writeback", "cache_max_writethrough",
				      "cache_prefetch_enabled", "cpu_name", "cp0_config_regs", "cpu_khz",
				      "cp0_vtrl_regs", "vmips2180_core_regs", "cpu_div", "standby_flags",
				      "standby_timeout", "halt_mode" };
	for (const char *f : files)
		if (read_file(dev, f) <= 0 || !strchr(pagebuf, '\n'))
			ktest_fail(t, __FILE__, __LINE__, "%s unreadable", f);

	KT_EXPECT(t, read_file(dev, "chip_id") == 5);
	KT_EXPECT_STREQ(t, pagebuf, "6614\n");
	KT_EXPECT(t, read_file(dev, "chip_rev") == 3);
	KT_EXPECT_STREQ(t, pagebuf, "B0\n");
	KT_EXPECT_EQ(t, read_file(dev, "vmips2180_core_regs"), 15 * 11);
	KT_EXPECT(t, pagebuf[15 * 11 - 1] == '\n' && !strchr(pagebuf, '\n')[1]);

	int regions = 0;
	unsigned long start, size;
	while (qmem_region_info(regions, &start, &size) == 0) {
		char name[16], want[40];
		snprintf(name, sizeof(name), "qmem.%d", regions);
		snprintf(want, sizeof(want), "0x%08lx 0x%08lx\n", start, size);
		KT_EXPECT(t, read_file(dev, name) > 0);
		KT_EXPECT_STREQ(t, pagebuf, want);
		regions++;
	}
	char past[16];
	snprintf(past, sizeof(past), "qmem.%d", regions);
	KT_EXPECT_EQ(t, read_file(dev, past), -ENOENT);
	put_device(dev);
}

/* The divider takes 1, 2, 4 or 8 only, changes on every CPU and reads back. */
KTEST(soc_sysfs, cpu_div_refuses_and_round_trips, KTEST_STAGE_LATE)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "vtrlstb");
	KT_ASSERT(t, dev);
	int before = cpu_div;
	const char *const refused[] = { "3", "x", "", "16" };
	for (const char *r : refused)
		if (write_file(dev, "cpu_div", r) != -EINVAL || cpu_div != before)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" not refused", r);
	KT_EXPECT_EQ(t, write_file(dev, "cpu_div", "4\n"), 2);
	KT_EXPECT_EQ(t, cpu_div, 4);
	KT_EXPECT(t, read_file(dev, "cpu_div") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "4\n");
	char back[8];
	snprintf(back, sizeof(back), "%d", before);
	KT_EXPECT_EQ(t, write_file(dev, "cpu_div", back), (ssize_t)strlen(back));
	KT_EXPECT_EQ(t, cpu_div, before);
	put_device(dev);
}

/*
 * The standby tunables read back what was written in their formats (the
 * flags in hexadecimal, any non-zero halt mode as 1) and refuse text that
 * is no number.
 */
KTEST(soc_sysfs, standby_tunables_round_trip, KTEST_STAGE_LATE)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "vtrlstb");
	KT_ASSERT(t, dev);
	const int flags = vtrl_pm_standby_flags, timeout = vtrl_pm_standby_timeout, halt = vtrl_pm_halt_mode;
	static const struct {
		const char *file, *write, *read;
	} rows[] = {
		{ "standby_flags", "1f", "0x1f\n" },
		{ "standby_flags", "0x3", "0x3\n" },
		{ "standby_timeout", "120", "120\n" },
		{ "halt_mode", "7", "1\n" },
		{ "halt_mode", "0", "0\n" },
	};
	for (const auto &r : rows) {
		if (write_file(dev, r.file, r.write) != (ssize_t)strlen(r.write) || read_file(dev, r.file) <= 0 ||
		    strcmp(pagebuf, r.read) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: wrote \"%s\", read \"%s\"", r.file, r.write, pagebuf);
	}
	KT_EXPECT_EQ(t, write_file(dev, "standby_timeout", "soon"), -EINVAL);
	KT_EXPECT_EQ(t, write_file(dev, "halt_mode", ""), -EINVAL);
	KT_EXPECT_EQ(t, vtrl_pm_standby_timeout, 120);
	vtrl_pm_standby_flags = flags;
	vtrl_pm_standby_timeout = timeout;
	vtrl_pm_halt_mode = halt;
	put_device(dev);
}
