/*
 * What the kernel takes over from the boot firmware: the call interface,
 * the board's environment variables (memory sizes, flash partitions,
 * Ethernet settings, the command line "BOOT_FLAGS"), the early UART, and
 * the RAM regions of the boot memory map.  Runs once on the boot CPU with
 * interrupts off, before any allocator exists.
 */
#include <asm/bootinfo.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/qfw.h>
#include <asm/io.h>
#include <asm/vtrlstb.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/cmdline.h>
#include <vexor/hexdump.h>
#include <asm/vtrlstb_cpu.h>

extern "C" {
char arcs_cmdline[COMMAND_LINE_SIZE];
unsigned long vtrl_early_uart = 0x406800;
unsigned long vtrl_base_baud0 = 5062500;

int vtrl_eth0_no_mdio;
char vtrl_eth0_phy[64];
char vtrl_eth0_phyaddr[64];
unsigned long vtrl_eth0_speed;
unsigned long vtrl_dram0_size_mb;
unsigned long vtrl_dram1_size_mb;
unsigned long vtrl_dram1_vexor_mb;
unsigned long vtrl_dram1_start = 0x60000000;
char vtrl_qfw_boardname[64];
unsigned long vtrl_mtd_rootfs_start, vtrl_mtd_rootfs_len;
unsigned long vtrl_mtd_kernel_start, vtrl_mtd_kernel_len;
unsigned long vtrl_mtd_ocap_start, vtrl_mtd_ocap_len;
unsigned long vtrl_mtd_flash_size_mb;
char vtrl_mtd_flash_type[64];
unsigned long vtrl_mtd_macaddr_start, vtrl_mtd_macaddr_len;
unsigned long hwtypenum = 0xffffffff;
}

namespace {

char qfw_buf[4096];

/* UART register offsets: 16550 layout with 32-bit registers 4 bytes apart. */
enum : unsigned int {
	UART_RBR_THR_DLL = 0x00,
	UART_IER_DLH = 0x04,
	UART_FCR = 0x08,
	UART_LCR = 0x0c,
	UART_MCR = 0x10,
	UART_LSR = 0x14,
};
constexpr u32 UART_LCR_DLAB = 0x80;
constexpr u32 UART_LSR_THRE = 0x20;

constexpr unsigned long uart_table[] = { 0x406800, 0x406840, 0x406880 };

inline u32 uart_in(unsigned int reg) { return vtrl_readl(VTRL_REG_PHYS + vtrl_early_uart + reg); }
inline void uart_out(unsigned int reg, u32 v) { vtrl_writel(v, VTRL_REG_PHYS + vtrl_early_uart + reg); }

/* How one environment variable's value is taken. */
enum class parse : u8 { macaddr, mdio_mode, text, automatic, hex, cmdline };

struct env_var {
	const char *name;
	parse how;
	void *dest;
};

const env_var env_vars[] = {
	{ "ETH0_HWADDR", parse::macaddr, vtrl_primary_macaddr },
	{ "ETH0_MDIO_MODE", parse::mdio_mode, &vtrl_eth0_no_mdio },
	{ "ETH0_PHY", parse::text, vtrl_eth0_phy },
	{ "ETH0_PHYADDR", parse::text, vtrl_eth0_phyaddr },
	{ "ETH0_SPEED", parse::automatic, &vtrl_eth0_speed },
	{ "DRAM0_SIZE", parse::automatic, &vtrl_dram0_size_mb },
	{ "DRAM1_SIZE", parse::automatic, &vtrl_dram1_size_mb },
	{ "QFW_BOARDNAME", parse::text, vtrl_qfw_boardname },
	{ "BOOT_FLAGS", parse::cmdline, arcs_cmdline },
	{ "VEXOR_FFS_STARTAD", parse::hex, &vtrl_mtd_rootfs_start },
	{ "VEXOR_FFS_SIZE", parse::hex, &vtrl_mtd_rootfs_len },
	{ "VEXOR_PART_STARTAD", parse::hex, &vtrl_mtd_kernel_start },
	{ "VEXOR_PART_SIZE", parse::hex, &vtrl_mtd_kernel_len },
	{ "OCAP_PART_STARTAD", parse::hex, &vtrl_mtd_ocap_start },
	{ "OCAP_PART_SIZE", parse::hex, &vtrl_mtd_ocap_len },
	{ "FLASH_SIZE", parse::automatic, &vtrl_mtd_flash_size_mb },
	{ "FLASH_TYPE", parse::text, vtrl_mtd_flash_type },
	{ "VEXOR_MACADDR_STARTAD", parse::hex, &vtrl_mtd_macaddr_start },
	{ "VEXOR_MACADDR_SIZE", parse::hex, &vtrl_mtd_macaddr_len },
	{ "HWTYPENUM", parse::hex, &hwtypenum },
};

/* Six bytes of two hex digits, each pair followed by any one character. */
void parse_macaddr(const char *s, u8 *mac)
{
	u8 tmp[6];
	for (int i = 0; i < 6; i++) {
		const char *p = s + 3 * i;
		int hi = hex(p[0]);
		int lo = hi < 0 ? -1 : hex(p[1]);
		if (lo < 0)
			return;
		tmp[i] = (u8)(hi << 4 | lo);
		if (i < 5 && !p[2])
			return;
	}
	memcpy(mac, tmp, sizeof(tmp));
}

void take_value(const env_var &v, const char *value)
{
	unsigned long n;
	switch (v.how) {
	case parse::macaddr:
		parse_macaddr(value, (u8 *)v.dest);
		break;
	case parse::mdio_mode:
		if (!strcmp(value, "boot") || !strcmp(value, "0"))
			*(int *)v.dest = 1;
		break;
	case parse::text:
		strlcpy((char *)v.dest, value, 64);
		break;
	case parse::cmdline:
		strlcpy((char *)v.dest, value, COMMAND_LINE_SIZE);
		break;
	case parse::automatic:
		if (kstrtoul(value, 0, &n) == 0)
			*(unsigned long *)v.dest = n;
		break;
	case parse::hex:
		if (kstrtoul(value, 16, &n) == 0)
			*(unsigned long *)v.dest = n;
		break;
	}
}

int read_environment()
{
	int found = 0;
	for (const env_var &v : env_vars) {
		if (qfw_getenv(v.name, qfw_buf, sizeof(qfw_buf)) != 0)
			continue;
		found++;
		take_value(v, qfw_buf);
	}
	return found;
}

/* "console=" selects the UART: the first digit 0..3 up to the next blank. */
void early_uart_setup()
{
	unsigned int uart = 0;
	const char *p = strstr(arcs_cmdline, "console=");
	if (p) {
		for (; *p && *p != ' '; p++) {
			if (*p >= '0' && *p <= '3') {
				unsigned int d = *p - '0';
				uart = d < ARRAY_SIZE(uart_table) ? d : 0;
				break;
			}
		}
	}
	vtrl_early_uart = uart_table[uart];

	uart_out(UART_LCR, 3);
	uart_out(UART_IER_DLH, 0);
	uart_out(UART_FCR, 0);
	uart_out(UART_MCR, 3);
	uart_out(UART_LCR, uart_in(UART_LCR) | UART_LCR_DLAB);
	u32 divisor = (vtrl_base_baud0 + 57600) / 115200;
	uart_out(UART_RBR_THR_DLL, divisor & 0xff);
	uart_out(UART_IER_DLH, divisor >> 8);
	uart_out(UART_LCR, uart_in(UART_LCR) & ~UART_LCR_DLAB);
}

} // namespace

extern "C" int hex(char c)
{
	return hex_to_bin(c);
}

extern "C" int get_hwtypenum(void)
{
	return (int)hwtypenum;
}

extern "C" void prom_init(void)
{
	qfw_init(qfw_handle, qfw_entry);

	vchip_check_compat();
	vtrlstb_cpu_setup();

	vchip_set_features();

	printk(KERN_INFO "Fetching vars from bootloader... ");
	if (qfw_seal != QFW_SEAL) {
		pr_cont("none present, using defaults.\n");
	} else {
		int found = read_environment();
		pr_cont("found %d vars.\n", found);
	}

	early_uart_setup();

	if (strstr(arcs_cmdline, "ubiroot"))
		strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs",
			COMMAND_LINE_SIZE);

	if (const char *p = strstr(arcs_cmdline, "memc1="))
		vtrl_dram1_vexor_mb = (unsigned long)(memparse(p + 6, nullptr) >> 20);

	/* This chip has neither a MoCA nor a PCIe block. */
	printk(KERN_INFO "Options: moca=%d sata=%d pcie=%d usb=%d\n", 0, vtrl_sata_enabled, 0,
	       vtrl_usb_enabled);

	vchip_early_setup();
	board_pinmux_setup();

	board_get_ram_size(&vtrl_dram0_size_mb, &vtrl_dram1_size_mb);

	unsigned long dram0 = vtrl_dram0_size_mb;
	add_memory_region(0, (dram0 < 256 ? dram0 : 256) << 20, BOOT_MEM_RAM);
	if (dram0 > 256) {
		unsigned long upper = dram0 - 256 < 768 ? dram0 - 256 : 768;
		add_memory_region(0x20000000, upper << 20, BOOT_MEM_RAM);
		unsigned long used = 256 + upper;
		if (dram0 > used && vtrl_dram1_size_mb == 0) {
			printk(KERN_INFO "MEMC0 split: %lu MB -> Vexor; %lu MB -> extra qmem\n", used,
			       dram0 - used);
			vtrl_dram1_size_mb = dram0 - used;
			vtrl_dram1_start = 0x20000000;
		}
	}

	if (vtrl_dram1_vexor_mb) {
		printk(KERN_WARNING "warning: MEMC1 is not available on this system; ignoring\n");
		vtrl_dram1_vexor_mb = 0;
	}

	register_smp_ops(&vmips21xx_smp_ops);
}

extern "C" void prom_putchar(char c)
{
	while (!(uart_in(UART_LSR) & UART_LSR_THRE))
		;
	uart_out(UART_RBR_THR_DLL, (u8)c);
}

extern "C" void early_console_write(struct console *, const char *s, unsigned int n)
{
	for (; n && *s; n--, s++) {
		if (*s == '\n')
			prom_putchar('\r');
		prom_putchar(*s);
	}
}
