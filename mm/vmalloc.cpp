/*
 * The kernel's second address space: the window VMALLOC_START..VMALLOC_END
 * mapped through swapper_pg_dir, in which virtually contiguous mappings of
 * scattered pages are built.
 *
 * Two layers.  Address ranges (vmap_area) sit in an address-ordered
 * red-black tree and a sorted list that lock-free readers walk; a freed
 * range only has its page-table entries cleared and waits, lazily, until
 * enough pages have accumulated for one TLB flush over all of them (or
 * until an allocation finds no room).  Area records (vm_area) are what
 * callers of get_vm_area, the vmalloc family and vmap hold.
 *
 * Small short-lived mappings (vm_map_ram) come from 4 MiB vmap blocks owned
 * by one CPU, which go back to the range allocator only once all of their
 * space was used and freed.  The per-CPU allocator's chunks get congruent
 * areas from the top of the window (pcpu_get_vm_areas).
 *
 * Kernel mappings are global: each entry of an even/odd pair keeps the
 * global bit even when unmapped, so the pair loaded by the refill handler
 * matches every address space.  Page tables come from __pte_alloc_kernel
 * and are never freed.
 *
 * Relies on kmalloc, the page allocator, RCU (kfree_call_rcu), the radix
 * tree, the system workqueue (vfree from interrupts) and the processor's
 * cache and TLB flushes.
 */
#include <vexor/vmalloc.h>

#include <vexor/bug.h>
#include <vexor/compiler.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/list.h>
#include <vexor/mm.h>
#include <vexor/mm_types.h>
#include <vexor/llist.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/radix-tree.h>
#include <vexor/ratelimit.h>
#include <vexor/rbtree.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>


#include <stdarg.h>

namespace {

/* vmap_area.flags */
constexpr unsigned long VM_LAZY_FREE = 0x1;
constexpr unsigned long VM_LAZY_FREEING = 0x2;
constexpr unsigned long VM_VM_AREA = 0x4;

/* Bits of a request's flags that the records' own allocations inherit. */
constexpr gfp_t GFP_RECLAIM_MASK = 0x13ef0u;
/* I/O areas are aligned to their size, up to 512 KiB. */
constexpr int IOREMAP_MAX_ORDER = 7 + PAGE_SHIFT;
/* Alignment of memory that user space may map: the cache-colour span. */
constexpr unsigned long SHMLBA = 0x40000UL;

constexpr unsigned long VMAP_BBMAP_BITS = 1024;	/* pages per vmap block */
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;

/*
 * One reserved range.  Key: A = vmap_area_lock; the list is also read
 * under RCU protection, so ranges are freed after a grace period.
 */
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	unsigned long flags;		/* A, and the lazy bits by the purge */
	struct rb_node rb_node;		/* A */
	struct list_head list;		/* A: vmap_area_list */
	struct list_head purge_list;	/* purge_lock */
	struct vm_area *vm;		/* A */
	struct rcu_head rcu_head;
};

DEFINE_SPINLOCK(vmap_area_lock);
LIST_HEAD(vmap_area_list);
constinit rb_root vmap_area_root = RB_ROOT;

/* The search cache: where the last search ended, and with which parameters. */
rb_node *free_vmap_cache;		/* A */
unsigned long cached_hole_size;		/* A */
unsigned long cached_vstart;		/* A */
unsigned long cached_align;		/* A */

/* Highest end of a range freed inside the window; pcpu areas search below it. */
unsigned long vmap_area_pcpu_hole;	/* A */

atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
DEFINE_SPINLOCK(purge_lock);
bool vmap_initialized;

/* Boot-time areas, before vmalloc_init. */
vm_area *vmlist;
unsigned long vm_init_off;

DEFINE_RATELIMIT_STATE(vmap_fail_ratelimit, 5 * 1000, 10);

/* Frees from interrupt context, queued per CPU for process context. */
struct vfree_deferred {
	struct llist_head list;
	struct work_item wq;
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

/*
 * A vmap block.  Key: B = lock; free_list is changed under the owning
 * CPU's queue lock and read under RCU protection.
 */
struct vmap_block {
	spinlock_t lock;
	vmap_area *va;
	unsigned long free, dirty;		/* B: pages */
	unsigned long dirty_min, dirty_max;	/* B: unflushed span, in pages */
	struct list_head free_list;
	struct rcu_head rcu_head;
	struct list_head purge;
};

struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
};
DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

DEFINE_SPINLOCK(vmap_block_tree_lock);
constinit radix_tree vmap_block_tree = RADIX_TREE_INIT(0xd0u);

/* The list is read without the lock: publish a node only once it is complete. */
void list_add_rcu_after(list_head *n, list_head *prev)
{
	list_head *next = prev->next;
	n->next = next;
	n->prev = prev;
	smp_wmb();
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	next->prev = n;
}

void list_add_tail_rcu(list_head *n, list_head *head) { list_add_rcu_after(n, head->prev); }

/* Readers standing on the node still find their way on. */
void list_del_rcu(list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}

list_head *list_next_rcu(const list_head *n) { return __atomic_load_n(&n->next, __ATOMIC_CONSUME); }

constexpr unsigned long page_align(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }
constexpr bool is_power_of_2(unsigned long x) { return x && !(x & (x - 1)); }

/* Smallest order whose block of pages holds count pages. */
unsigned int pages_order(unsigned long count)
{
	unsigned int order = 0;
	while ((1UL << order) < count)
		order++;
	return order;
}

void flush_cache_vmap(unsigned long, unsigned long)
{
	if (__flush_cache_vmap)
		__flush_cache_vmap();
}

void flush_cache_vunmap(unsigned long, unsigned long)
{
	if (__flush_cache_vunmap)
		__flush_cache_vunmap();
}

unsigned long get_vm_area_size(const vm_area *area)
{
	if (!(area->flags & VM_NO_GUARD))
		return area->size - PAGE_SIZE;
	return area->size;
}

/* ---- Kernel page tables ---------------------------------------------- */

/* A directory slot that does not hold a page-table page is reported and emptied. */
bool pgd_none_or_clear_bad(pgd_t *pgd)
{
	if (pgd_none(*pgd))
		return true;
	if (unlikely(*pgd & ~PAGE_MASK)) {
		pr_err("vmalloc: bad pgd %08lx at %p\n", *pgd, pgd);
		*pgd = reinterpret_cast<unsigned long>(invalid_pte_table);
		return true;
	}
	return false;
}

unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

void vunmap_pte_range(pgd_t *pgd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pgd, addr);
	do {
		pte_t ptent = *pte;
		WARN_ON(!pte_none(ptent) && !pte_present(ptent));
		pte_clear(pte);
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

void vunmap_page_range(unsigned long addr, unsigned long end)
{
	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (!pgd_none_or_clear_bad(pgd))
			vunmap_pte_range(pgd, addr, next);
	} while (pgd++, addr = next, addr != end);
}

int vmap_pte_range(pgd_t *pgd, unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages, int *nr)
{
	pte_t *pte = pte_alloc_kernel(pgd, addr);
	if (!pte)
		return -ENOMEM;
	do {
		struct page *page = pages[*nr];
		if (WARN_ON(!pte_none(*pte)))
			return -ENOMEM;
		if (WARN_ON(!page))
			return -ENOMEM;
		set_pte(pte, (page_to_pfn(page) << PFN_SHIFT) | prot);
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

/* Maps pages over [start, end) without a cache flush; pages mapped or an error. */
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages)
{
	BUG_ON(start >= end);
	unsigned long addr = start;
	int nr = 0;
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		int err = vmap_pte_range(pgd, addr, next, prot, pages, &nr);
		if (err)
			return err;
	} while (pgd++, addr = next, addr != end);
	return nr;
}

int vmap_page_range(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages)
{
	int ret = vmap_page_range_noflush(start, end, prot, pages);
	flush_cache_vmap(start, end);
	return ret;
}

/* ---- Address ranges ------------------------------------------------- */

vmap_area *__find_vmap_area(unsigned long addr) __requires(&vmap_area_lock)
{
	rb_node *n = vmap_area_root.node;
	while (n) {
		vmap_area *va = rb_entry(n, vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->left;
		else if (addr >= va->va_end)
			n = n->right;
		else
			return va;
	}
	return nullptr;
}

void __insert_vmap_area(vmap_area *va) __requires(&vmap_area_lock)
{
	rb_node **p = &vmap_area_root.node;
	rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		vmap_area *tmp = rb_entry(parent, vmap_area, rb_node);
		if (va->va_start < tmp->va_end)
			p = &(*p)->left;
		else if (va->va_end > tmp->va_start)
			p = &(*p)->right;
		else
			BUG();
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_area_root);

	/* The list stays sorted: after the tree predecessor, or at the head. */
	rb_node *prev = rb_prev(&va->rb_node);
	if (prev)
		list_add_rcu_after(&va->list, &rb_entry(prev, vmap_area, rb_node)->list);
	else
		list_add_rcu_after(&va->list, &vmap_area_list);
}

void purge_fragmented_blocks_allcpus();

/* Reserves [addr, addr + size) somewhere in [vstart, vend), aligned to align. */
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
			   int node, gfp_t gfp_mask)
{
	BUG_ON(!size);
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(!is_power_of_2(align));

	vmap_area *va = static_cast<vmap_area *>(kmalloc(sizeof(*va), gfp_mask & GFP_RECLAIM_MASK));
	if (unlikely(!va))
		return ERR_PTR<vmap_area>(-ENOMEM);

	bool purged = false;
	unsigned long addr;
	vmap_area *first;

retry:
	spin_lock(&vmap_area_lock);
	if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
nocache:
		cached_hole_size = 0;
		free_vmap_cache = nullptr;
	}
	cached_vstart = vstart;
	cached_align = align;

	if (free_vmap_cache) {
		first = rb_entry(free_vmap_cache, vmap_area, rb_node);
		addr = align_up(first->va_end, align);
		if (addr < vstart)
			goto nocache;
		if (addr + size < addr)
			goto overflow;
	} else {
		addr = align_up(vstart, align);
		if (addr + size < addr)
			goto overflow;

		rb_node *n = vmap_area_root.node;
		first = nullptr;
		while (n) {
			vmap_area *tmp = rb_entry(n, vmap_area, rb_node);
			if (tmp->va_end >= addr) {
				first = tmp;
				if (tmp->va_start <= addr)
					break;
				n = n->left;
			} else {
				n = n->right;
			}
		}
		if (!first)
			goto found;
	}

	/* Step over the ranges in the way, remembering the largest hole passed. */
	while (addr + size > first->va_start && addr + size <= vend) {
		if (addr + cached_hole_size < first->va_start)
			cached_hole_size = first->va_start - addr;
		addr = align_up(first->va_end, align);
		if (addr + size < addr)
			goto overflow;
		if (first->list.next == &vmap_area_list)
			goto found;
		first = list_entry(first->list.next, vmap_area, list);
	}

found:
	if (addr + size > vend)
		goto overflow;

	va->va_start = addr;
	va->va_end = addr + size;
	va->flags = 0;
	va->vm = nullptr;
	__insert_vmap_area(va);
	free_vmap_cache = &va->rb_node;
	spin_unlock(&vmap_area_lock);
	return va;

overflow:
	spin_unlock(&vmap_area_lock);
	if (!purged) {
		purge_vmap_area_lazy();
		purged = true;
		goto retry;
	}
	if (__ratelimit(&vmap_fail_ratelimit))
		pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
	kfree(va);
	return ERR_PTR<vmap_area>(-EBUSY);
}

void __free_vmap_area(vmap_area *va) __requires(&vmap_area_lock)
{
	BUG_ON(RB_EMPTY_NODE(&va->rb_node));

	if (free_vmap_cache) {
		if (va->va_end < cached_vstart) {
			free_vmap_cache = nullptr;
		} else {
			vmap_area *cache = rb_entry(free_vmap_cache, vmap_area, rb_node);
			if (va->va_start <= cache->va_start)
				free_vmap_cache = rb_prev(&va->rb_node);
		}
	}
	rb_erase(&va->rb_node, &vmap_area_root);
	RB_CLEAR_NODE(&va->rb_node);
	list_del_rcu(&va->list);

	/* Ranges freed inside the window let the per-CPU area search start higher. */
	if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
		vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);

	kfree_rcu(va, rcu_head);
}

/* Frees a range that never had anything mapped. */
void free_vmap_area(vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	__free_vmap_area(va);
	spin_unlock(&vmap_area_lock);
}

/* 32 MiB of lazily freed address space per step of the online-CPU count. */
unsigned long lazy_max_pages()
{
	return (unsigned long)fls(num_online_cpus()) * ((32UL << 20) / PAGE_SIZE);
}

/* Collects every lazily freed range, flushes the TLB once over them, frees them. */
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync, bool force_flush)
{
	LIST_HEAD(valist);
	int nr = 0;

	if (!sync && !force_flush) {
		if (!spin_trylock(&purge_lock))
			return;
	} else {
		spin_lock(&purge_lock);
	}

	if (sync)
		purge_fragmented_blocks_allcpus();

	rcu_read_lock();
	for (list_head *pos = list_next_rcu(&vmap_area_list); pos != &vmap_area_list; pos = list_next_rcu(pos)) {
		vmap_area *va = list_entry(pos, vmap_area, list);
		if (va->flags & VM_LAZY_FREE) {
			if (va->va_start < *start)
				*start = va->va_start;
			if (va->va_end > *end)
				*end = va->va_end;
			nr += (int)((va->va_end - va->va_start) >> PAGE_SHIFT);
			list_add_tail(&va->purge_list, &valist);
			va->flags |= VM_LAZY_FREEING;
			va->flags &= ~VM_LAZY_FREE;
		}
	}
	rcu_read_unlock();

	if (nr)
		atomic_sub(nr, &vmap_lazy_nr);

	if (nr || force_flush)
		flush_tlb_kernel_range(*start, *end);

	if (nr) {
		spin_lock(&vmap_area_lock);
		vmap_area *va, *n_va;
		list_for_each_entry_safe(va, n_va, &valist, purge_list)
			__free_vmap_area(va);
		spin_unlock(&vmap_area_lock);
	}
	spin_unlock(&purge_lock);
}

void try_purge_vmap_area_lazy()
{
	unsigned long start = ~0UL, end = 0;
	__purge_vmap_area_lazy(&start, &end, false, false);
}

/* The TLB is not flushed: the range is not handed out again before the purge. */
void free_vmap_area_noflush(vmap_area *va)
{
	va->flags |= VM_LAZY_FREE;
	int nr_lazy = atomic_add_return((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
	if (unlikely((unsigned long)nr_lazy > lazy_max_pages()))
		try_purge_vmap_area_lazy();
}

void free_unmap_vmap_area(vmap_area *va)
{
	flush_cache_vunmap(va->va_start, va->va_end);
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

vmap_area *find_vmap_area(unsigned long addr)
{
	spin_lock(&vmap_area_lock);
	vmap_area *va = __find_vmap_area(addr);
	spin_unlock(&vmap_area_lock);
	return va;
}

/* ---- vmap blocks ---------------------------------------------------- */

unsigned long addr_to_vb_idx(unsigned long addr)
{
	return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
	return reinterpret_cast<void *>(va_start + (pages_off << PAGE_SHIFT));
}

void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	vmap_block *vb = static_cast<vmap_block *>(kmalloc(sizeof(*vb), gfp_mask & GFP_RECLAIM_MASK));
	if (unlikely(!vb))
		return ERR_PTR<void>(-ENOMEM);

	vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, -1, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST<void>(va);
	}

	int err = radix_tree_preload(gfp_mask);
	if (unlikely(err)) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR<void>(err);
	}

	void *vaddr = vmap_block_vaddr(va->va_start, 0);
	spin_lock_init(&vb->lock);
	vb->va = va;
	BUG_ON(VMAP_BBMAP_BITS <= (1UL << order));
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);

	unsigned long vb_idx = addr_to_vb_idx(va->va_start);
	spin_lock(&vmap_block_tree_lock);
	err = radix_tree_insert(&vmap_block_tree, (u32)vb_idx, vb);
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(err);
	radix_tree_preload_end();

	struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
	spin_lock(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);
	return vaddr;
}

void free_vmap_block(vmap_block *vb)
{
	unsigned long vb_idx = addr_to_vb_idx(vb->va->va_start);
	spin_lock(&vmap_block_tree_lock);
	void *tmp = radix_tree_delete(&vmap_block_tree, (u32)vb_idx);
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(tmp != vb);

	free_vmap_area_noflush(vb->va);
	kfree_rcu(vb, rcu_head);
}

/* Releases the blocks of cpu in which nothing is in use but some space was never handed out. */
void purge_fragmented_blocks(unsigned int cpu)
{
	LIST_HEAD(purge);
	struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);

	rcu_read_lock();
	for (list_head *pos = list_next_rcu(&vbq->free); pos != &vbq->free; pos = list_next_rcu(pos)) {
		vmap_block *vb = list_entry(pos, vmap_block, free_list);
		if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
			continue;
		spin_lock(&vb->lock);
		if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
			vb->free = 0;
			vb->dirty = VMAP_BBMAP_BITS;
			vb->dirty_min = 0;
			vb->dirty_max = VMAP_BBMAP_BITS;
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
			spin_unlock(&vb->lock);
			list_add_tail(&vb->purge, &purge);
		} else {
			spin_unlock(&vb->lock);
		}
	}
	rcu_read_unlock();

	vmap_block *vb, *n_vb;
	list_for_each_entry_safe(vb, n_vb, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

void purge_fragmented_blocks_allcpus()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr;
	unsigned int order = pages_order(size >> PAGE_SHIFT);
	void *vaddr = nullptr;

	rcu_read_lock();
	struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
	for (list_head *pos = list_next_rcu(&vbq->free); pos != &vbq->free; pos = list_next_rcu(pos)) {
		vmap_block *vb = list_entry(pos, vmap_block, free_list);
		spin_lock(&vb->lock);
		if (vb->free < (1UL << order)) {
			spin_unlock(&vb->lock);
			continue;
		}
		unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
		vb->free -= 1UL << order;
		if (vb->free == 0) {
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();

	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return IS_ERR(vaddr) ? nullptr : vaddr;
}

void vb_free(const void *addr, unsigned long size)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);

	unsigned long a = reinterpret_cast<unsigned long>(addr);
	flush_cache_vunmap(a, a + size);

	unsigned int order = pages_order(size >> PAGE_SHIFT);
	unsigned long offset = (a & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;

	rcu_read_lock();
	vmap_block *vb = static_cast<vmap_block *>(radix_tree_lookup(&vmap_block_tree, (u32)addr_to_vb_idx(a)));
	rcu_read_unlock();
	BUG_ON(!vb);

	vunmap_page_range(a, a + size);

	spin_lock(&vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

/* ---- Area records --------------------------------------------------- */

void setup_vmalloc_vm(vm_area *vm, vmap_area *va, unsigned long flags, const void *caller)
{
	spin_lock(&vmap_area_lock);
	vm->flags = flags;
	vm->addr = reinterpret_cast<void *>(va->va_start);
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->vm = vm;
	va->flags |= VM_VM_AREA;
	spin_unlock(&vmap_area_lock);
}

void clear_vm_uninitialized_flag(vm_area *vm)
{
	/* Readers that see the flag clear also see the pages. */
	smp_wmb();
	vm->flags &= ~VM_UNINITIALIZED;
}

vm_area *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags, unsigned long start,
			    unsigned long end, int node, gfp_t gfp_mask, const void *caller)
{
	BUG_ON(in_interrupt());
	if (flags & VM_IOREMAP)
		align = 1UL << clamp(fls((unsigned int)size), (int)PAGE_SHIFT, IOREMAP_MAX_ORDER);

	size = page_align(size);
	if (unlikely(!size))
		return nullptr;

	vm_area *area = static_cast<vm_area *>(kzalloc(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK));
	if (unlikely(!area))
		return nullptr;

	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;

	vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	return area;
}

void __vunmap(const void *addr, bool deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK, "Trying to vfree() bad address (%p)\n",
		 addr))
		return;

	vm_area *area = remove_vm_area(addr);
	if (unlikely(!area)) {
		WARN(true, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			struct page *page = area->pages[i];
			BUG_ON(!page);
			__free_page(page);
		}
		if (area->flags & VM_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

void free_work(work_item *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	llist_node *llnode = llist_del_all(&p->list);
	while (llnode) {
		void *addr = llnode;
		llnode = llnode->next;
		__vunmap(addr, true);
	}
}

void *__vmalloc_area_node(vm_area *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
	unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	struct page **pages;

	area->nr_pages = nr_pages;
	if (array_size > PAGE_SIZE) {
		pages = static_cast<struct page **>(
			__vmalloc_node(array_size, 1, nested_gfp | __GFP_HIGHMEM, PAGE_KERNEL, node, area->caller));
		area->flags |= VM_VPAGES;
	} else {
		pages = static_cast<struct page **>(kmalloc(array_size, nested_gfp));
	}
	area->pages = pages;
	if (!area->pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		struct page *page = alloc_page(alloc_mask);
		if (unlikely(!page)) {
			/* Only what was obtained is freed again. */
			area->nr_pages = i;
			goto fail;
		}
		area->pages[i] = page;
		if (gfp_mask & __GFP_WAIT)
			_cond_resched();
	}

	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
			  (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
	vfree(area->addr);
	return nullptr;
}

/* vmlist is kept sorted; a range may only be added before vmalloc_init. */
void __init vm_area_add_early_locked(vm_area *vm)
{
	BUG_ON(vmap_initialized);
	vm_area **p;
	vm_area *tmp;
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON(static_cast<char *>(tmp->addr) < static_cast<char *>(vm->addr) + vm->size);
			break;
		}
		BUG_ON(static_cast<char *>(tmp->addr) + tmp->size > vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

/* ---- Reading and writing through the window ------------------------ */

long aligned_vread(char *buf, char *addr, unsigned long count)
{
	long copied = 0;
	while (count) {
		unsigned long offset = reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
		unsigned long length = PAGE_SIZE - offset;
		if (length > count)
			length = count;
		struct page *p = vmalloc_to_page(addr);
		/* Every page sits in the direct mapping: no temporary mapping, no fault. */
		if (p)
			memcpy(buf, static_cast<char *>(page_address(p)) + offset, length);
		else
			memset(buf, 0, length);
		addr += length;
		buf += length;
		copied += (long)length;
		count -= length;
	}
	return copied;
}

long aligned_vwrite(char *buf, char *addr, unsigned long count)
{
	long copied = 0;
	while (count) {
		unsigned long offset = reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
		unsigned long length = PAGE_SIZE - offset;
		if (length > count)
			length = count;
		struct page *p = vmalloc_to_page(addr);
		if (p)
			memcpy(static_cast<char *>(page_address(p)) + offset, buf, length);
		addr += length;
		buf += length;
		copied += (long)length;
		count -= length;
	}
	return copied;
}

/* ---- Congruent per-CPU areas ---------------------------------------- */

vmap_area *node_to_va(rb_node *n) { return n ? rb_entry(n, vmap_area, rb_node) : nullptr; }

/*
 * The ranges around end: *pnext the lowest one ending above it, *pprev
 * the highest one ending at or below it (either may be null).  False if a
 * range contains end.
 */
bool pvm_find_next_prev(unsigned long end, vmap_area **pnext, vmap_area **pprev)
{
	rb_node *n = vmap_area_root.node;
	vmap_area *va = nullptr;
	while (n) {
		va = rb_entry(n, vmap_area, rb_node);
		if (end < va->va_end)
			n = n->left;
		else if (end > va->va_end)
			n = n->right;
		else
			break;
	}
	if (!va)
		return false;

	if (va->va_end > end) {
		*pnext = va;
		*pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
	} else {
		*pprev = va;
		*pnext = node_to_va(rb_next(&(*pprev)->rb_node));
	}
	return true;
}

/*
 * The highest end for the area below *pnext, aligned down; moves *pnext
 * and *pprev down so that they surround it again.
 */
unsigned long pvm_determine_end(vmap_area **pnext, vmap_area **pprev, unsigned long align)
{
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	unsigned long addr;

	if (*pnext)
		addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
	else
		addr = vmalloc_end;

	while (*pprev && (*pprev)->va_end > addr) {
		*pnext = *pprev;
		*pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
	}
	return addr;
}

} // namespace

namespace {

/* A line being written into a buffer of size bytes; n counts the whole text, written or not. */
struct line_out {
	char *buf;
	size_t size;
	size_t n;
};

/* Appends where the text so far ends, or nowhere once the buffer is full. */
__printf(2, 3) void put(line_out &o, const char *fmt, ...)
{
	va_list args;
	size_t at = o.n < o.size ? o.n : o.size;

	va_start(args, fmt);
	o.n += static_cast<size_t>(vsnprintf(o.buf + at, o.size - at, fmt, args));
	va_end(args);
}

} // namespace

/* ---- Interfaces ----------------------------------------------------- */

extern "C" {

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, struct page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	flush_cache_vunmap(addr, end);
	vunmap_page_range(addr, end);
	flush_tlb_kernel_range(addr, end);
}

int map_vm_area(struct vm_area *area, pgprot_t prot, struct page **pages)
{
	unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	unsigned long end = addr + get_vm_area_size(area);
	int err = vmap_page_range(addr, end, prot, pages);
	return err > 0 ? 0 : err;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	BUG_ON(addr >= end);
	unsigned long start = addr;
	unsigned long pfn = phys_addr >> PAGE_SHIFT;
	pgd_t *pgd = pgd_offset_k(addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pte_t *pte = pte_alloc_kernel(pgd, addr);
		if (!pte)
			return -ENOMEM;
		do {
			BUG_ON(!pte_none(*pte));
			set_pte(pte, (pfn << PFN_SHIFT) | prot);
			pfn++;
		} while (pte++, addr += PAGE_SIZE, addr != next);
	} while (pgd++, addr != end);
	flush_cache_vmap(start, end);
	return 0;
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd) || (*pgd & ~PAGE_MASK))
		return nullptr;
	pte_t pte = *pte_offset_kernel(pgd, addr);
	if (!pte_present(pte))
		return nullptr;
	unsigned long pfn = pte >> PFN_SHIFT;
	/* I/O mappings have no page descriptors. */
	if (!pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = reinterpret_cast<unsigned long>(x);
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_addr(const void *x)
{
	return is_vmalloc_or_module_addr(x);
}

void set_iounmap_nonlazy(void)
{
	atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1);
}

void purge_vmap_area_lazy(void)
{
	unsigned long start = ~0UL, end = 0;
	__purge_vmap_area_lazy(&start, &end, true, false);
}

void vmalloc_sync_all(void)
{
}

void vm_unmap_aliases(void)
{
	if (unlikely(!vmap_initialized))
		return;

	unsigned long start = ~0UL, end = 0;
	bool flush = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		rcu_read_lock();
		for (list_head *pos = list_next_rcu(&vbq->free); pos != &vbq->free; pos = list_next_rcu(pos)) {
			vmap_block *vb = list_entry(pos, vmap_block, free_list);
			spin_lock(&vb->lock);
			if (vb->dirty) {
				unsigned long va_start = vb->va->va_start;
				unsigned long s = va_start + (vb->dirty_min << PAGE_SHIFT);
				unsigned long e = va_start + (vb->dirty_max << PAGE_SHIFT);
				start = min(s, start);
				end = max(e, end);
				flush = true;
			}
			spin_unlock(&vb->lock);
		}
		rcu_read_unlock();
	}
	__purge_vmap_area_lazy(&start, &end, true, flush);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (!mem)
			return nullptr;
		addr = reinterpret_cast<unsigned long>(mem);
	} else {
		vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = reinterpret_cast<void *>(addr);
	}
	if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = reinterpret_cast<unsigned long>(mem);

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(addr & (PAGE_SIZE - 1));

	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	free_unmap_vmap_area(va);
}

void __init vm_area_add_early(struct vm_area *vm)
{
	vm_area_add_early_locked(vm);
}

void __init vm_area_register_early(struct vm_area *vm, size_t align)
{
	unsigned long addr = align_up(VMALLOC_START + vm_init_off, align);
	vm_init_off = page_align(addr + vm->size) - VMALLOC_START;
	vm->addr = reinterpret_cast<void *>(addr);
	vm_area_add_early(vm);
}

void __init vmalloc_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, free_work);
	}

	/* The areas registered at boot become ranges of their own. */
	for (vm_area *tmp = vmlist; tmp; tmp = tmp->next) {
		vmap_area *va = static_cast<vmap_area *>(kzalloc(sizeof(*va), GFP_ATOMIC & ~__GFP_HIGH));
		BUG_ON(!va);
		va->flags = VM_VM_AREA;
		va->va_start = reinterpret_cast<unsigned long>(tmp->addr);
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		spin_lock(&vmap_area_lock);
		__insert_vmap_area(va);
		spin_unlock(&vmap_area_lock);
	}

	vmap_area_pcpu_hole = VMALLOC_END;
	vmap_initialized = true;
}

struct vm_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
	return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				     unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL, caller);
}

struct vm_area *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL, caller);
}

struct vm_area *find_vm_area(const void *addr)
{
	vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	if (va && (va->flags & VM_VM_AREA))
		return va->vm;
	return nullptr;
}

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size)
{
	unsigned long kstart = reinterpret_cast<unsigned long>(kaddr);

	if (size > ~0UL - (PAGE_SIZE - 1))
		return -EINVAL;
	size = (size + PAGE_SIZE - 1) & PAGE_MASK;
	if ((uaddr | kstart) & ~PAGE_MASK)
		return -EINVAL;
	struct vm_area *area = find_vm_area(kaddr);
	if (!area || !(area->flags & VM_USERMAP))
		return -EINVAL;
	/* The guard page is never mapped: a range reaching it would have no page to insert. */
	unsigned long end = reinterpret_cast<unsigned long>(area->addr) + get_vm_area_size(area);
	if (size > end - kstart)
		return -EINVAL;

	for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
		struct page *page = vmalloc_to_page(reinterpret_cast<void *>(kstart + off));
		int ret = vm_insert_page(vma, uaddr + off, page);
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	unsigned long kaddr = reinterpret_cast<unsigned long>(addr);

	if (pgoff > (~0UL - kaddr) >> PAGE_SHIFT)
		return -EINVAL;
	return remap_vmalloc_range_partial(vma, vma->vm_start, reinterpret_cast<void *>(kaddr + (pgoff << PAGE_SHIFT)),
					   vma->vm_end - vma->vm_start);
}

struct vm_area *remove_vm_area(const void *addr)
{
	vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(addr));
	if (!va || !(va->flags & VM_VM_AREA))
		return nullptr;

	vm_area *vm = va->vm;
	spin_lock(&vmap_area_lock);
	va->vm = nullptr;
	va->flags &= ~VM_VM_AREA;
	spin_unlock(&vmap_area_lock);

	free_unmap_vmap_area(va);
	vm->size -= PAGE_SIZE;
	return vm;
}

void free_vm_area(struct vm_area *area)
{
	vm_area *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

struct vm_area *alloc_vm_area(size_t size, pte_t **ptes)
{
	vm_area *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;

	/* Page tables for the whole range, so that the caller can fill entries in any context. */
	unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	unsigned long end = addr + size;
	pgd_t *pgd = pgd_offset_k(addr);
	while (addr < end) {
		pte_t *pte = pte_alloc_kernel(pgd, addr);
		if (!pte) {
			free_vm_area(area);
			return nullptr;
		}
		unsigned long next = pgd_addr_end(addr, page_align(end));
		for (; addr != next; addr += PAGE_SIZE, pte++)
			if (ptes)
				*ptes++ = pte;
		pgd++;
	}
	return area;
}

void vfree(const void *addr)
{
	BUG_ON(preempt_count() & NMI_MASK);
	if (!addr)
		return;
	if (unlikely(in_interrupt())) {
		/* The freed memory's first word links it into this CPU's list. */
		struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
		if (llist_add(static_cast<llist_node *>(const_cast<void *>(addr)), &p->list))
			schedule_work(&p->wq);
	} else {
		__vunmap(addr, true);
	}
}

void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	_cond_resched();
	if (addr)
		__vunmap(addr, false);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	_cond_resched();
	if (count > totalram_pages)
		return nullptr;

	vm_area *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	size = page_align(size);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages)
		goto fail;

	{
		vm_area *area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
						   node, gfp_mask, caller);
		if (!area)
			goto fail;
		void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
		if (!addr)
			return nullptr;
		clear_vm_uninitialized_flag(area);
		return addr;
	}

fail:
	warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
	return nullptr;
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
		     const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, -1, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, -1, __builtin_return_address(0));
}

void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, -1, __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, -1,
			      __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, node,
			      __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL, PAGE_KERNEL, -1, __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
	void *ret = __vmalloc_node(size, SHMLBA, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, -1,
				   __builtin_return_address(0));
	if (ret) {
		vm_area *area = find_vm_area(ret);
		area->flags |= VM_USERMAP;
	}
	return ret;
}

void *vmalloc_32_user(unsigned long size)
{
	void *ret = __vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, -1, __builtin_return_address(0));
	if (ret) {
		vm_area *area = find_vm_area(ret);
		area->flags |= VM_USERMAP;
	}
	return ret;
}

/*
 * Walks the areas that [addr, addr + count) crosses in address order,
 * copying from (read) or into (write) each one.  Bytes before an area and
 * inside I/O areas are never copied; a read gives zeros for them.
 * Returns the bytes walked; *copied tells whether any area was copied.
 */
static unsigned long vmap_walk_copy(char *buf, char *addr, unsigned long count, bool write, bool *copied)
{
	char *const buf_start = buf;
	*copied = false;

	/* Don't allow overflow. */
	if (reinterpret_cast<unsigned long>(addr) + count < count)
		count = -reinterpret_cast<unsigned long>(addr);

	spin_lock(&vmap_area_lock);
	vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!(va->flags & VM_VM_AREA))
			continue;
		vm_area *vm = va->vm;
		char *vaddr = static_cast<char *>(vm->addr);
		if (addr >= vaddr + get_vm_area_size(vm))
			continue;
		while (addr < vaddr) {
			if (count == 0)
				goto finished;
			if (!write)
				*buf = '\0';
			buf++;
			addr++;
			count--;
		}
		unsigned long n = (unsigned long)(vaddr + get_vm_area_size(vm) - addr);
		if (n > count)
			n = count;
		if (vm->flags & VM_IOREMAP) {
			if (!write)
				memset(buf, 0, n);
		} else {
			if (write)
				aligned_vwrite(buf, addr, n);
			else
				aligned_vread(buf, addr, n);
			*copied = true;
		}
		buf += n;
		addr += n;
		count -= n;
	}
finished:
	spin_unlock(&vmap_area_lock);
	return (unsigned long)(buf - buf_start);
}

long vread(char *buf, char *addr, unsigned long count)
{
	bool copied;
	const unsigned long walked = vmap_walk_copy(buf, addr, count, false, &copied);
	if (walked == 0)
		return 0;
	if (walked != count)
		memset(buf + walked, 0, count - walked);
	return (long)count;
}

long vwrite(char *buf, char *addr, unsigned long count)
{
	bool copied;
	(void)vmap_walk_copy(buf, addr, count, true, &copied);
	return copied ? (long)count : 0;
}

void get_vmalloc_info(struct vmalloc_info *vmi)
{
	unsigned long prev_end = VMALLOC_START;
	vmi->used = 0;
	vmi->largest_chunk = 0;

	rcu_read_lock();
	if (list_next_rcu(&vmap_area_list) == &vmap_area_list) {
		vmi->largest_chunk = VMALLOC_END - VMALLOC_START;
		goto out;
	}
	for (list_head *pos = list_next_rcu(&vmap_area_list); pos != &vmap_area_list; pos = list_next_rcu(pos)) {
		vmap_area *va = list_entry(pos, vmap_area, list);
		if (va->va_start < VMALLOC_START)
			continue;
		if (va->va_start >= VMALLOC_END)
			break;
		if (va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING))
			continue;
		vmi->used += va->va_end - va->va_start;
		if (va->va_start - prev_end > vmi->largest_chunk)
			vmi->largest_chunk = va->va_start - prev_end;
		prev_end = va->va_end;
	}
	if (VMALLOC_END - prev_end > vmi->largest_chunk)
		vmi->largest_chunk = VMALLOC_END - prev_end;
out:
	rcu_read_unlock();
}

int vmallocinfo_format(const struct vm_area *v, char *buf, size_t size)
{
	line_out o = {.buf = buf, .size = size, .n = 0};

	put(o, "0x%pK-0x%pK %7ld", v->addr, static_cast<char *>(v->addr) + v->size, static_cast<long>(v->size));
	if (v->caller)
		put(o, " %pS", v->caller);
	if (v->nr_pages)
		put(o, " pages=%d", static_cast<int>(v->nr_pages));
	if (v->phys_addr)
		put(o, " phys=%llx", static_cast<unsigned long long>(v->phys_addr));
	static constexpr struct {
		unsigned long flag;
		const char *name;
	} flag_names[] = {{VM_IOREMAP, " ioremap"}, {VM_ALLOC, " vmalloc"}, {VM_MAP, " vmap"},
			  {VM_USERMAP, " user"},     {VM_VPAGES, " vpages"}};
	for (const auto &f : flag_names)
		if (v->flags & f.flag)
			put(o, "%s", f.name);
	put(o, "\n");
	return static_cast<int>(o.n);
}

int vmallocinfo_line(const void *addr, char *buf, size_t len)
{
	int ret = -ENOENT;
	spin_lock(&vmap_area_lock);
	vmap_area *va = __find_vmap_area(reinterpret_cast<unsigned long>(addr));
	if (va && (va->flags & VM_VM_AREA)) {
		size_t n = static_cast<size_t>(vmallocinfo_format(va->vm, buf, len));
		if (len)
			buf[n < len ? n - 1 : len - 1] = '\0'; /* without the newline */
		ret = 0;
	}
	spin_unlock(&vmap_area_lock);
	return ret;
}

struct vm_area **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = align_up(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	vmap_area **vas, *prev, *next;
	vm_area **vms;
	int area, area2, last_area, term_area;
	unsigned long base, start, end, last_end;
	bool purged = false;

	BUG_ON(align & ~PAGE_MASK || !is_power_of_2(align));

	last_area = 0;
	for (area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(offsets[area] & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (start > offsets[last_area])
			last_area = area;
		for (area2 = 0; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			if (area2 == area)
				continue;
			BUG_ON(start2 >= start && start2 < end);
			BUG_ON(end2 <= end && end2 > start);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	vms = static_cast<vm_area **>(kzalloc((size_t)nr_vms * sizeof(vms[0]), GFP_KERNEL));
	vas = static_cast<vmap_area **>(kzalloc((size_t)nr_vms * sizeof(vas[0]), GFP_KERNEL));
	if (!vas || !vms)
		goto err_free2;

	for (area = 0; area < nr_vms; area++) {
		vas[area] = static_cast<vmap_area *>(kzalloc(sizeof(vmap_area), GFP_KERNEL));
		vms[area] = static_cast<vm_area *>(kzalloc(sizeof(vm_area), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	spin_lock(&vmap_area_lock);

	/* Start scanning from the top, with the highest area. */
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
		base = vmalloc_end - last_end;
		goto found;
	}
	base = pvm_determine_end(&next, &prev, align) - end;

	while (true) {
		BUG_ON(next && next->va_end <= base + end);
		BUG_ON(prev && prev->va_end > base + end);

		/* Below the window: purge once and try again, else give up. */
		if (base + last_end < vmalloc_start + last_end) {
			spin_unlock(&vmap_area_lock);
			if (!purged) {
				purge_vmap_area_lazy();
				purged = true;
				goto retry;
			}
			goto err_free;
		}

		/* The range above overlaps: move base below it and restart the round. */
		if (next && next->va_start < base + end) {
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		/* The range below overlaps: move both neighbours down and restart the round. */
		if (prev && prev->va_end > base + start) {
			next = prev;
			prev = node_to_va(rb_prev(&next->rb_node));
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		/* This area fits; go on with the next one in cyclic order. */
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		pvm_find_next_prev(base + end, &next, &prev);
	}
found:
	for (area = 0; area < nr_vms; area++) {
		vmap_area *va = vas[area];
		va->va_start = base + offsets[area];
		va->va_end = va->va_start + sizes[area];
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = base + offsets[last_area];
	spin_unlock(&vmap_area_lock);

	for (area = 0; area < nr_vms; area++)
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void *>(pcpu_get_vm_areas));

	kfree(vas);
	return vms;

err_free:
	for (area = 0; area < nr_vms; area++) {
		kfree(vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_area **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

} // extern "C"

#ifdef CONFIG_KTEST
/* Test equipment: pages waiting in lazily freed ranges. */
extern "C" unsigned long vmap_lazy_pages(void)
{
	return (unsigned long)atomic_read(&vmap_lazy_nr);
}
#endif
