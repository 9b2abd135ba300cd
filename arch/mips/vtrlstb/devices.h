/*
 * The board's devices and flash map: the records the board hands to the
 * drivers of its UARTs, Ethernet blocks and flash chips, and the steps of
 * the set-up that the tests drive with values of their own.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/serial_8250.h>
#include <asm/vtrlstb.h>

/* The ports of the "serial8250" platform device are the serial driver's port descriptions. */
static_assert(sizeof(struct serial8250_platform_port) == 64);

#define VTRL_UART_IOTYPE_MEM32 3
#define VTRL_UART_TYPE_16550A 4
#define VTRL_UART_FLAGS 0x88000040u   /* configure at boot, map the registers, skip the loop-back test */

/* What the "vtltavex" Ethernet driver reads. */
struct tavex_eth_pdata {
	u8 mdio_enabled;
	int phy_interface;       /* index into the PHY library's interface-mode names */
	int phy_id;              /* -1: probe the bus, -2: no MDIO bus */
	u32 reserved[2];
	u8 macaddr[6];
	u32 version;
};
static_assert(sizeof(struct tavex_eth_pdata) == 32);

/* A flash partition, in the flash layer's format. */
struct mtd_partition {
	const char *name;
	const char *const *types;
	u64 size;
	u64 offset;
	u32 mask_flags;
	void *ecclayout;
};
static_assert(sizeof(struct mtd_partition) == 32);

/* The "physmap-flash" driver's platform data: bus width, partitions; the rest stays zero. */
struct nor_flash_platform_data {
	u32 width;
	u32 unused1[3];
	u32 nr_parts;
	u32 unused2[2];
	struct mtd_partition *parts;
	u32 unused3;
};
static_assert(sizeof(struct nor_flash_platform_data) == 36);

/* The SoC NAND driver's platform data. */
struct nand_flash_platform_data {
	u32 chip_select;
	u32 nr_parts;
	struct mtd_partition *parts;
};

enum vtrl_flash_type : u32 {
	VTRL_FLASH_NONE = 0,
	VTRL_FLASH_NOR = 1,
	VTRL_FLASH_NAND = 2,
	VTRL_FLASH_SPI = 3,
};

#define VTRL_NR_CS 5

/* One external-bus chip select as decoded at boot, with the register values to restore after deep standby. */
struct cs_info {
	u32 type;
	u32 base;
	u32 size;
	u32 width;
	u32 saved_base;
	u32 saved_cfg;
};

/* The external-bus registers the decode reads. */
struct ebi_regs {
	u32 base[VTRL_NR_CS];
	u32 cfg[VTRL_NR_CS];
	u32 spi_select;
	u32 nand_select;
};

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long vtrl_base_baud;
extern unsigned long vtrl_docsis_platform;
extern struct cs_info cs_info[VTRL_NR_CS];
extern u32 extra_spi_cs;
extern bool vtrl_nandcs[VTRL_NR_CS];
extern bool vtrl_noflash;

int platform_devices_setup(void);
int vtrlstb_mtd_setup(void);
/* The partition count with *parts allocated, -ENODEV without a root partition, or -ENOMEM. */
int board_get_partition_map(struct mtd_partition **parts);
/* Adjusts the Ethernet preset from the firmware environment. */
void vtrl_eth0_adjust(struct tavex_platform_data *preset);
/* The driver's record for a preset, without its MAC address. */
void vtrl_eth_record(const struct tavex_platform_data *preset, struct tavex_eth_pdata *rec);
/*
 * Decodes the chip selects into cs (primary_type one of NOR, NAND, SPI);
 * returns the primary chip select, or -1 when there is no flash.
 */
int vtrl_decode_cs(const struct ebi_regs *regs, u32 primary_type, struct cs_info *cs);
void vtrl_setup_cs(int cs, int nr_parts, struct mtd_partition *parts);
int vtrl_get_ocap_info(unsigned long *info);
/* The boot options' handlers, given the text after the option name. */
int vtrl_noflash_setup(char *str);
int vtrl_spics_setup(char *str);
int vtrl_nandcs_setup(char *str);

#ifdef __cplusplus
}
#endif
