/* Architecture set-up interfaces shared by start-up and the board code. */
#pragma once

#include <vexor/types.h>
#include <vexor/start.h>

struct console;

#ifdef __cplusplus
extern "C" {
#endif

extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern unsigned long vtrl_early_uart;
extern unsigned long vtrl_base_baud0;

void prom_init(void);
void prom_putchar(char c);
void early_console_write(struct console *con, const char *s, unsigned int n);
void vmips_enable_xks01(void);
void setup_early_printk(void);
[[noreturn]] void vtrl_emu_power_off(int status);
#ifdef CONFIG_BOARD_EMU
/* The firmware stand-in's memory (whole pages); 0, or -1 when it tells none. */
int emu_firmware_memory(phys_addr_t *start, phys_addr_t *size);
/* Takes the stand-in's memory below limit_pfn out of boot memory. */
void emu_reserve_firmware(unsigned long limit_pfn);
#endif

#ifdef __cplusplus
}
#endif
