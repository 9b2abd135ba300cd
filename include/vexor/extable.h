/*
 * Exception tables and kernel text tests: finding the recovery point of a
 * kernel instruction that faulted on a user address, and telling kernel
 * code and data addresses apart.  The entry record is the processor's
 * (asm/extable.h).
 */
#pragma once

#include <vexor/types.h>
#include <asm/extable.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set in the image until a build step sorts the table; then sorted at start-up. */
extern u32 main_extable_sort_needed;

const struct extable_entry *search_exception_tables(unsigned long addr);
const struct extable_entry *search_module_extables(unsigned long addr);
void sort_main_extable(void);

/* Binary search of a sorted table from first to last (inclusive). */
const struct extable_entry *search_extable(const struct extable_entry *first, const struct extable_entry *last,
					   unsigned long value);
void sort_extable(struct extable_entry *start, struct extable_entry *finish);

int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);

#ifdef __cplusplus
}
#endif
