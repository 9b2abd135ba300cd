/* Internal interfaces of the firmware stand-in. */
#pragma once

#include <vexor/types.h>
#include <asm/qfw_iocb.h>

extern "C" {
void fw_main(int argc, char **argv, char **envp, unsigned long ramsize);
[[noreturn]] void fw_semihost_exit(int status);
void fw_start_vpe1(void);
int fw_service(unsigned long handle, qfw_iocb *iocb);
extern u32 fw_mailbox[4 * 4];
extern char __fw_end[];
}

/* Console on malta's first UART. */
void fw_putc(char c);
void fw_puts(const char *s);
void fw_put_hex(u32 v);
void fw_put_dec(u32 v);
bool fw_input_ready();
int fw_getc();

/* Environment store. */
const char *fw_env_get(const char *name, unsigned long name_len);
int fw_env_set(const char *name, unsigned long name_len, const char *value, unsigned long value_len);
int fw_env_enum(unsigned int index, const char **name, const char **value);

/* PCI enumeration and address assignment of malta's standard devices. */
void fw_pci_setup();

/* Helpers. */
unsigned long fw_strlen(const char *s);
int fw_strncmp(const char *a, const char *b, unsigned long n);

extern unsigned long fw_ram_size;
