/*
 * Virtually contiguous kernel memory: the vmalloc family, mappings of
 * given pages (vmap, vm_map_ram), reserved ranges of the kernel virtual
 * window (get_vm_area and friends, for I/O remapping and the per-CPU
 * allocator's chunks), and kvfree, which frees memory from either this
 * allocator or kmalloc.  The window is VMALLOC_START..VMALLOC_END, mapped
 * through swapper_pg_dir with global entries.
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/types.h>

struct page;
struct vm_area_struct;
/* As in asm/pgtable.h (PAGE_KERNEL and the entry bits live there). */
typedef unsigned long pte_t;
typedef unsigned long pgprot_t;

/* The kernel virtual window; 0xC0000000-0xDFFFFFFF stays clear (wired upper-memory entry). */
#define VMALLOC_START 0xE0000000UL
#define VMALLOC_END   0xFF1ED000UL

/* vm_area.flags */
#define VM_IOREMAP       0x00000001UL	/* I/O remapping */
#define VM_ALLOC         0x00000002UL	/* vmalloc allocation */
#define VM_MAP           0x00000004UL	/* vmap mapping */
#define VM_USERMAP       0x00000008UL	/* may be mapped to user space */
#define VM_VPAGES        0x00000010UL	/* the page array itself is vmalloc'ed */
#define VM_UNINITIALIZED 0x00000020UL	/* not fully set up yet */
#define VM_NO_GUARD      0x00000040UL	/* no guard page at the end */

/* The largest vm_map_ram request served from per-CPU vmap blocks, in pages. */
#define VMAP_MAX_ALLOC 32

/*
 * A reserved range with what is mapped there.  Owned by whoever got it
 * from get_vm_area or the vmalloc family; size includes the unmapped
 * guard page unless VM_NO_GUARD.
 */
struct vm_area {
	struct vm_area *next;		/* boot-time vmlist, before vmalloc_init only */
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

struct vmalloc_info {
	unsigned long used;
	unsigned long largest_chunk;
};

#ifdef __cplusplus
extern "C" {
#endif

void vmalloc_init(void);
void vm_area_add_early(struct vm_area *vm);
void vm_area_register_early(struct vm_area *vm, size_t align);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
		     const void *caller);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node, const void *caller);
/* Any context but an NMI; from interrupts the free is deferred to a work item. */
void vfree(const void *addr);
void kvfree(const void *addr);

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
/* Process context only. */
void vunmap(const void *addr);

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

struct vm_area *get_vm_area(unsigned long size, unsigned long flags);
struct vm_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
struct vm_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				     unsigned long end, const void *caller);
struct vm_area *find_vm_area(const void *addr);
struct vm_area *remove_vm_area(const void *addr);
void free_vm_area(struct vm_area *area);
struct vm_area *alloc_vm_area(size_t size, pte_t **ptes);

[[nodiscard]] int map_vm_area(struct vm_area *area, pgprot_t prot, struct page **pages);
/* Pages mapped, or a negative error; the caller flushes the cache. */
int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
/* Page-table mappings of physical ranges (I/O remapping); 0 or -ENOMEM. */
[[nodiscard]] int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
bool is_vmalloc_addr(const void *addr);

long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
void get_vmalloc_info(struct vmalloc_info *info);
void set_iounmap_nonlazy(void);
void purge_vmap_area_lazy(void);
void vmalloc_sync_all(void);
/*
 * Into the user mapping vma at uaddr, the pages of size bytes (rounded up
 * to pages) from kaddr of an area that may be mapped to user space
 * (VM_USERMAP, vmalloc_user); remap_vmalloc_range maps the whole of vma
 * from pgoff pages into the area at addr.  Both addresses page aligned and
 * the range inside the area's pages (the guard page has none); else
 * -EINVAL.  A failing insertion's error ends the call.  Process context.
 */
[[nodiscard]] int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
					      unsigned long size);
[[nodiscard]] int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

/*
 * The /proc/vmallocinfo line of one area, newline included, written into
 * buf as snprintf writes: the result is the length of the whole line, and
 * when that is size or more, buf holds only the part that fits.  The file
 * puts one line for every range with a record, under vmap_area_lock.
 */
int vmallocinfo_format(const struct vm_area *v, char *buf, size_t size);
/* The /proc/vmallocinfo line of the area holding addr (without newline); 0 or -ENOENT. */
int vmallocinfo_line(const void *addr, char *buf, size_t len);

struct vm_area **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_area **vms, int nr_vms);

#ifdef __cplusplus
}
#endif
