/*
 * Board set-up of the SoC: RAM sizing when the firmware does not tell, the
 * check that memory does not wrap at half its announced size, the SoC's
 * description for /proc/cpuinfo, the restart, halt and power-off hooks,
 * and the last-resort stop through the firmware for failures before any
 * console exists.
 */
#include <asm/bootinfo.h>
#include <asm/setup.h>
#include <asm/qfw.h>
#include <asm/io.h>
#include <asm/barrier.h>
#include <asm/vmips.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <vexor/reboot.h>
#include <asm/vtrlstb.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/irqflags.h>
#include <vexor/panic.h>
#include <vexor/console.h>
#include <vexor/string.h>

namespace {

char vtrl_system_type[64];

inline u32 uncached_read(phys_addr_t phys)
{
	return *(volatile u32 *)(uintptr_t)(0xa0000000u + phys);
}

inline void uncached_write(phys_addr_t phys, u32 v)
{
	*(volatile u32 *)(uintptr_t)(0xa0000000u + phys) = v;
}

/* Write back and invalidate the data-cache line holding addr. */
inline void flush_dcache_line(const void *addr)
{
	__asm__ __volatile__(".set push\n.set mips32r2\ncache 0x15, 0(%0)\n.set pop" :: "r"(addr) : "memory");
}

/*
 * Maps base and probe through the first non-wired TLB entry (virtual
 * 0xff1fe000 and 0xff1ff000, 4 KiB, uncached) and checks that flipping the
 * probe word leaves the base word alone.
 */
void __vtrl_wraparound_check(phys_addr_t base, phys_addr_t probe, int controller)
{
	constexpr unsigned long va_base = 0xff1fe000, va_probe = 0xff1ff000;
	constexpr u32 lo_bits = (2u << 3) | 0x4 | 0x2 | 0x1;   /* uncached, dirty, valid, global */
	unsigned int index = __read_32bit_c0_register(6, 0);   /* Wired: first non-wired entry */

	__write_32bit_c0_register(0, 0, index);
	__write_32bit_c0_register(5, 0, 0);
	__write_32bit_c0_register(10, 0, va_base);
	__write_32bit_c0_register(2, 0, ((base >> 12) << 6) | lo_bits);
	__write_32bit_c0_register(3, 0, ((probe >> 12) << 6) | lo_bits);
	ehb();
	__asm__ __volatile__("tlbwi" ::: "memory");
	ehb();

	volatile u32 *b = (volatile u32 *)va_base;
	volatile u32 *p = (volatile u32 *)va_probe;
	u32 first = *b;
	mb();
	*p = *p ^ 0x55555555;
	mb();
	u32 second = *b;
	mb();
	*p = *p ^ 0x55555555;
	mb();
	u32 third = *b;
	mb();

	__write_32bit_c0_register(0, 0, index);
	__write_32bit_c0_register(10, 0, 0x80000000u + index * 0x2000);
	__write_32bit_c0_register(2, 0, 0);
	__write_32bit_c0_register(3, 0, 0);
	ehb();
	__asm__ __volatile__("tlbwi" ::: "memory");
	ehb();

	if (second != first || third != first)
		panic("DRAM%d wraparound detected at 0x%lx\n", controller, (unsigned long)probe);
}

void vtrl_wraparound_check()
{
	unsigned long dram0 = vtrl_dram0_size_mb;
	phys_addr_t half = (dram0 / 2) << 20;
	__vtrl_wraparound_check(0, dram0 < 512 ? half : half + 0x10000000, 0);
	if (vtrl_dram1_size_mb)
		__vtrl_wraparound_check(0x60000000, 0x60000000 + ((vtrl_dram1_size_mb / 2) << 20), 1);
}

} // namespace

extern "C" void board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb)
{
	if (*dram0_mb) {
		printk(KERN_INFO "Using %lu MB + %lu MB RAM (from QFW)\n", *dram0_mb, *dram1_mb);
		return;
	}

	printk(KERN_INFO "Probing system memory size... ");
	unsigned long flags;
	local_irq_save(flags);
	flush_dcache_line((void *)0x80000000);
	u32 saved = uncached_read(0);
	unsigned int size;
	for (size = 4; size <= 128; size <<= 1) {
		uncached_write(0, 0xdeadbeef);
		if (uncached_read((phys_addr_t)size << 20) != 0xdeadbeef)
			continue;
		uncached_write(0, 0xfeedcafe);
		if (uncached_read((phys_addr_t)size << 20) == 0xfeedcafe)
			break;   /* memory wraps at size */
	}
	if (size > 128)
		size = 256;
	uncached_write(0, saved);
	flush_dcache_line((void *)0x80000000);
	local_irq_restore(flags);
	pr_cont("found %u MB\n", size);
	*dram0_mb = size;
}

/* The restart hook: the chip reset takes no command. */
extern "C" void vtrl_machine_restart_mips(char *)
{
	vtrl_machine_restart();
}

extern "C" void plat_mem_setup(void)
{
	_machine_restart = vtrl_machine_restart_mips;
	_machine_halt = vtrl_machine_halt;
	pm_power_off = vtrl_machine_halt;
	vtrl_wraparound_check();
	panic_timeout = 180;
	static char console_options[] = "115200";
	int err = add_preferred_console("ttyS", 0, console_options);
	if (err)
		pr_err("vtrlstb: serial console not preferred: %d\n", err);
}

extern "C" const char *get_system_type(void)
{
	u32 reg = vtrl_readl(0x10404000);
	u32 chip = (reg >> 28) ? reg >> 16 : (reg >> 8) & 0xfffff;
	u32 family = chip > 0xffff ? chip >> 12 : chip >> 8;
	u32 rev = (reg & 0xff) + 0xa0;
	const char *cls = family == 0x35 ? "DTV" : family == 0x76 ? "DVD" : "STB";
	snprintf(vtrl_system_type, sizeof(vtrl_system_type), "VTL%04x%02X %s platform", chip, rev, cls);
	return vtrl_system_type;
}

extern "C" void qfw_die(const char *fmt, ...)
{
	char msg[128];
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	scnprintf(msg + n, sizeof(msg) - n, "\r\n");

	if (qfw_seal == QFW_SEAL) {
		write_c0_vmips(3, read_c0_vmips(3) & ~(1u << 12));
		int h = qfw_getstdhandle(QFW_STDHANDLE_CONSOLE);
		if (h >= 0) {
			qfw_write(h, msg, (int)strlen(msg));
			for (unsigned int i = 0; i < 0x7fffffff; i++)
				mb();
			qfw_exit(0, 1);
			for (;;)
				;
		}
	}
	printk(KERN_ERR "%s", msg);
	for (;;)
		;
}
