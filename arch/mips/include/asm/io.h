/*
 * Register accessors.  Every device register, and in particular every SoC
 * register, is reached through these: plain loads and stores of the given
 * width, no barrier, little-endian.  The SoC's registers live behind the
 * uncached register window at 0x90000000 (physical 0x10000000 upwards); on
 * the emulator board that window does not exist (QEMU has PCI there), so an
 * address inside it is handed to the board's register models.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>

#define VTRL_REG_WINDOW  0x90000000UL   /* virtual base of the SoC register window */
#define VTRL_REG_PHYS    0x10000000UL   /* physical base of the SoC registers */

/* Virtual address of SoC register `phys` inside the register window. */
#define VTRL_REG_ADDR(phys) \
	((volatile void *)(uintptr_t)((unsigned long)(phys) - VTRL_REG_PHYS + VTRL_REG_WINDOW))

#ifdef __cplusplus
extern "C" {
#endif
#ifdef CONFIG_BOARD_EMU
u32 emu_soc_read(unsigned long phys, unsigned int width);
void emu_soc_write(unsigned long phys, u32 value, unsigned int width);
#endif
#ifdef __cplusplus
}
#endif

#ifdef CONFIG_BOARD_EMU
/*
 * Also the uncached alias of the core register block (at physical
 * 0x11f00000 on the emulator board, arch/mips/emu/emu.h), which the clock
 * divider change reaches through the uncached segment.
 */
static __always_inline bool __emu_soc_window(const volatile void *addr)
{
	return ((uintptr_t)addr & 0xf0000000UL) == VTRL_REG_WINDOW ||
	       ((uintptr_t)addr & 0xfffc0000UL) == 0xb1f00000UL;
}
#define __emu_phys(addr) ((unsigned long)(uintptr_t)(addr) & 0x1fffffffUL)
#define __EMU_READ(addr, width) \
	if (__emu_soc_window(addr)) return (decltype(__raw_ret))emu_soc_read(__emu_phys(addr), width)
#define __EMU_WRITE(val, addr, width) \
	if (__emu_soc_window(addr)) { emu_soc_write(__emu_phys(addr), val, width); return; }
#else
#define __EMU_READ(addr, width)
#define __EMU_WRITE(val, addr, width)
#endif

static __always_inline u8 ioread8(const volatile void *addr)
{
	u8 __raw_ret = 0; (void)__raw_ret;
	__EMU_READ(addr, 1);
	return *(const volatile u8 *)addr;
}
static __always_inline u16 ioread16(const volatile void *addr)
{
	u16 __raw_ret = 0; (void)__raw_ret;
	__EMU_READ(addr, 2);
	return *(const volatile u16 *)addr;
}
static __always_inline u32 ioread32(const volatile void *addr)
{
	u32 __raw_ret = 0; (void)__raw_ret;
	__EMU_READ(addr, 4);
	return *(const volatile u32 *)addr;
}
static __always_inline void iowrite8(u8 value, volatile void *addr)
{
	__EMU_WRITE(value, addr, 1);
	*(volatile u8 *)addr = value;
}
static __always_inline void iowrite16(u16 value, volatile void *addr)
{
	__EMU_WRITE(value, addr, 2);
	*(volatile u16 *)addr = value;
}
static __always_inline void iowrite32(u32 value, volatile void *addr)
{
	__EMU_WRITE(value, addr, 4);
	*(volatile u32 *)addr = value;
}

/* Big-endian registers: the same loads and stores with the bytes swapped. */
static __always_inline u16 ioread16be(const volatile void *addr) { return __builtin_bswap16(ioread16(addr)); }
static __always_inline u32 ioread32be(const volatile void *addr) { return __builtin_bswap32(ioread32(addr)); }
static __always_inline void iowrite16be(u16 value, volatile void *addr) { iowrite16(__builtin_bswap16(value), addr); }
static __always_inline void iowrite32be(u32 value, volatile void *addr) { iowrite32(__builtin_bswap32(value), addr); }

/*
 * The system has no I/O-port window: port number p maps to p - 1, an
 * address no device decodes.
 */
#define mips_io_port_base 0xFFFFFFFFUL

#ifdef __cplusplus
extern "C" {
#endif
/* count accesses to the one register addr, from or into consecutive elements of buf */
void ioread8_rep(const volatile void *addr, void *buf, unsigned long count);
void ioread16_rep(const volatile void *addr, void *buf, unsigned long count);
void ioread32_rep(const volatile void *addr, void *buf, unsigned long count);
void iowrite8_rep(volatile void *addr, const void *buf, unsigned long count);
void iowrite16_rep(volatile void *addr, const void *buf, unsigned long count);
void iowrite32_rep(volatile void *addr, const void *buf, unsigned long count);
/* count 32-bit words (2 x count for the 64 form) to consecutive I/O addresses, in order */
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
/* The address of ports [port, port + nr), or null beyond the 16-bit port space. */
volatile void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(volatile void *addr);
/* Prints this CPU's TLB through the kernel log. */
void dump_tlb_all(void);
#ifdef __cplusplus
}
#endif

#define __raw_readb(a)     ioread8(a)
#define __raw_readw(a)     ioread16(a)
#define __raw_readl(a)     ioread32(a)
#define __raw_writeb(v, a) iowrite8(v, a)
#define __raw_writew(v, a) iowrite16(v, a)
#define __raw_writel(v, a) iowrite32(v, a)

/* SoC register by physical address, through the register window. */
static __always_inline u32 vtrl_readl(unsigned long phys) { return ioread32(VTRL_REG_ADDR(phys)); }
static __always_inline void vtrl_writel(u32 v, unsigned long phys) { iowrite32(v, VTRL_REG_ADDR(phys)); }
