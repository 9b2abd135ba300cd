/*
 * In-kernel tests of the board's devices: the UART, SATA and Ethernet
 * devices on the platform bus with their ports, resources and interrupts,
 * the Ethernet PHY settings taken from the firmware environment, the
 * partition map, the chip-select decode with the options that force a
 * chip's type, and (run by name, with the environment and options its
 * test case gives) the flash device that gets the partition map.
 */
#include "devices.h"

#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/platform_device.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/bootinfo.h>
#include <asm/io.h>

namespace {

struct platform_device *find_pdev(const char *name)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
	return dev ? to_platform_device(dev) : nullptr;
}

} // namespace

/*
 * The three UARTs are the ports of one "serial8250" device, ended by an
 * all-zero record; the SATA and Ethernet blocks have their windows
 * claimed and their interrupts as resources.
 */
KTEST(board, soc_devices_on_the_platform_bus, KTEST_STAGE_LATE)
{
	struct platform_device *uart = find_pdev("serial8250.0");
	KT_ASSERT(t, uart);
	auto *ports = static_cast<const serial8250_platform_port *>(uart->dev.platform_data);
	KT_ASSERT(t, ports);
	const u32 base[] = { 0x10406800, 0x10406840, 0x10406880 };
	/* The emulator board polls its third UART. */
#ifdef CONFIG_BOARD_EMU
	const unsigned int uart_irq_expected[] = { 62, 63, 0 };
#else
	const unsigned int uart_irq_expected[] = { 62, 63, 64 };
#endif
	for (int i = 0; i < 3; i++) {
		const serial8250_platform_port &p = ports[i];
		if (p.mapbase != base[i] || p.irq != uart_irq_expected[i] || p.uartclk != 81000000u || p.regshift != 2 ||
		    p.iotype != 3 || p.flags != 0x88000040u || p.type != 4 || p.iobase || p.membase)
			ktest_fail(t, __FILE__, __LINE__, "port %d: base %#x irq %u clock %u shift %u io %u flags %#x type %u",
				   i, p.mapbase, p.irq, p.uartclk, p.regshift, p.iotype, p.flags, p.type);
	}
	static const serial8250_platform_port zero = {};
	KT_EXPECT(t, !memcmp(&ports[3], &zero, sizeof(zero)));
	put_device(&uart->dev);

	struct {
		const char *name;
		bool present;
		resource_size_t start, end;
		int irq, irq2;
	} const cases[] = {
		{ "ahci.0", vtrl_sata_enabled != 0, 0x10181000, 0x10190fff, 87, -ENXIO },
		{ "ehci-vtrl.0", vtrl_usb_enabled != 0, 0x10480300, 0x104803ff, 66, -ENXIO },
		{ "ohci-vtrl.0", vtrl_usb_enabled != 0, 0x10480400, 0x104804ff, 67, -ENXIO },
		{ "vtltavex.0", true, 0x10430000, 0x10434fff, 25, 26 },
	};
	for (const auto &c : cases) {
		struct platform_device *pd = find_pdev(c.name);
		if (!pd) {
			if (c.present)
				ktest_fail(t, __FILE__, __LINE__, "%s missing", c.name);
			continue;
		}
		struct resource *r = platform_get_resource(pd, IORESOURCE_MEM, 0);
		if (!r || r->start != c.start || r->end != c.end || !r->parent || platform_get_irq(pd, 0) != c.irq ||
		    platform_get_irq(pd, 1) != c.irq2)
			ktest_fail(t, __FILE__, __LINE__, "%s: resources differ", c.name);
		put_device(&pd->dev);
	}

	struct platform_device *eth = find_pdev("vtltavex.0");
	KT_ASSERT(t, eth);
	auto *rec = static_cast<const tavex_eth_pdata *>(eth->dev.platform_data);
	KT_ASSERT(t, rec);
	KT_EXPECT_EQ(t, rec->mdio_enabled, 1);
	KT_EXPECT_EQ(t, rec->version, 2u);
	KT_EXPECT_EQ(t, rec->phy_id, tavex_pdata[0].phy_id);
	put_device(&eth->dev);
}

/*
 * The PHY type and address from the environment: names map to types and
 * interface modes, "probe" asks for a bus probe, an address that is not
 * a number in 0..31 is warned about and replaced by 1, no MDIO bus wins
 * over everything, and the internal PHY keeps the preset address.
 */
KTEST(board, ethernet_phy_from_firmware_environment, KTEST_STAGE_LATE)
{
	char keep_phy[64], keep_addr[64];
	memcpy(keep_phy, vtrl_eth0_phy, sizeof(keep_phy));
	memcpy(keep_addr, vtrl_eth0_phyaddr, sizeof(keep_addr));
	int keep_no_mdio = vtrl_eth0_no_mdio;

	struct {
		const char *phy, *addr;
		int no_mdio;
		int type, id, mode;
		bool warns;
	} const cases[] = {
		{ "RGMII_NO_ID", "probe", 0, 6, -1, 7, false },
		{ "INT", "17", 0, 1, 5, 0, false },
		{ "MII", "17", 0, 2, 17, 1, false },
		{ "RVMII", "32", 0, 3, 1, 5, true },
		{ "RGMII", "x", 0, 4, 1, 10, true },
		{ "RGMII", "", 0, 4, 1, 10, true },
		{ "BOGUS", "3", 0, 2, 3, 1, false },    /* unknown text keeps the preset's type */
		{ "MII", "3", 1, 2, -2, 1, false },
	};
	for (const auto &c : cases) {
		struct tavex_platform_data preset = { .base_reg = 0x430000, .irq = 25, .irq2 = 26, .phy_type = 2,
						      .phy_id = 5, .speed = 0, .macaddr = {} };
		if (!strcmp(c.phy, "INT"))
			preset.phy_type = 1;
		strlcpy(vtrl_eth0_phy, c.phy, sizeof(vtrl_eth0_phy));
		strlcpy(vtrl_eth0_phyaddr, c.addr, sizeof(vtrl_eth0_phyaddr));
		vtrl_eth0_no_mdio = c.no_mdio;
		vtrl_eth0_adjust(&preset);
		struct tavex_eth_pdata rec;
		vtrl_eth_record(&preset, &rec);
		if (preset.phy_type != c.type || preset.phy_id != c.id || rec.phy_interface != c.mode ||
		    rec.phy_id != c.id)
			ktest_fail(t, __FILE__, __LINE__, "%s/%s: type %d id %d mode %d", c.phy, c.addr, preset.phy_type,
				   preset.phy_id, rec.phy_interface);
	}
	KT_EXPECT(t, ktest_log_contains("Invalid ETH0_PHYADDR, ignoring"));

	memcpy(vtrl_eth0_phy, keep_phy, sizeof(keep_phy));
	memcpy(vtrl_eth0_phyaddr, keep_addr, sizeof(keep_addr));
	vtrl_eth0_no_mdio = keep_no_mdio;
}

/* The partition map: none without a root partition; the kernel and MAC areas only when they have a length. */
KTEST(board, partition_map_from_firmware_values, KTEST_STAGE_LATE)
{
	unsigned long keep[6] = { vtrl_mtd_rootfs_start, vtrl_mtd_rootfs_len, vtrl_mtd_kernel_start,
				  vtrl_mtd_kernel_len, vtrl_mtd_macaddr_start, vtrl_mtd_macaddr_len };
	struct {
		unsigned long rootfs_len, kernel_len, mac_len;
		int n;
		const char *names;
	} const cases[] = {
		{ 0, 0x100000, 0x4000, -ENODEV, "" },
		{ 0x800000, 0, 0x4000, 3, "rootfs rootfs(redundant) mac" },
		{ 0x800000, 0x200000, 0, 3, "rootfs rootfs(redundant) kernel" },
		{ 0x800000, 0x200000, 0x4000, 4, "rootfs rootfs(redundant) kernel mac" },
	};
	for (const auto &c : cases) {
		vtrl_mtd_rootfs_start = 0x100000;
		vtrl_mtd_rootfs_len = c.rootfs_len;
		vtrl_mtd_kernel_start = 0x900000;
		vtrl_mtd_kernel_len = c.kernel_len;
		vtrl_mtd_macaddr_start = 0xb00000;
		vtrl_mtd_macaddr_len = c.mac_len;
		struct mtd_partition *parts = nullptr;
		int n = board_get_partition_map(&parts);
		char names[96] = "";
		for (int i = 0; i < n; i++) {
			if (i)
				strlcat(names, " ", sizeof(names));
			strlcat(names, parts[i].name, sizeof(names));
		}
		if (n != c.n || strcmp(names, c.names))
			ktest_fail(t, __FILE__, __LINE__, "%d parts \"%s\"", n, names);
		if (n > 0) {
			KT_EXPECT(t, parts[0].offset == 0x100000 && parts[0].size == c.rootfs_len);
			KT_EXPECT(t, parts[1].offset == parts[0].offset && parts[1].size == parts[0].size);
			KT_EXPECT(t, parts[n - 1].offset == (c.mac_len ? 0xb00000ULL : 0x900000ULL));
		}
		kfree(parts);
	}
	vtrl_mtd_rootfs_start = keep[0];
	vtrl_mtd_rootfs_len = keep[1];
	vtrl_mtd_kernel_start = keep[2];
	vtrl_mtd_kernel_len = keep[3];
	vtrl_mtd_macaddr_start = keep[4];
	vtrl_mtd_macaddr_len = keep[5];
}

/*
 * The chip-select decode: window base and size from the base register,
 * NOR from an enabled configuration (16 bits wide when bit 4 is set),
 * SPI and NAND from the select registers with NAND last; the options add
 * SPI and NAND chip selects.  The primary is the lowest chip of the
 * primary type, a chip forced to NAND by the option not counting, else
 * the lowest chip with any flash.
 */
KTEST(board, chip_select_decode_and_primary, KTEST_STAGE_LATE)
{
	u32 keep_spi = extra_spi_cs;
	bool keep_nand[VTRL_NR_CS];
	memcpy(keep_nand, vtrl_nandcs, sizeof(keep_nand));

	struct {
		const char *what;
		ebi_regs regs;
		const char *nandcs, *spics;
		u32 primary_type;
		int primary;
		u32 types[VTRL_NR_CS];
	} const cases[] = {
		{ "NOR strap and a forced NAND", { .base = { 0x1c000005 }, .cfg = { 0x11 }, .spi_select = 0, .nand_select = 0 },
		  "=1", "", VTRL_FLASH_NAND, 0, { 1, 2, 0, 0, 0 } },
		{ "enabled but NAND-selected", { .base = {}, .cfg = { 0, 1 }, .spi_select = 0, .nand_select = 1u << 9 },
		  "", "", VTRL_FLASH_NOR, 1, { 0, 2, 0, 0, 0 } },
		{ "SPI-selected but forced NAND", { .base = {}, .cfg = {}, .spi_select = 1u << 10, .nand_select = 0 },
		  "=2", "", VTRL_FLASH_SPI, 2, { 0, 0, 2, 0, 0 } },
		{ "SPI primary without SPI", { .base = {}, .cfg = { 0, 0, 0, 1, 1 }, .spi_select = 0, .nand_select = 0 },
		  "", "", VTRL_FLASH_SPI, 3, { 0, 0, 0, 1, 1 } },
		{ "spics names chip 2", { .base = {}, .cfg = {}, .spi_select = 0, .nand_select = 0 },
		  "", "=0x4", VTRL_FLASH_SPI, 2, { 0, 0, 3, 0, 0 } },
		{ "nandcs beyond the chips", { .base = {}, .cfg = {}, .spi_select = 0, .nand_select = 0 },
		  "=5", "", VTRL_FLASH_NAND, -1, { 0, 0, 0, 0, 0 } },
	};
	for (const auto &c : cases) {
		extra_spi_cs = 0;
		memset(vtrl_nandcs, 0, sizeof(vtrl_nandcs));
		char opt[16];
		strlcpy(opt, c.nandcs, sizeof(opt));
		(void)vtrl_nandcs_setup(opt);
		strlcpy(opt, c.spics, sizeof(opt));
		(void)vtrl_spics_setup(opt);
		struct cs_info cs[VTRL_NR_CS];
		int primary = vtrl_decode_cs(&c.regs, c.primary_type, cs);
		bool same = primary == c.primary;
		for (int n = 0; n < VTRL_NR_CS; n++)
			same = same && cs[n].type == c.types[n];
		if (!same)
			ktest_fail(t, __FILE__, __LINE__, "%s: primary %d, types %u %u %u %u %u", c.what, primary,
				   cs[0].type, cs[1].type, cs[2].type, cs[3].type, cs[4].type);
	}

	/* Size code 5: a 256 KiB window whose base drops the low 18 bits; bit 4 makes it 16 bits wide. */
	const ebi_regs nor = { .base = { 0x1c012345 }, .cfg = { 0x11 }, .spi_select = 0, .nand_select = 0 };
	extra_spi_cs = 0;
	memset(vtrl_nandcs, 0, sizeof(vtrl_nandcs));
	struct cs_info cs[VTRL_NR_CS];
	KT_EXPECT_EQ(t, vtrl_decode_cs(&nor, VTRL_FLASH_NOR, cs), 0);
	KT_EXPECT_EQ(t, cs[0].base, 0x1c000000u);
	KT_EXPECT_EQ(t, cs[0].size, 0x40000u);
	KT_EXPECT_EQ(t, cs[0].width, 2u);
	KT_EXPECT_EQ(t, cs[0].saved_base, 0x1c012345u);

	extra_spi_cs = keep_spi;
	memcpy(vtrl_nandcs, keep_nand, sizeof(keep_nand));
}

/*
 * Run by name with a root partition given through the firmware
 * environment and chip select 0 forced to NAND on the command line: the
 * late set-up gave the NAND device the partition map.
 */
KTEST_MANUAL(board, flash_device_gets_partitions_from_firmware_environment, KTEST_STAGE_LATE)
{
	KT_EXPECT(t, vtrl_nandcs[0]);
	struct platform_device *nand = find_pdev("vtrlnand.0");
	KT_ASSERT(t, nand);
	auto *pdata = static_cast<const nand_flash_platform_data *>(nand->dev.platform_data);
	KT_ASSERT(t, pdata);
	KT_EXPECT_EQ(t, pdata->chip_select, 0u);
	KT_ASSERT(t, pdata->nr_parts == 3);
	KT_EXPECT_STREQ(t, pdata->parts[0].name, "rootfs");
	KT_EXPECT(t, pdata->parts[0].offset == 0x200000 && pdata->parts[0].size == 0x1000000);
	KT_EXPECT_STREQ(t, pdata->parts[2].name, "kernel");
	KT_EXPECT(t, pdata->parts[2].offset == 0x1200000 && pdata->parts[2].size == 0x400000);
	KT_EXPECT(t, ktest_log_contains("EBI CS0: setting up NAND flash (primary)"));
	put_device(&nand->dev);
}

/*
 * The pin multiplexing sets its fields and leaves every other bit of the
 * registers as it found it, from all ones and from all zeros.
 */
KTEST(board, pinmux_sets_its_fields_only, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long reg;
		u32 mask, value;
	} regs[] = {
		{ 0x1040412C, 0xffff0000, 0x11110000 },
		{ 0x10408504, 0xff000f00, 0x55000600 },
		{ 0x10408508, 0x0fffffff, 0x05555554 },
		{ 0x10408510, 0x30000000, 0x20000000 },
		{ 0x10408514, 0x00ffffc0, 0x00aaaa80 },
	};
	u32 saved[ARRAY_SIZE(regs)];
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
		saved[i] = vtrl_readl(regs[i].reg);
	static const u32 patterns[] = { 0xffffffffu, 0u };
	for (u32 before : patterns) {
		for (const auto &r : regs)
			vtrl_writel(before, r.reg);
		board_pinmux_setup();
		for (const auto &r : regs)
			KT_EXPECT_EQ(t, vtrl_readl(r.reg), (before & ~r.mask) | r.value);
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
		vtrl_writel(saved[i], regs[i].reg);
	/* Start-up already ran it. */
	for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
		KT_EXPECT_EQ(t, saved[i] & regs[i].mask, regs[i].value);
}
