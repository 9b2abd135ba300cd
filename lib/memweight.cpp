/*
 * The number of set bits in a byte buffer: single bytes up to a word
 * boundary, whole words through the bitmap weight, then the tail.
 */
#include <vexor/bitmap.h>
#include <vexor/bug.h>
#include <vexor/hweight.h>

size_t memweight(const void *ptr, size_t bytes)
{
	const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);
	size_t ret = 0;

	/* Lengths that large are a caller's arithmetic gone wrong. */
	BUG_ON(bytes >= 0xFFFFFFFCu);

	for (; bytes > 0 && reinterpret_cast<uintptr_t>(bitmap) % sizeof(long); bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);

	size_t longs = bytes / sizeof(long);
	if (longs) {
		/* Page-sized pieces keep the bit count of each call in range. */
		const unsigned long *words = reinterpret_cast<const unsigned long *>(bitmap);
		for (size_t done = 0; done < longs;) {
			size_t n = longs - done < 4096 ? longs - done : 4096;
			ret += __bitmap_weight(words + done, static_cast<unsigned int>(n * BITS_PER_LONG));
			done += n;
		}
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);
	return ret;
}
