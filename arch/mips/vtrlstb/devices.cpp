/*
 * The SoC's devices on the platform bus: the three UARTs (one
 * "serial8250" device whose platform data lists the ports), the USB
 * hosts, the Ethernet blocks and the SATA controller at the arch level;
 * at the late level the flash: the external-bus chip selects are decoded
 * to find NOR, NAND and SPI flash, and the primary chip gets the
 * partition map built from the firmware environment.  Registration
 * results of the peripherals are not checked: a board without one of
 * them still boots.
 */
#include "devices.h"

#include <vexor/cmdline.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/bootinfo.h>
#include <asm/io.h>
#include <asm/setup.h>

/*
 * The flash and SPI layers' entry points the flash set-up uses.  Until
 * those layers exist, pending_flash.cpp holds their least paths.
 */
extern "C" {
struct mtd_info;
struct spi_master;
struct spi_device;

/* The board record of an SPI device, in the SPI layer's format. */
struct spi_board_info {
	char modalias[32];
	const void *platform_data;
	void *controller_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u16 mode;
};

struct mtd_info *do_map_probe(const char *name, void *map);
int mtd_device_parse_register(struct mtd_info *mtd, const char *const *types, void *parser_data,
			      const struct mtd_partition *parts, int nr_parts);
struct spi_master *spi_busnum_to_master(u16 bus_num);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
}

namespace {

/* One field write of the pin multiplexing: bits shift..shift+width-1 of reg := value. */
struct pinmux_field {
	unsigned long reg;
	u8 shift;
	u8 width;
	u8 value;
};

constexpr pinmux_field pinmux_fields[] = {
	{ 0x1040412C, 16, 4, 1 }, { 0x1040412C, 20, 4, 1 }, { 0x1040412C, 24, 4, 1 }, { 0x1040412C, 28, 4, 1 },
	{ 0x10408504, 8, 4, 6 }, { 0x10408504, 24, 4, 5 }, { 0x10408504, 28, 4, 5 },
	{ 0x10408508, 0, 4, 4 }, { 0x10408508, 4, 4, 5 }, { 0x10408508, 8, 4, 5 }, { 0x10408508, 12, 4, 5 },
	{ 0x10408508, 16, 4, 5 }, { 0x10408508, 20, 4, 5 }, { 0x10408508, 24, 4, 5 },
	{ 0x10408510, 28, 2, 2 },
	{ 0x10408514, 6, 2, 2 }, { 0x10408514, 8, 2, 2 }, { 0x10408514, 10, 2, 2 }, { 0x10408514, 12, 2, 2 },
	{ 0x10408514, 14, 2, 2 }, { 0x10408514, 16, 2, 2 }, { 0x10408514, 18, 2, 2 }, { 0x10408514, 20, 2, 2 },
	{ 0x10408514, 22, 2, 2 },
};

} // namespace

/* Each field is its own read-modify-write, in the table's order. */
extern "C" void board_pinmux_setup(void)
{
	for (const pinmux_field &f : pinmux_fields) {
		u32 mask = ((1u << f.width) - 1) << f.shift;
		vtrl_writel((vtrl_readl(f.reg) & ~mask) | ((u32)f.value << f.shift), f.reg);
	}
}

unsigned long vtrl_base_baud = 5062500;
unsigned long vtrl_docsis_platform;
struct cs_info cs_info[VTRL_NR_CS];
u32 extra_spi_cs;
bool vtrl_nandcs[VTRL_NR_CS];
bool vtrl_noflash;

namespace {

void static_release(struct device *) {}

/* UARTs. */

constinit serial8250_platform_port uart_ports[4] = {};

constexpr u32 uart_base[3] = { 0x10406800, 0x10406840, 0x10406880 };
#ifdef CONFIG_BOARD_EMU
/* The emulator board routes no interrupt for the third UART: that port is polled. */
constexpr unsigned int uart_irq[3] = { 62, 63, 0 };
#else
constexpr unsigned int uart_irq[3] = { 62, 63, 64 };
#endif

struct platform_device uart_device = {
	.name = "serial8250",
	.id = 0,
	.dev = { .platform_data = uart_ports, .release = static_release },
};

/* USB and SATA. */

constinit u64 dma_mask_32 = 0xffffffffULL;

struct resource ehci_res[] = {
	{ .start = 0x10480300, .end = 0x104803ff, .name = nullptr, .flags = IORESOURCE_MEM },
	{ .start = 66, .end = 66, .name = nullptr, .flags = IORESOURCE_IRQ },
};

struct resource ohci_res[] = {
	{ .start = 0x10480400, .end = 0x104804ff, .name = nullptr, .flags = IORESOURCE_MEM },
	{ .start = 67, .end = 67, .name = nullptr, .flags = IORESOURCE_IRQ },
};

struct resource ahci_res[] = {
	{ .start = 0x10181000, .end = 0x10190fff, .name = nullptr, .flags = IORESOURCE_MEM },
	{ .start = 87, .end = 87, .name = nullptr, .flags = IORESOURCE_IRQ },
};

struct platform_device ehci_device = {
	.name = "ehci-vtrl",
	.id = 0,
	.dev = { .dma_mask = &dma_mask_32, .coherent_dma_mask = 0xffffffffULL, .release = static_release },
	.num_resources = ARRAY_SIZE(ehci_res),
	.resource = ehci_res,
};

struct platform_device ohci_device = {
	.name = "ohci-vtrl",
	.id = 0,
	.dev = { .dma_mask = &dma_mask_32, .coherent_dma_mask = 0xffffffffULL, .release = static_release },
	.num_resources = ARRAY_SIZE(ohci_res),
	.resource = ohci_res,
};

struct platform_device ahci_device = {
	.name = "ahci",
	.id = 0,
	.dev = { .dma_mask = &dma_mask_32, .coherent_dma_mask = 0xffffffffULL, .release = static_release },
	.num_resources = ARRAY_SIZE(ahci_res),
	.resource = ahci_res,
};

void register_ethernet(int i, const struct tavex_platform_data *preset)
{
	struct tavex_eth_pdata rec;
	vtrl_eth_record(preset, &rec);
	(void)vtrl_alloc_macaddr(rec.macaddr);
	const struct resource res[] = {
		{ .start = preset->base_reg | 0x10000000, .end = (preset->base_reg + 0x4fff) | 0x10000000,
		  .name = nullptr, .flags = IORESOURCE_MEM },
		{ .start = (resource_size_t)preset->irq, .end = (resource_size_t)preset->irq, .name = nullptr,
		  .flags = IORESOURCE_IRQ },
		{ .start = (resource_size_t)preset->irq2, .end = (resource_size_t)preset->irq2, .name = nullptr,
		  .flags = IORESOURCE_IRQ },
	};
	struct platform_device *pdev = platform_device_alloc("vtltavex", i);
	if (!pdev)
		return;
	if (platform_device_add_resources(pdev, res, ARRAY_SIZE(res)) ||
	    platform_device_add_data(pdev, &rec, sizeof(rec)) || platform_device_add(pdev))
		platform_device_put(pdev);
}

} // namespace

void vtrl_eth0_adjust(struct tavex_platform_data *preset)
{
	struct {
		const char *name;
		int type;
	} const phy_types[] = {
		{ "INT", 1 }, { "MII", 2 }, { "RVMII", 3 }, { "RGMII", 4 }, { "RGMII_NO_ID", 6 },
	};
	for (const auto &p : phy_types)
		if (!strcmp(vtrl_eth0_phy, p.name))
			preset->phy_type = p.type;
	if (vtrl_eth0_speed)
		preset->speed = (int)vtrl_eth0_speed;

	if (vtrl_eth0_no_mdio) {
		preset->phy_id = -2;
	} else if (preset->phy_type != 1) {
		if (!strcmp(vtrl_eth0_phyaddr, "probe")) {
			preset->phy_id = -1;
		} else {
			char *end;
			unsigned long addr = simple_strtoul(vtrl_eth0_phyaddr, &end, 10);
			if (end == vtrl_eth0_phyaddr || *end || addr > 31) {
				pr_warn("Invalid ETH0_PHYADDR, ignoring\n");
				addr = 1;
			}
			preset->phy_id = (int)addr;
		}
	}
}

void vtrl_eth_record(const struct tavex_platform_data *preset, struct tavex_eth_pdata *rec)
{
	*rec = {};
	rec->mdio_enabled = 1;
	switch (preset->phy_type) {
	case 2:
		rec->phy_interface = 1;         /* "mii" */
		break;
	case 3:
		rec->phy_interface = 5;         /* "rev-mii" */
		break;
	case 4:
		rec->phy_interface = 10;        /* "rgmii-txid" */
		break;
	case 6:
		rec->phy_interface = 7;         /* "rgmii" */
		break;
	default:
		rec->phy_interface = 0;
		break;
	}
	rec->phy_id = preset->phy_id;
	rec->version = 2;
}

int platform_devices_setup(void)
{
	for (int i = 0; i < 3; i++) {
		uart_ports[i] = {};
		uart_ports[i].mapbase = uart_base[i];
		uart_ports[i].irq = uart_irq[i];
		uart_ports[i].uartclk = (unsigned int)(16 * (i ? vtrl_base_baud : vtrl_base_baud0));
		uart_ports[i].regshift = 2;
		uart_ports[i].iotype = VTRL_UART_IOTYPE_MEM32;
		uart_ports[i].flags = VTRL_UART_FLAGS;
		uart_ports[i].type = VTRL_UART_TYPE_16550A;
	}
	(void)platform_device_register(&uart_device);

	if (vtrl_usb_enabled) {
		vchip_usb_init();
		(void)platform_device_register(&ehci_device);
		(void)platform_device_register(&ohci_device);
	}

	vtrl_eth0_adjust(&tavex_pdata[0]);
	for (int i = 0; i < VTRL_NR_ETH; i++)
		if (tavex_pdata[i].base_reg)
			register_ethernet(i, &tavex_pdata[i]);

	if (vtrl_sata_enabled)
		(void)platform_device_register(&ahci_device);
	return 0;
}
arch_initcall(platform_devices_setup);

/* The flash partition map and the flash devices. */

int board_get_partition_map(struct mtd_partition **parts)
{
	if (!vtrl_mtd_rootfs_len)
		return -ENODEV;
	int n = 2 + (vtrl_mtd_kernel_len != 0) + (vtrl_mtd_macaddr_len != 0);
	auto *p = static_cast<mtd_partition *>(kzalloc(n * sizeof(mtd_partition), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	int i = 0;
	p[i++] = { .name = "rootfs", .size = vtrl_mtd_rootfs_len, .offset = vtrl_mtd_rootfs_start };
	p[i++] = { .name = "rootfs(redundant)", .size = vtrl_mtd_rootfs_len, .offset = vtrl_mtd_rootfs_start };
	if (vtrl_mtd_kernel_len)
		p[i++] = { .name = "kernel", .size = vtrl_mtd_kernel_len, .offset = vtrl_mtd_kernel_start };
	if (vtrl_mtd_macaddr_len)
		p[i++] = { .name = "mac", .size = vtrl_mtd_macaddr_len, .offset = vtrl_mtd_macaddr_start };
	*parts = p;
	return n;
}

int vtrl_decode_cs(const struct ebi_regs *regs, u32 primary_type, struct cs_info *cs)
{
	bool forced[VTRL_NR_CS] = {};
	for (int n = 0; n < VTRL_NR_CS; n++) {
		struct cs_info *c = &cs[n];
		c->type = VTRL_FLASH_NONE;
		c->saved_base = regs->base[n];
		u32 s = regs->base[n] & 0xf;
		c->size = 8192u << s;
		c->base = regs->base[n] & ~((1u << (s + 13)) - 1);
		c->saved_cfg = regs->cfg[n];
		if (regs->cfg[n] & 1) {
			c->type = VTRL_FLASH_NOR;
			c->width = (regs->cfg[n] & 0x10) ? 2 : 1;
		}
		if ((regs->spi_select & (1u << n)) || (regs->spi_select & (1u << (n + 8))) || (extra_spi_cs & (1u << n)))
			c->type = VTRL_FLASH_SPI;
		if (regs->nand_select & (1u << (n + 8)))
			c->type = VTRL_FLASH_NAND;
		if (c->type != VTRL_FLASH_NAND && vtrl_nandcs[n]) {
			c->type = VTRL_FLASH_NAND;
			forced[n] = true;
		}
	}
	/* A chip forced to NAND by the option is a fallback, not a match for the primary type. */
	for (int n = 0; n < VTRL_NR_CS; n++)
		if (cs[n].type == primary_type && !forced[n])
			return n;
	for (int n = 0; n < VTRL_NR_CS; n++)
		if (cs[n].type != VTRL_FLASH_NONE)
			return n;
	return -1;
}

namespace {

const char *const flash_type_names[] = { "NONE", "NOR", "NAND", "SPI" };

int next_nand_id, next_nor_id;
bool spi_master_registered;

/* The SPI controller; no driver for it is built in, a loadable one binds to it. */
int register_spi_master(u32 cs_mask)
{
	const struct resource res[] = {
		{ .start = 0x10413200, .end = 0x10413387, .name = nullptr, .flags = IORESOURCE_MEM },
		{ .start = 32, .end = 32, .name = nullptr, .flags = IORESOURCE_IRQ },
		{ .start = 0x10413000, .end = 0x1041304f, .name = nullptr, .flags = IORESOURCE_MEM },
		{ .start = 0x10413100, .end = 0x10413123, .name = nullptr, .flags = IORESOURCE_MEM },
	};
	struct platform_device *pdev = platform_device_alloc("spi_vtrlstb", 0);
	if (!pdev)
		return -ENODEV;
	if (platform_device_add_resources(pdev, res, ARRAY_SIZE(res)) ||
	    platform_device_add_data(pdev, &cs_mask, sizeof(cs_mask)) || platform_device_add(pdev)) {
		platform_device_put(pdev);
		return -ENODEV;
	}
	return 0;
}

/* The SPI flash's platform data: name, partitions, their number, flash type. */
struct spi_flash_platform_data {
	const char *name;
	struct mtd_partition *parts;
	unsigned int nr_parts;
	const char *type;
};

int vtrl_setup_spi_flash(int cs, int nr_parts, struct mtd_partition *parts)
{
	struct spi_master *master = spi_busnum_to_master(0);
	if (!master) {
		pr_warn("%s: can't locate SPI master\n", __func__);
		return -ENODEV;
	}
	auto *pdata = static_cast<spi_flash_platform_data *>(kzalloc(sizeof(spi_flash_platform_data), GFP_KERNEL));
	if (!pdata)
		return -ENOMEM;
	pdata->parts = parts;
	pdata->nr_parts = (unsigned int)nr_parts;
	struct spi_board_info info = {};
	strlcpy(info.modalias, "m25p80", sizeof(info.modalias));
	info.platform_data = pdata;
	info.bus_num = 0;
	info.chip_select = (u16)cs;
	info.mode = 3;
	if (!spi_new_device(master, &info)) {
		pr_warn("%s: can't add SPI device\n", __func__);
		kfree(pdata);
		return -ENODEV;
	}
	return 0;
}

void add_flash_device(const char *name, int id, const struct resource *res, unsigned int nres, const void *data,
		      size_t size)
{
	struct platform_device *pdev = platform_device_alloc(name, id);
	if (!pdev)
		return;
	if (platform_device_add_resources(pdev, res, nres) || platform_device_add_data(pdev, data, size) ||
	    platform_device_add(pdev))
		platform_device_put(pdev);
}

} // namespace

void vtrl_setup_cs(int cs, int nr_parts, struct mtd_partition *parts)
{
	struct cs_info *c = &cs_info[cs];
	switch (c->type) {
	case VTRL_FLASH_NAND: {
		struct nand_flash_platform_data pdata = { .chip_select = (u32)cs, .nr_parts = (u32)nr_parts, .parts = parts };
		add_flash_device("vtrlnand", next_nand_id++, nullptr, 0, &pdata, sizeof(pdata));
		break;
	}
	case VTRL_FLASH_NOR: {
		struct nor_flash_platform_data pdata = {};
		pdata.width = c->width;
		pdata.nr_parts = (u32)nr_parts;
		pdata.parts = parts;
		const struct resource res = { .start = c->base, .end = c->base + c->size - 1, .name = nullptr,
					      .flags = IORESOURCE_MEM };
		add_flash_device("physmap-flash", next_nor_id++, &res, 1, &pdata, sizeof(pdata));
		break;
	}
	case VTRL_FLASH_SPI: {
		if (!spi_master_registered) {
			int ret = register_spi_master((1u << cs) | extra_spi_cs);
			if (ret) {
				pr_warn("%s: can't register SPI master (error %d)\n", __func__, ret);
				return;
			}
			spi_master_registered = true;
		}
		int ret = vtrl_setup_spi_flash(cs, nr_parts, parts);
		if (ret < 0)
			pr_warn("%s: can't register SPI flash (error %d)\n", __func__, ret);
		break;
	}
	default:
		break;
	}
}

int vtrlstb_mtd_setup(void)
{
	if (vtrl_noflash)
		return 0;

	struct mtd_partition *parts = nullptr;
	int nr_parts = board_get_partition_map(&parts);
	if (nr_parts <= 0) {
		/* The map-absent probe on an empty map stands for the whole device. */
		static struct {
			const char *name;
			u32 rest[15];
		} dummy_map = { .name = "DUMMY", .rest = {} };
		struct mtd_info *mtd = do_map_probe("map_absent", &dummy_map);
		if (mtd)
			(void)mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0);
		pr_warn("warning: unable to build a flash partition map, using entire device\n");
		nr_parts = 0;
		parts = nullptr;
	}

	u32 primary_type = VTRL_FLASH_NAND;
	for (u32 i = 1; i < ARRAY_SIZE(flash_type_names); i++)
		if (!strcmp(vtrl_mtd_flash_type, flash_type_names[i]))
			primary_type = i;

	struct ebi_regs regs;
	for (int n = 0; n < VTRL_NR_CS; n++) {
		regs.base[n] = vtrl_readl(0x10410800 + 8 * n);
		regs.cfg[n] = vtrl_readl(0x10410804 + 8 * n);
	}
	regs.spi_select = vtrl_readl(0x10410920);
	regs.nand_select = vtrl_readl(0x10412814);
	int primary = vtrl_decode_cs(&regs, primary_type, cs_info);
	if (primary < 0) {
		pr_info("EBI: No flash devices detected\n");
		kfree(parts);
		return -ENODEV;
	}
	pr_info("EBI CS%d: setting up %s flash (primary)\n", primary, flash_type_names[cs_info[primary].type]);
	vtrl_setup_cs(primary, nr_parts, parts);
	for (int n = 0; n < VTRL_NR_CS; n++) {
		if (n == primary || cs_info[n].type == VTRL_FLASH_NONE)
			continue;
		pr_info("EBI CS%d: setting up %s flash\n", n, flash_type_names[cs_info[n].type]);
		vtrl_setup_cs(n, 0, nullptr);
	}
	return 0;
}
late_initcall(vtrlstb_mtd_setup);

int vtrl_get_ocap_info(unsigned long *info)
{
	info[0] = vtrl_mtd_ocap_start;
	info[1] = vtrl_mtd_ocap_len;
	info[2] = vtrl_docsis_platform;
	return (int)vtrl_docsis_platform;
}

/* Boot options; like the board's other options they leave the words to the first user program too. */

int vtrl_noflash_setup(char *)
{
	vtrl_noflash = true;
	return 0;
}

int vtrl_spics_setup(char *str)
{
	if (str[0] == '=' && str[1])
		extra_spi_cs = (u32)simple_strtoul(str + 1, nullptr, 0);
	return 0;
}

int vtrl_nandcs_setup(char *str)
{
	if (str[0] == '=' && str[1]) {
		int ints[5];
		(void)get_options(str + 1, ARRAY_SIZE(ints), ints);
		for (int i = 1; i <= ints[0]; i++)
			if (ints[i] >= 0 && ints[i] < VTRL_NR_CS)
				vtrl_nandcs[ints[i]] = true;
	}
	return 0;
}

__setup("noflash", vtrl_noflash_setup);
__setup("spics", vtrl_spics_setup);
__setup("nandcs", vtrl_nandcs_setup);
