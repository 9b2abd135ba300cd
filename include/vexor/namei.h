/*
 * Path names copied into the kernel (fs/namei.cpp): a filename record per
 * system call, used by one task and released when the walk ends.
 */
#pragma once

#include <vexor/types.h>
#include <asm/uaccess.h>

/* The walk accepts an empty name (the lookup flag of getname_flags). */
#define LK_EMPTY	0x4000

/* The longest path name with its NUL. */
#define PATH_MAX	4096

/*
 * A copied path name.  Names that fit live in iname, in the same 4096-byte
 * "names_cache" object as the header; a longer one takes a whole object
 * of its own and the header is a separate allocation.
 */
struct filename {
	const char *name;		/* the NUL-terminated copy */
	unsigned long uptr;		/* the user address it came from; 0 for a kernel name */
	int refcnt;			/* plain: one task uses it */
	char iname[];
};

/* Characters (with the NUL) that fit beside the header. */
#define EMBEDDED_NAME_MAX	(PATH_MAX - 16)

#ifdef __cplusplus
extern "C" {
#endif

/* A filename with count 1, or an error pointer (-ENOMEM, -EFAULT, -ENAMETOOLONG, -ENOENT). */
struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty);
struct filename *getname(user_ptr<const char> filename);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);

#ifdef __cplusplus
}
#endif
