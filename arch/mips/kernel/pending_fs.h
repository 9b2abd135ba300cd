/*
 * The file-system service that the processor's ELF hooks are written
 * against but that is not in the tree yet: reading from an open file into
 * kernel memory.  pending_services.cpp holds a weak definition that reads
 * nothing (no file can be open before the file systems exist); the real
 * one replaces it at link time, and the declaration goes when its header
 * lands.
 */
#pragma once

#include <vexor/types.h>

struct file;

#ifdef __cplusplus
extern "C" {
#endif

/* Reads count bytes at offset: the bytes read (0 at the end) or a negative error. */
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);

#ifdef __cplusplus
}
#endif
