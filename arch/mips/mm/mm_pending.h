/*
 * The service of the page cache that the deferred data-cache flush is
 * written against but that is not in the tree yet: whether any address
 * space maps a file.  Declared with the interface its owner provides; the
 * declaration goes when the real header lands.  Code using it is not
 * linked until then.
 */
#pragma once

struct address_space;

#ifdef __cplusplus
extern "C" {
#endif

/* Whether any address space maps the file (its tree of memory areas is not empty). */
int mapping_mapped(struct address_space *mapping);

#ifdef __cplusplus
}
#endif
