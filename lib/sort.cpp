/*
 * Heapsort of include/vexor/sort.h.  Counters are byte offsets, so the
 * children of the element at offset r lie at 2r + size and 2r + 2 size.
 * Without a caller's swap, aligned 4- and 8-byte elements are exchanged
 * as whole words, anything else byte by byte.
 */
#include <vexor/sort.h>

namespace {

typedef u32 __attribute__((may_alias)) u32_alias;
typedef u64 __attribute__((may_alias)) u64_alias;

void u32_swap(void *a, void *b, int)
{
	u32_alias *x = static_cast<u32_alias *>(a), *y = static_cast<u32_alias *>(b);
	u32 t = *x;
	*x = *y;
	*y = t;
}

void u64_swap(void *a, void *b, int)
{
	u64_alias *x = static_cast<u64_alias *>(a), *y = static_cast<u64_alias *>(b);
	u64 t = *x;
	*x = *y;
	*y = t;
}

void generic_swap(void *a, void *b, int size)
{
	u8 *x = static_cast<u8 *>(a), *y = static_cast<u8 *>(b);
	for (; size > 0; size--, x++, y++) {
		u8 t = *x;
		*x = *y;
		*y = t;
	}
}

swap_func_t pick_swap(const void *base, size_t size)
{
	uintptr_t addr = (uintptr_t)base;
	if (size == 4 && (addr & 3) == 0)
		return u32_swap;
	if (size == 8 && (addr & 7) == 0)
		return u64_swap;
	return generic_swap;
}

/* Sinks the element at offset r into the heap of the first n bytes. */
void sift_down(u8 *base, size_t r, size_t n, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	while (r * 2 + size < n) {
		size_t c = r * 2 + size;
		if (c < n - size && cmp(base + c, base + c + size) < 0)
			c += size;
		if (cmp(base + r, base + c) >= 0)
			return;
		swap(base + r, base + c, (int)size);
		r = c;
	}
}

} // namespace

extern "C" {

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	u8 *b = static_cast<u8 *>(base);
	size_t n = num * size;

	if (num < 2)
		return;
	if (!swap)
		swap = pick_swap(base, size);

	for (size_t i = (num / 2) * size; i > 0;) {
		i -= size;
		sift_down(b, i, n, size, cmp, swap);
	}
	for (size_t i = n - size; i > 0; i -= size) {
		swap(b, b + i, (int)size);
		sift_down(b, 0, i, size, cmp, swap);
	}
}

}
