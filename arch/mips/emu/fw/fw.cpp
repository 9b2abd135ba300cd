/*
 * Firmware stand-in of the emulator board.  QEMU starts it in place of the
 * box's boot firmware: it greets on the console, builds the environment
 * (board defaults, then a per-test blob, then QEMU's -append text as the
 * kernel command line), assigns malta's PCI devices, copies the kernel ELF
 * from where QEMU's loader staged it, and enters the kernel as the real
 * firmware does: a0 = handle, a2 = call entry, a3 = seal.
 */
#include "fw.h"
#include "layout.h"

extern "C" void *memset(void *d, int c, unsigned long n)
{
	unsigned char *p = (unsigned char *)d;
	while (n--)
		*p++ = (unsigned char)c;
	return d;
}

extern "C" void *memcpy(void *d, const void *s, unsigned long n)
{
	unsigned char *p = (unsigned char *)d;
	const unsigned char *q = (const unsigned char *)s;
	while (n--)
		*p++ = *q++;
	return d;
}

unsigned long fw_strlen(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

int fw_strncmp(const char *a, const char *b, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		if (a[i] != b[i])
			return (unsigned char)a[i] - (unsigned char)b[i];
		if (!a[i])
			return 0;
	}
	return 0;
}

unsigned long fw_ram_size;

/* Mailboxes of parked CPUs: start address, gp, sp, a1 (start.S reads them). */
u32 fw_mailbox[4 * 4] __attribute__((aligned(64)));

namespace {

/* --- console: malta COM1, a 16550 with registers one byte apart --- */
constexpr unsigned long com1 = 0xb80003f8;
inline volatile u8 &uart(unsigned int reg) { return *(volatile u8 *)(com1 + reg); }

void uart_init()
{
	uart(3) = 0x80;       /* divisor access */
	uart(0) = 1;          /* 115200 at QEMU's clock */
	uart(1) = 0;
	uart(3) = 0x03;       /* 8N1 */
	uart(2) = 0x07;       /* FIFOs on, cleared */
	uart(4) = 0x03;
	uart(1) = 0;
}

/* --- loading the kernel --- */
struct elf32_ehdr {
	u8 ident[16];
	u16 type, machine;
	u32 version, entry, phoff, shoff, flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf32_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf32_ehdr) == 52);
static_assert(sizeof(elf32_phdr) == 32);

[[noreturn]] void fail(const char *why)
{
	fw_puts("qfw: ");
	fw_puts(why);
	fw_puts("\r\n");
	fw_semihost_exit(127);
}

/* Copies the staged ELF's segments into place; returns its entry. */
u32 load_kernel()
{
	const u8 *img = (const u8 *)FW_KSEG0(FW_STAGING_PHYS);
	const elf32_ehdr *eh = (const elf32_ehdr *)img;
	if (eh->ident[0] != 0x7f || eh->ident[1] != 'E' || eh->ident[2] != 'L' || eh->ident[3] != 'F')
		fail("no kernel image at the staging address");
	if (eh->ident[4] != 1 || eh->ident[5] != 1 || eh->machine != 8)
		fail("kernel image is not a little-endian 32-bit MIPS ELF");
	for (unsigned int i = 0; i < eh->phnum; i++) {
		const elf32_phdr *ph = (const elf32_phdr *)(img + eh->phoff + i * eh->phentsize);
		if (ph->type != 1 || ph->memsz == 0)
			continue;
		u32 phys = ph->paddr & 0x1fffffff;
		if (phys + ph->memsz > FW_STAGING_PHYS)
			fail("kernel segment overlaps the staging area");
		u8 *dst = (u8 *)FW_KSEG0(phys);
		memcpy(dst, img + ph->offset, ph->filesz);
		memset(dst + ph->filesz, 0, ph->memsz - ph->filesz);
	}
	return eh->entry;
}

bool in_kseg0(const void *p)
{
	return ((uintptr_t)p & 0xe0000000u) == 0x80000000u;
}

void load_env_blob()
{
	const char *blob = (const char *)FW_KSEG0(FW_ENV_BLOB_PHYS);
	if (fw_strncmp(blob, "QENV\n", 5) != 0)
		return;
	const char *p = blob + 5, *end = blob + 0x10000;
	while (p < end && *p) {
		const char *line = p;
		while (p < end && *p && *p != '\n')
			p++;
		const char *eq = line;
		while (eq < p && *eq != '=')
			eq++;
		if (eq < p && eq > line)
			fw_env_set(line, eq - line, eq + 1, p - eq - 1);
		if (p < end && *p == '\n')
			p++;
	}
}

} // namespace

void fw_putc(char c)
{
	while (!(uart(5) & 0x20))
		;
	uart(0) = (u8)c;
}

void fw_puts(const char *s)
{
	while (*s) {
		if (*s == '\n')
			fw_putc('\r');
		fw_putc(*s++);
	}
}

void fw_put_hex(u32 v)
{
	fw_puts("0x");
	for (int i = 28; i >= 0; i -= 4)
		fw_putc("0123456789abcdef"[(v >> i) & 0xf]);
}

void fw_put_dec(u32 v)
{
	char buf[12];
	int n = 0;
	do {
		buf[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		fw_putc(buf[--n]);
}

bool fw_input_ready()
{
	return uart(5) & 0x01;
}

int fw_getc()
{
	return fw_input_ready() ? uart(0) : -1;
}

extern "C" void fw_main(int argc, char **argv, char **, unsigned long ramsize)
{
	fw_ram_size = ramsize;
	uart_init();
	fw_puts("\nQFW emulator-board firmware 1.0 (vtl6614 on malta)\n");

	char mb[12];
	unsigned long dram0 = ramsize >> 20;
	if (dram0 > 256)
		dram0 = 256;
	int n = 0;
	char tmp[12];
	do {
		tmp[n++] = (char)('0' + dram0 % 10);
		dram0 /= 10;
	} while (dram0);
	for (int i = 0; i < n; i++)
		mb[i] = tmp[n - 1 - i];
	mb[n] = 0;
	fw_env_set("DRAM0_SIZE", 10, mb, n);

	load_env_blob();
	/* With semihosting enabled QEMU's stub leaves a0 alone, so argc is not
	 * reliable; argv[1] is the -append text whenever argv is there. */
	(void)argc;
	if (in_kseg0(argv) && in_kseg0(argv[1]) && argv[1][0])
		fw_env_set("BOOT_FLAGS", 10, argv[1], fw_strlen(argv[1]));

	fw_pci_setup();

	const char *flags = fw_env_get("BOOT_FLAGS", 10);
	fw_puts("qfw: BOOT_FLAGS=");
	fw_puts(flags ? flags : "");
	fw_puts("\n");

	u32 entry = load_kernel();
	fw_puts("qfw: starting kernel at ");
	fw_put_hex(entry);
	fw_puts("\n");

	typedef void (*kernel_entry_t)(unsigned long, unsigned long, unsigned long, unsigned long);
	kernel_entry_t k = (kernel_entry_t)(uintptr_t)entry;
	/* A test can have the kernel find no firmware: EMU_FW_SEAL=0. */
	const char *seal = fw_env_get("EMU_FW_SEAL", 11);
	unsigned long a3 = seal && seal[0] == '0' && !seal[1] ? 0 : QFW_SEAL;
	k((unsigned long)FW_KSEG0(FW_PHYS_BASE), 0, (unsigned long)(uintptr_t)&fw_service, a3);
	fail("kernel returned");
}
