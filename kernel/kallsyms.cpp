/*
 * Decoding of the kernel symbol table.  The build links the kernel once,
 * generates the tables from that image (tools/kallsyms.py) and links again
 * with them; the tables sit behind all code, so their addresses are the
 * final ones.  Names are token numbers into a table of 256 strings; every
 * 256th record has a marker, so reaching symbol i costs at most 255 skips.
 * Module symbols are looked up once modules exist.
 */
#include <vexor/kallsyms.h>
#include <vexor/sections.h>
#include <vexor/printk.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/errno.h>

extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_addresses[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

namespace {

bool is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}

bool is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr <= (unsigned long)_etext;
}

bool is_ksym_addr(unsigned long addr)
{
	return kallsyms_num_syms && (is_kernel_text(addr) || is_kernel_inittext(addr));
}

/* Decodes the record at off into result (names cut to maxlen - 1); returns the next offset. */
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	const u8 *data = &kallsyms_names[off];
	unsigned int len = *data++;
	bool skipped_first = false;

	off += len + 1;
	while (len) {
		const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data]];
		data++;
		len--;
		for (; *tptr; tptr++) {
			if (!skipped_first) {
				/* The first character is the type letter. */
				skipped_first = true;
				continue;
			}
			if (maxlen <= 1)
				goto tail;
			*result++ = *tptr;
			maxlen--;
		}
	}
tail:
	if (maxlen)
		*result = '\0';
	return off;
}

[[maybe_unused]] char kallsyms_get_symbol_type(unsigned int off)
{
	return kallsyms_token_table[kallsyms_token_index[kallsyms_names[off + 1]]];
}

unsigned int get_symbol_offset(unsigned long pos)
{
	const u8 *name = &kallsyms_names[kallsyms_markers[pos >> 8]];
	for (unsigned long i = 0; i < (pos & 0xFF); i++)
		name = name + (*name) + 1;
	return (unsigned int)(name - kallsyms_names);
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	unsigned long low = 0, high = kallsyms_num_syms;

	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (kallsyms_addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}

	/* Report the first of several aliases. */
	while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
		--low;

	unsigned long symbol_start = kallsyms_addresses[low];
	unsigned long symbol_end = 0;
	for (unsigned long i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_addresses[i] > symbol_start) {
			symbol_end = kallsyms_addresses[i];
			break;
		}
	}
	if (!symbol_end)
		symbol_end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_etext;

	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset)
{
	char *modname;
	unsigned long offset, size;

	address += symbol_offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);

	if (name != buffer)
		strcpy(buffer, name);
	int len = (int)strlen(buffer);
	offset -= symbol_offset;

	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

extern "C" {

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	if (is_ksym_addr(addr)) {
		(void)get_symbol_pos(addr, symbolsize, offset);
		return true;
	}
	/* FIXME: module symbols once modules exist. */
	return false;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;

	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		return namebuf;
	}
	/* FIXME: module_address_lookup once modules exist. */
	return nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';

	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
		kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	return -ERANGE;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name)
{
	name[0] = '\0';
	name[KSYM_NAME_LEN - 1] = '\0';

	if (is_ksym_addr(addr)) {
		unsigned long pos = get_symbol_pos(addr, size, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), name, KSYM_NAME_LEN);
		modname[0] = '\0';
		return 0;
	}
	return -ERANGE;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		if (strcmp(namebuf, name) == 0)
			return kallsyms_addresses[i];
	}
	return 0;
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned long i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
		if (ret != 0)
			return ret;
	}
	return 0;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, false);
}

/* A return address may lie just behind the calling function: look one byte back. */
int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}

void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
	printk(fmt, buffer);
}

} // extern "C"
