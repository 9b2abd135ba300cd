/*
 * Formatted text in a fresh allocation: the engine measures the text first,
 * then formats into a block of exactly that size.  The allocation is
 * charged to the caller of kvasprintf for allocation tracing.
 */
#include <stdarg.h>
#include <vexor/kernel.h>
#include <vexor/slab.h>

extern "C" {

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
	va_list aq;
	va_copy(aq, args);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	auto *p = static_cast<char *>(__kmalloc_track_caller((size_t)len + 1, gfp,
							     (unsigned long)__builtin_return_address(0)));
	if (!p)
		return nullptr;
	vsnprintf(p, (size_t)len + 1, fmt, args);
	return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

} // extern "C"
