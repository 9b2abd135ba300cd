/*
 * Bitmaps shown to user space: the hex-mask or range-list form and a
 * newline, into a page-sized buffer such as a sysfs show buffer, through
 * the formatting engine's "%*pb" and "%*pbl".
 */
#include <vexor/bitmap.h>
#include <vexor/kernel.h>

/*
 * The room runs to the end of the page that buf lies in: a whole page for
 * the page-aligned sysfs show buffer, and never past the page for a buffer
 * that starts inside one.
 */
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	constexpr uintptr_t page_size = 4096;
	const uintptr_t start = reinterpret_cast<uintptr_t>(buf);
	const size_t room = ((start + page_size) & ~(page_size - 1)) - start;

	if (room < 2)
		return 0;
	return scnprintf(buf, room, list ? "%*pbl\n" : "%*pb\n", nmaskbits, maskp);
}
