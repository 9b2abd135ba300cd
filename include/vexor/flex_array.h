/*
 * Flexible arrays: fixed-size elements spread over separately allocated
 * 4096-byte parts, so a large array never needs more than one page of
 * contiguous memory.  A small array keeps its elements in the base block
 * itself.  Parts are allocated on first store or by preallocation.  There
 * is no lock: the user serialises stores and part allocation.
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/math64.h>
#include <vexor/types.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096

/* The header, rounded up to whole part pointers. */
#define FLEX_ARRAY_HEAD_SIZE                                                              \
	((3 * sizeof(int) + sizeof(struct reciprocal_value) + sizeof(void *) - 1) / sizeof(void *) * \
	 sizeof(void *))
#define FLEX_ARRAY_NR_BASE_PTRS ((FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEAD_SIZE) / sizeof(void *))
#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_NR_BASE_PTRS * sizeof(void *))
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))

/* Storage that holds no element. */
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};

struct flex_array {
	int element_size;
	int total_nr_elements;
	int elems_per_part;
	struct reciprocal_value reciprocal_elems;
	/* The part table, or the elements themselves when they fit in the base. */
	struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
};

static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE, "flex_array base is one block");

#ifdef __cplusplus
extern "C" {
#endif

struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
[[nodiscard]] int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
[[nodiscard]] int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
[[nodiscard]] int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
				      gfp_t flags);
int flex_array_shrink(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
void flex_array_free(struct flex_array *fa);

#ifdef __cplusplus
}
#endif
