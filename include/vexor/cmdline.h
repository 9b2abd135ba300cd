/*
 * Parsers for boot-option values: one integer, a list of integers with
 * ranges, a size with a binary suffix, and membership in a comma-separated
 * keyword list.  Numbers are read with base detection (0x hex, 0 octal).
 * None of them prints; failure shows in the return value.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One integer at *str into *pint: 0 when there is none (nothing changed),
 * 1 when it ends the list, 2 when a ',' followed (*str moved past it), 3
 * when a '-' followed (a range; *str left at the '-').
 */
int get_option(char **str, int *pint);
/* A list into ints[1..nints-1], its length into ints[0]; returns where it stopped. */
char *get_options(const char *str, int nints, int *ints);
/* A number with an optional K, M, G, T, P or E suffix (powers of 1024). */
unsigned long long memparse(const char *ptr, char **retptr);
bool parse_option_str(const char *str, const char *option);

#ifdef __cplusplus
}
#endif
