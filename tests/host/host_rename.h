/*
 * Kernel code built for host tests links into one program with the C
 * library.  Kernel functions that share a name with a C-library function
 * are renamed here, so the C library keeps its own.  Forced into every
 * kernel source of a host test; a test that calls the kernel's version
 * declares it under the vx_ name.
 */
#pragma once

#define memcpy vx_memcpy
#define memmove vx_memmove
#define memset vx_memset
#define memcmp vx_memcmp
