/*
 * Allocated copies of strings and memory.  Each allocation is charged to
 * the caller for allocation tracing.  kstrdup_const hands back a string
 * that lies in the kernel's read-only data as it is; kfree_const knows such
 * strings and leaves them alone.
 */
#include <vexor/sections.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

bool is_kernel_rodata(const void *addr)
{
	auto a = reinterpret_cast<uintptr_t>(addr);
	return a >= reinterpret_cast<uintptr_t>(__start_rodata) && a < reinterpret_cast<uintptr_t>(__end_rodata);
}

} // namespace

extern "C" {

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	auto *buf = static_cast<char *>(__kmalloc_track_caller(len, gfp, (unsigned long)__builtin_return_address(0)));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata(x))
		kfree(x);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	auto *buf = static_cast<char *>(
		__kmalloc_track_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0)));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc_track_caller(len, gfp, (unsigned long)__builtin_return_address(0));
	if (p)
		memcpy(p, src, len);
	return p;
}

} // extern "C"
