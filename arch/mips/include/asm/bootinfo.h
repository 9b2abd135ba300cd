/*
 * What the architecture set-up knows about the machine it booted on: the
 * firmware's command line, the boot memory map, and the board variables
 * read from the firmware environment.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/start.h>

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM         1
#define BOOT_MEM_ROM_DATA    2
#define BOOT_MEM_RESERVED    3
#define BOOT_MEM_INIT_RAM    4

struct boot_mem_map_entry {
	phys_addr_t addr;   /* start of the region */
	phys_addr_t size;
	long type;
};

struct boot_mem_map {
	int nr_map;
	struct boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

#ifdef __cplusplus
extern "C" {
#endif

extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern struct boot_mem_map boot_mem_map;
extern int usermem;

void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type);
void print_memory_map(void);
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);
void mips_set_machine_name(const char *name);
const char *get_system_type(void);
int hex(char c);
int get_hwtypenum(void);
void board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb);
[[noreturn]] void qfw_die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void plat_mem_setup(void);

/* Board variables from the firmware environment (defaults when absent). */
extern u8 vtrl_primary_macaddr[6];
extern int vtrl_eth0_no_mdio;
extern char vtrl_eth0_phy[64];
extern char vtrl_eth0_phyaddr[64];
extern unsigned long vtrl_eth0_speed;
extern unsigned long vtrl_dram0_size_mb;
extern unsigned long vtrl_dram1_size_mb;
extern unsigned long vtrl_dram1_vexor_mb;
extern unsigned long vtrl_dram1_start;
extern char vtrl_qfw_boardname[64];
extern unsigned long vtrl_mtd_rootfs_start, vtrl_mtd_rootfs_len;
extern unsigned long vtrl_mtd_kernel_start, vtrl_mtd_kernel_len;
extern unsigned long vtrl_mtd_ocap_start, vtrl_mtd_ocap_len;
extern unsigned long vtrl_mtd_flash_size_mb;
extern char vtrl_mtd_flash_type[64];
extern unsigned long vtrl_mtd_macaddr_start, vtrl_mtd_macaddr_len;
extern unsigned long hwtypenum;

#ifdef __cplusplus
}
#endif
