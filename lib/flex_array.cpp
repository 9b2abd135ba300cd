/*
 * Flexible arrays of include/vexor/flex_array.h.  Element n lives in part
 * n / elems_per_part, a division done by multiplication with the
 * reciprocal computed once at allocation.  Storage that holds no element
 * is filled with FLEX_ARRAY_FREE unless the caller asked for zeroed
 * memory, so that flex_array_shrink can tell parts in use from parts
 * cleared.
 *
 * Relies on the general allocator.
 */
#include <vexor/errno.h>
#include <vexor/flex_array.h>
#include <vexor/slab.h>

#if UINTPTR_MAX == 0xffffffffu
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019,
	      "flex_array header is 20 bytes on this machine");
#endif

namespace {

bool elements_fit_in_base(const flex_array *fa)
{
	return (unsigned long)fa->element_size * (unsigned int)fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

char *base_elements(flex_array *fa)
{
	return reinterpret_cast<char *>(fa->parts);
}

unsigned int part_nr_of(const flex_array *fa, unsigned int element_nr)
{
	const struct reciprocal_value &r = fa->reciprocal_elems;
	u32 t = static_cast<u32>((static_cast<u64>(element_nr) * r.m) >> 32);
	return (t + ((element_nr - t) >> r.sh1)) >> r.sh2;
}

size_t offset_in_part(const flex_array *fa, unsigned int element_nr, unsigned int part_nr)
{
	return static_cast<size_t>(element_nr - part_nr * fa->elems_per_part) * fa->element_size;
}

flex_array_part *get_part(flex_array *fa, unsigned int part_nr, gfp_t flags)
{
	flex_array_part *part = fa->parts[part_nr];
	if (!part) {
		part = static_cast<flex_array_part *>(kmalloc(sizeof(flex_array_part), flags));
		if (!part)
			return nullptr;
		if (!(flags & __GFP_ZERO))
			__builtin_memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
		fa->parts[part_nr] = part;
	}
	return part;
}

} // namespace

struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	unsigned long max_size = 0;
	if (element_size > 0)
		max_size = FLEX_ARRAY_NR_BASE_PTRS * FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
	if (total > max_size || element_size < 0)
		return nullptr;

	auto *fa = static_cast<flex_array *>(kzalloc(sizeof(flex_array), flags));
	if (!fa)
		return nullptr;
	fa->element_size = element_size;
	fa->total_nr_elements = static_cast<int>(total);
	if (element_size) {
		fa->elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
		if (fa->elems_per_part)
			fa->reciprocal_elems = reciprocal_value(fa->elems_per_part);
	}
	if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
		__builtin_memset(fa->parts, FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return fa;
}

int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	char *dst;
	if (elements_fit_in_base(fa)) {
		dst = base_elements(fa) + static_cast<size_t>(element_nr) * fa->element_size;
	} else {
		unsigned int part_nr = part_nr_of(fa, element_nr);
		flex_array_part *part = get_part(fa, part_nr, flags);
		if (!part)
			return -ENOMEM;
		dst = part->elements + offset_in_part(fa, element_nr, part_nr);
	}
	__builtin_memcpy(dst, src, fa->element_size);
	return 0;
}

int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size)
		return 0;
	char *dst;
	if (elements_fit_in_base(fa)) {
		dst = base_elements(fa) + static_cast<size_t>(element_nr) * fa->element_size;
	} else {
		unsigned int part_nr = part_nr_of(fa, element_nr);
		flex_array_part *part = fa->parts[part_nr];
		if (!part)
			return -EINVAL;
		dst = part->elements + offset_in_part(fa, element_nr, part_nr);
	}
	__builtin_memset(dst, FLEX_ARRAY_FREE, fa->element_size);
	return 0;
}

int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags)
{
	if (!start && !nr_elements)
		return 0;
	if (start >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	unsigned int end = start + nr_elements - 1;
	if (end < start || end >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;
	if (!fa->element_size || elements_fit_in_base(fa))
		return 0;
	unsigned int start_part = part_nr_of(fa, start);
	unsigned int end_part = part_nr_of(fa, end);
	for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
		if (!get_part(fa, part_nr, flags))
			return -ENOMEM;
	return 0;
}

void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size || element_nr >= (unsigned int)fa->total_nr_elements)
		return nullptr;
	if (elements_fit_in_base(fa))
		return base_elements(fa) + static_cast<size_t>(element_nr) * fa->element_size;
	unsigned int part_nr = part_nr_of(fa, element_nr);
	flex_array_part *part = fa->parts[part_nr];
	if (!part)
		return nullptr;
	return part->elements + offset_in_part(fa, element_nr, part_nr);
}

void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
	void **p = static_cast<void **>(flex_array_get(fa, element_nr));
	return p ? *p : nullptr;
}

int flex_array_shrink(struct flex_array *fa)
{
	if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa))
		return 0;
	int freed = 0;
	for (flex_array_part *&part : fa->parts) {
		if (!part)
			continue;
		bool all_free = true;
		for (char c : part->elements)
			if (c != FLEX_ARRAY_FREE) {
				all_free = false;
				break;
			}
		if (all_free) {
			kfree(part);
			part = nullptr;
			freed++;
		}
	}
	return freed;
}

void flex_array_free_parts(struct flex_array *fa)
{
	if (!fa->element_size || elements_fit_in_base(fa))
		return;
	for (flex_array_part *&part : fa->parts) {
		kfree(part);
		part = nullptr;
	}
}

void flex_array_free(struct flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}
