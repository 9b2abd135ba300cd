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

/* Bit search (asm/bitops.h). */
#define ffs vx_ffs

/* Image boundaries that the host linker defines for its own programs. */
#define _edata vx__edata
#define __bss_start vx___bss_start

/*
 * Character classes (include/vexor/ctype.h).  A test includes this file
 * after its system headers and before the kernel headers; glibc's ctype.h
 * has a macro of its own for _tolower.
 */
#undef _tolower
#define isalnum vx_isalnum
#define isalpha vx_isalpha
#define iscntrl vx_iscntrl
#define isdigit vx_isdigit
#define isgraph vx_isgraph
#define islower vx_islower
#define isprint vx_isprint
#define ispunct vx_ispunct
#define isspace vx_isspace
#define isupper vx_isupper
#define isxdigit vx_isxdigit
#define isascii vx_isascii
#define tolower vx_tolower
#define toupper vx_toupper
#define _tolower vx__tolower

/* Strings and byte buffers (include/vexor/string.h). */
#define strlen vx_strlen
#define strnlen vx_strnlen
#define strchr vx_strchr
#define strchrnul vx_strchrnul
#define strrchr vx_strrchr
#define strspn vx_strspn
#define strcspn vx_strcspn
#define strpbrk vx_strpbrk
#define strstr vx_strstr
#define memchr vx_memchr
#define strcasecmp vx_strcasecmp
#define strncasecmp vx_strncasecmp
#define strcat vx_strcat
#define strncat vx_strncat
#define strlcpy vx_strlcpy
#define strlcat vx_strlcat
#define strsep vx_strsep
#define strcpy vx_strcpy
#define strncpy vx_strncpy
#define strcmp vx_strcmp
#define strncmp vx_strncmp

/* The formatting engine and formatted input (include/vexor/kernel.h). */
#define snprintf vx_snprintf
#define vsnprintf vx_vsnprintf
#define sprintf vx_sprintf
#define vsprintf vx_vsprintf
#define sscanf vx_sscanf
#define vsscanf vx_vsscanf

/*
 * The C library's sys/cdefs.h defines its own __always_inline; have it
 * seen first, so that vexor/compiler.h's definition replaces it for good.
 */
#include <sys/cdefs.h>

/* Binary search (include/vexor/bsearch.h). */
#define bsearch vx_bsearch

/*
 * Time values (include/vexor/time.h): the kernel's have 32-bit fields.  The
 * C library's own are defined first, under their names.
 */
#include <sys/types.h>
#include <sys/time.h>
#include <time.h>
#define timespec vx_timespec
#define timeval vx_timeval

/* Signal sets (include/vexor/sched.h): the kernel's are 128 bits.  The C library's comes first. */
#include <signal.h>
#define sigset_t vx_sigset_t
