/*
 * memcmp, until the string library's takes over: weak, so that the
 * library's definition wins where both are linked.  memcpy, memmove and
 * memset are in memcpy.S and memset.S.
 */
#include <vexor/types.h>
#include <vexor/compiler.h>

extern "C" {

__weak int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

}
