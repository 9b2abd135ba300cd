/*
 * Textual hardware addresses: six two-digit hex numbers separated by ':'.
 */
#pragma once

#include <vexor/types.h>

#define ETH_ALEN 6

#ifdef __cplusplus
extern "C" {
#endif

/* Parses "aa:bb:cc:dd:ee:ff" into mac; false (mac untouched) on any other form. */
bool mac_pton(const char *s, u8 *mac);

#ifdef __cplusplus
}
#endif
