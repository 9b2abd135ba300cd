/*
 * Out-of-line register accessors: repeated accesses to one register, copies
 * into device memory, and the mapping of legacy I/O-port numbers (which this
 * system has no window for).  Every access goes through the inline
 * accessors of asm/io.h, so the emulator board's register models see them.
 */
#include <asm/io.h>

extern "C" {

void ioread8_rep(const volatile void *addr, void *buf, unsigned long count)
{
	u8 *b = static_cast<u8 *>(buf);
	while (count--)
		*b++ = ioread8(addr);
}

void ioread16_rep(const volatile void *addr, void *buf, unsigned long count)
{
	u16 *b = static_cast<u16 *>(buf);
	while (count--)
		*b++ = ioread16(addr);
}

void ioread32_rep(const volatile void *addr, void *buf, unsigned long count)
{
	u32 *b = static_cast<u32 *>(buf);
	while (count--)
		*b++ = ioread32(addr);
}

void iowrite8_rep(volatile void *addr, const void *buf, unsigned long count)
{
	const u8 *b = static_cast<const u8 *>(buf);
	while (count--)
		iowrite8(*b++, addr);
}

void iowrite16_rep(volatile void *addr, const void *buf, unsigned long count)
{
	const u16 *b = static_cast<const u16 *>(buf);
	while (count--)
		iowrite16(*b++, addr);
}

void iowrite32_rep(volatile void *addr, const void *buf, unsigned long count)
{
	const u32 *b = static_cast<const u32 *>(buf);
	while (count--)
		iowrite32(*b++, addr);
}

void __iowrite32_copy(volatile void *to, const void *from, size_t count)
{
	volatile u32 *d = static_cast<volatile u32 *>(to);
	const u32 *s = static_cast<const u32 *>(from);
	for (size_t i = 0; i < count; i++)
		iowrite32(s[i], d + i);
}

void __iowrite64_copy(volatile void *to, const void *from, size_t count)
{
	__iowrite32_copy(to, from, count * 2);
}

volatile void *ioport_map(unsigned long port, unsigned int nr)
{
	if (port > 0xFFFF)
		return nullptr;
	return reinterpret_cast<volatile void *>((uintptr_t)(u32)(mips_io_port_base + port));
}

void ioport_unmap(volatile void *)
{
}

} // extern "C"
