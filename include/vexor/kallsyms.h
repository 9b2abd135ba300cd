/*
 * The kernel symbol table: names and addresses of the kernel's code,
 * compressed at build time (tools/kallsyms.py), looked up by address and by
 * name, and formatted as "name+offset/size" for crash reports and %pS.
 */
#pragma once

#include <vexor/types.h>

#define KSYM_NAME_LEN   128
#define KSYM_SYMBOL_LEN 224
#define MODULE_NAME_LEN 60

struct module;

#ifdef __cplusplus
extern "C" {
#endif

/* The name (in namebuf, 128 bytes) of the symbol containing addr, or null. */
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
[[nodiscard]] int lookup_symbol_name(unsigned long addr, char *symname);
[[nodiscard]] int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
				      char *modname, char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
			    void *data);

/* Buffers of KSYM_SYMBOL_LEN bytes; the length of the text is returned. */
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

#ifdef __cplusplus
}
#endif
