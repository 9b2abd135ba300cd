/*
 * Random (version 4, variant 1) UUIDs in the little-endian and big-endian
 * layouts.  They come from the fast pseudo-random generator and are not
 * suitable as secrets.
 */
#pragma once

#include <vexor/types.h>

typedef struct {
	u8 b[16];
} uuid_le;

typedef struct {
	u8 b[16];
} uuid_be;

#ifdef __cplusplus
extern "C" {
#endif
void uuid_le_gen(uuid_le *u);
void uuid_be_gen(uuid_be *u);
#ifdef __cplusplus
}
#endif
