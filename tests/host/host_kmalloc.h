/*
 * Host stand-ins for the kernel allocators, for tests of code that
 * allocates: kmalloc/kfree over malloc with a count of live blocks and
 * failure injection (the nth allocation from now fails), and whole pages
 * for __get_free_pages.  Include in exactly one file of a test program.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>

#include <vexor/slab.h>

namespace host_kmalloc {

inline long fail_countdown = -1; /* allocations left before one fails; -1: never */
inline long failures = 0;
inline std::set<const void *> live;

/* The allocation n steps from now (0: the next one) fails; -1 disarms. */
inline void fail_after(long n)
{
	fail_countdown = n;
}

inline bool should_fail()
{
	if (fail_countdown < 0)
		return false;
	if (fail_countdown-- == 0) {
		failures++;
		return true;
	}
	return false;
}

} // namespace host_kmalloc

extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	if (host_kmalloc::should_fail())
		return nullptr;
	void *p = malloc(size ? size : 1);
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	else
		memset(p, 0xa5, size); /* garbage, so code relying on zeroing without asking shows */
	host_kmalloc::live.insert(p);
	return p;
}

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long)
{
	return kmalloc(size, flags);
}

extern "C" void kfree(const void *ptr)
{
	if (!ptr)
		return;
	if (!host_kmalloc::live.erase(ptr))
		abort(); /* not ours, or freed twice */
	free(const_cast<void *>(ptr));
}

extern "C" unsigned long __get_free_pages(gfp_t flags, unsigned int order)
{
	if (host_kmalloc::should_fail())
		return 0;
	size_t size = size_t(4096) << order;
	void *p = aligned_alloc(4096, size);
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	host_kmalloc::live.insert(p);
	return reinterpret_cast<unsigned long>(p);
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	kfree(reinterpret_cast<const void *>(addr));
}
