/*
 * Mapping device memory into the kernel's address space.  ioremap and
 * friends try the platform's direct mapping first (plat_ioremap: the
 * unmapped segments) and fall back to __ioremap's page-table mappings;
 * iounmap undoes either.  attr is the cache attribute of a page-table
 * entry.
 */
#pragma once

#include <vexor/types.h>

#define _CACHE_UNCACHED             0x200UL
#define _CACHE_CACHABLE_NONCOHERENT 0x300UL

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long _page_cachable_default;

/* The mapped address, or 0 when the platform maps nothing for the range. */
unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long attr);
/* 1 when the address needs no unmapping (the platform's own), else 0. */
int plat_iounmap(const volatile void *addr);
/* nullptr for an empty or wrapping range, RAM in use, or no mapping space. */
void *__ioremap(phys_addr_t phys, unsigned long size, unsigned long attr);
void __iounmap(const volatile void *addr);

#ifdef __cplusplus
}
#endif

static inline void *__ioremap_mode(phys_addr_t phys, unsigned long size, unsigned long attr)
{
	unsigned long addr = plat_ioremap(phys, size, attr);
	if (addr)
		return reinterpret_cast<void *>(addr);
	return __ioremap(phys, size, attr);
}

static inline void *ioremap(phys_addr_t phys, unsigned long size)
{
	return __ioremap_mode(phys, size, _CACHE_UNCACHED);
}

static inline void *ioremap_nocache(phys_addr_t phys, unsigned long size)
{
	return __ioremap_mode(phys, size, _CACHE_UNCACHED);
}

static inline void *ioremap_cachable(phys_addr_t phys, unsigned long size)
{
	return __ioremap_mode(phys, size, _page_cachable_default);
}

static inline void iounmap(const volatile void *addr)
{
	if (!plat_iounmap(addr))
		__iounmap(addr);
}
