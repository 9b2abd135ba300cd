/*
 * Chip layer of the SoC board support.  During architecture set-up it
 * refuses to run on a foreign chip (through the firmware's console, as no
 * kernel console exists yet), reads which optional blocks the part has,
 * starts the always-on wake-up timer and presets the Ethernet platform
 * data.  Later the board code takes MAC addresses from it and has it set
 * up the USB controller and the SATA3 PHY.  The wake-up timer reads are
 * lock-free and safe from any context.  Registers are reached by physical
 * address through the SoC register window.
 */
#include "chip.h"
#include <vexor/cmdline.h>
#include <vexor/compiler.h>
#include <vexor/init.h>
#include <vexor/printk.h>
#include <asm/bootinfo.h>
#include <asm/io.h>

extern "C" {
constinit int vmips_smp_enabled = 1;
constinit int vtrl_pm_enabled = 1;
constinit int vtrl_sata_enabled = 1;
constinit int vtrl_usb_enabled = 1;
constinit u32 sata3_enable_ssc = 0;
constinit u8 vtrl_primary_macaddr[6] = { 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef };
constinit struct tavex_platform_data tavex_pdata[VTRL_NR_ETH] = {};
}

namespace {

constexpr u32 WKTMR_PRESCALER_MASK = 0x1ffffff;

/* SATA3: top control, the PHY register window and the AHCI host. */
constexpr unsigned long SATA_TOP_CTRL = 0x10180024;
constexpr unsigned long SATA_PHY_BLOCK_SEL = 0x1018033C;
constexpr unsigned long SATA_PHY_REG_304 = 0x10180304;
constexpr unsigned long SATA_PHY_REG_30C = 0x1018030C;
constexpr unsigned long SATA_PHY_REG_310 = 0x10180310;
constexpr unsigned long SATA_AHCI = 0x10181000;
constexpr u32 SATA_TOP_CAP_WRITABLE = 1u << 16;
constexpr u32 AHCI_CAP_NCQ = 1u << 30;

constexpr unsigned long USB_CTRL = 0x10480200;
constexpr u32 USB_SETUP_IOC = 1u << 4;   /* over-current input polarity */
constexpr u32 USB_SETUP_IPP = 1u << 5;   /* power-enable output polarity */

u32 reg_read(unsigned long phys) { return vtrl_readl(phys); }

/* A posted write, flushed by reading the register back. */
void write_flush(unsigned long phys, u32 v)
{
	vtrl_writel(v, phys);
	(void)vtrl_readl(phys);
}

void update(unsigned long phys, u32 clear, u32 set)
{
	vtrl_writel((vtrl_readl(phys) & ~clear) | set, phys);
}

void update_flush(unsigned long phys, u32 clear, u32 set)
{
	write_flush(phys, (vtrl_readl(phys) & ~clear) | set);
}

int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

} // namespace

extern "C" u32 vchip_chip_id(u32 family_id)
{
	return family_id >= 0x10000000 ? family_id >> 16 : (family_id >> 8) & 0xfffff;
}

extern "C" bool vchip_chip_supported(u32 id)
{
	return id == VTRL_CHIP_ID_ALT || id == VTRL_CHIP_ID;
}

extern "C" void vchip_check_compat(void)
{
	(void)vtrl_readl(VTRL_CHIP_FAMILY_ID);
	u32 id = vchip_chip_id(vtrl_readl(VTRL_CHIP_FAMILY_ID));
	if (vchip_chip_supported(id))
		return;
	qfw_die("PANIC: VTL%04x kernel cannot boot on VTL%04x chip.\n", VTRL_CHIP_ID, id);
}

extern "C" void vchip_features_from(u32 product_options)
{
	vmips_smp_enabled = 1;
	vtrl_pm_enabled = 1;
	vtrl_sata_enabled = 1;
	vtrl_usb_enabled = 1;
	if (product_options & VTRL_PRODUCT_SATA_DISABLE)
		vtrl_sata_enabled = 0;
	if (product_options & VTRL_PRODUCT_USB_DISABLE)
		vtrl_usb_enabled = 0;
}

extern "C" void vchip_set_features(void)
{
	vchip_features_from(vtrl_readl(VTRL_PRODUCT_OPTIONS));
}

/*
 * The seconds counter is read before and after the prescaler: when they
 * differ, the second rolled over between the reads and the pair would be
 * a second behind, so it is read again, as it is while the prescaler
 * shows its transient reload value.
 */
extern "C" u32 __wktmr_read(struct wktmr_time *t, vchip_reg_read_t rd)
{
	u32 count;
	do {
		t->sec = rd(WKTMR_COUNTER);
		count = rd(WKTMR_PRESCALER_VAL);
	} while (count > WKTMR_FREQ - 1 || rd(WKTMR_COUNTER) != t->sec);
	t->pre = WKTMR_FREQ - count;
	return t->pre;
}

extern "C" u32 __wktmr_elapsed(struct wktmr_time *t, vchip_reg_read_t rd)
{
	wktmr_time now;
	__wktmr_read(&now, rd);
	u32 seconds = now.sec - t->sec;
	u32 ticks;
	if (t->pre < now.pre) {
		ticks = now.pre - t->pre;
	} else {
		ticks = now.pre - t->pre + WKTMR_FREQ;
		seconds--;
	}
	return seconds * WKTMR_FREQ + ticks;
}

extern "C" u32 wktmr_read(struct wktmr_time *t)
{
	return __wktmr_read(t, reg_read);
}

extern "C" u32 wktmr_elapsed(struct wktmr_time *t)
{
	return __wktmr_elapsed(t, reg_read);
}

extern "C" void vchip_early_setup(void)
{
	update_flush(WKTMR_EVENT, 0, 1);
	update_flush(WKTMR_PRESCALER, WKTMR_PRESCALER_MASK, WKTMR_FREQ);
	write_flush(WKTMR_COUNTER, 0);

	/* Wait for the timer to run. */
	wktmr_time t;
	wktmr_read(&t);
	while (!wktmr_elapsed(&t))
		;

	tavex_pdata[0].base_reg = 0x430000;
	tavex_pdata[0].irq = 25;
	tavex_pdata[0].irq2 = 26;
	tavex_pdata[0].phy_type = 1;
	tavex_pdata[0].phy_id = 1;
}

extern "C" int vtrl_alloc_macaddr(u8 *buf)
{
	__builtin_memcpy(buf, vtrl_primary_macaddr, sizeof(vtrl_primary_macaddr));
	vtrl_primary_macaddr[4]++;   /* eight bits, no carry */
	return 0;
}

extern "C" void vchip_sata3_init(void)
{
	int ports = fls32(vtrl_readl(SATA_AHCI + 0x0C));   /* ports implemented */

	vtrl_writel(0, SATA_TOP_CTRL);
	for (int p = 0; p < ports; p++) {
		bool ssc = sata3_enable_ssc & (1u << p);
		u32 block = (0x1A + p) * 16;
		if (ssc)
			pr_info("SATA3: enabling SSC on port %d\n", p);
		vtrl_writel(block, SATA_PHY_BLOCK_SEL);
		update(SATA_PHY_REG_304, 0, 0x3);
		vtrl_writel(block, SATA_PHY_BLOCK_SEL);
		update(SATA_PHY_REG_30C, 0x3ff, 0x3df);
		vtrl_writel(block, SATA_PHY_BLOCK_SEL);
		update(SATA_PHY_REG_310, 0x3ff, ssc ? 0x083 : 0x3df);
	}

	/* Native command queuing is not offered: its capability bit opens for writing here. */
	update(SATA_TOP_CTRL, 0, SATA_TOP_CAP_WRITABLE);
	update(SATA_AHCI + 0x00, AHCI_CAP_NCQ, 0);
	update(SATA_TOP_CTRL, SATA_TOP_CAP_WRITABLE, 0);
}

extern "C" void vchip_usb_init(void)
{
	update_flush(USB_CTRL, 0xf, 0);
	update_flush(USB_CTRL, 0, 0x3);

	if (!(vtrl_readl(USB_CTRL) & USB_SETUP_IOC)) {
		pr_warn("USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
		update(USB_CTRL, 0, USB_SETUP_IOC);
		update(USB_CTRL, 0, USB_SETUP_IPP);
	}
	u32 setup = vtrl_readl(USB_CTRL);
	pr_info("USB%d: power enable is active %s; overcurrent is active %s\n", 0,
		setup & USB_SETUP_IPP ? "high" : "low", setup & USB_SETUP_IOC ? "high" : "low");

	update(USB_CTRL + 0x10, 1u << 0, 0);
	update(USB_CTRL + 0x0C, 1u << 0, 0);
	update(USB_CTRL + 0x0C, 0x1f << 7, 0);
	update(USB_CTRL + 0x0C, 0, 1u << 10);
	update(USB_CTRL + 0x04, 0, 1u << 27);
}

/*
 * "sata3_ssc" alone: every port; "sata3_ssc=1,4": the listed ports below
 * 32.  Not consumed, so the word also reaches the first user program.
 */
extern "C" int sata3_ssc_setup(char *str)
{
	if (*str == '=') {
		int ints[32];
		get_options(str + 1, ARRAY_SIZE(ints), ints);
		u32 mask = 0;
		for (int i = 1; i <= ints[0]; i++)
			if (ints[i] >= 0 && ints[i] < 32)
				mask |= 1u << ints[i];
		if (mask)
			sata3_enable_ssc = mask;
	} else if (*str == 0) {
		sata3_enable_ssc = ~0u;
	}
	return 0;
}

__setup("sata3_ssc", sata3_ssc_setup);
