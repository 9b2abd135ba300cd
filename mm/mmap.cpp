/*
 * Address-space layout policy and the mapping tree.  A space's mappings
 * are in an address-ordered list and in a red-black tree whose every
 * node stores the largest free gap below any mapping of its subtree (a
 * mapping's own gap is the hole between its predecessor's end and its
 * start), so that both free-range searches descend only into subtrees
 * that can hold the request.  Linking, unlinking, adjusting, merging and
 * splitting keep list, tree, gaps, the highest end and the mapping count
 * in step; the interval trees of the reverse map follow each change of a
 * mapping's bounds.  Relies on the object allocator and the reverse map.
 */
#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/mm_init.h>
#include <vexor/mmu_gather.h>
#include <vexor/mmzone.h>
#include <vexor/panic.h>
#include <vexor/percpu_counter.h>
#include <vexor/printk.h>
#include <vexor/signal.h>
#include <vexor/vmstat.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mount.h>
#include <vexor/rbtree_augmented.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/smp.h>

#include "memory_pending.h"
#include <vexor/writeback.h>
#include <vexor/sysctl.h>
#include <asm/ioremap.h>
#include <vexor/sysctl.h>

extern "C" {

int randomize_va_space = 1;
int sysctl_max_map_count = 65530;
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;

/* The strict limit has one RAM part: setting the ratio or the size clears the other. */
int overcommit_ratio_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}
/* Pages promised to private writable mappings; per-CPU deltas folded in steps of vm_committed_as_batch. */
struct percpu_counter vm_committed_as;

/* The page protections of the 16 combinations of read, write, exec and shared; filled by the cache set-up. */
unsigned long protection_map[16];

struct kmem_cache *vm_area_cachep;

} // extern "C"

namespace {

int __init disable_randmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

/* Mapping records; the space's own mmap_sem guards the tree fields, not the record itself. */
unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
	unsigned long max = vma->vm_start;
	if (vma->vm_prev)
		max -= vma->vm_prev->vm_end;
	if (vma->vm_rb.left) {
		unsigned long g = rb_entry(vma->vm_rb.left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
		if (g > max)
			max = g;
	}
	if (vma->vm_rb.right) {
		unsigned long g = rb_entry(vma->vm_rb.right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
		if (g > max)
			max = g;
	}
	return max;
}

void gap_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		auto *vma = rb_entry(rb, struct vm_area_struct, vm_rb);
		unsigned long gap = vma_compute_subtree_gap(vma);
		if (vma->rb_subtree_gap == gap)
			break;
		vma->rb_subtree_gap = gap;
		rb = rb_parent(rb);
	}
}

void gap_copy(struct rb_node *o, struct rb_node *n)
{
	rb_entry(n, struct vm_area_struct, vm_rb)->rb_subtree_gap =
		rb_entry(o, struct vm_area_struct, vm_rb)->rb_subtree_gap;
}

void gap_rotate(struct rb_node *o, struct rb_node *n)
{
	auto *old = rb_entry(o, struct vm_area_struct, vm_rb);
	rb_entry(n, struct vm_area_struct, vm_rb)->rb_subtree_gap = old->rb_subtree_gap;
	old->rb_subtree_gap = vma_compute_subtree_gap(old);
}

constexpr rb_augment_hooks vma_gap_hooks = {
	.propagate = gap_propagate,
	.copy = gap_copy,
	.rotate = gap_rotate,
};

/* vma's own gap changed (its start or its predecessor's end moved). */
void vma_gap_update(struct vm_area_struct *vma)
{
	gap_propagate(&vma->vm_rb, nullptr);
}

void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_insert_augmented(&vma->vm_rb, root, &vma_gap_hooks);
}

void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_erase_augmented(&vma->vm_rb, root, &vma_gap_hooks);
}

struct vm_area_struct *vma_of(struct rb_node *rb)
{
	return rb_entry_safe(rb, struct vm_area_struct, vm_rb);
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     struct rb_node *rb_parent) __requires(mm->mmap_sem)
{
	struct vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		/* Without a predecessor the new first mapping's successor is its tree parent (or none). */
		next = vma_of(rb_parent);
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent) __requires(mm->mmap_sem)
{
	/* The successor's gap shrinks, or the new mapping is the last one. */
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vma->vm_end;
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	vma_gap_update(vma);
	vma_rb_insert(vma, &mm->mm_rb);
}

void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		struct rb_node **rb_link, struct rb_node *rb_parent) __requires(mm->mmap_sem)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
}

/* Links vma into list and tree only (the file side is the caller's). */
void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma) __requires(mm->mmap_sem)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		BUG();
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

/* Both mappings' anon_vmas may be joined (either absent with a never-forked vma, or the same). */
bool is_mergeable_anon_vma(struct anon_vma *a1, struct anon_vma *a2, struct vm_area_struct *vma)
{
	if ((!a1 || !a2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
		return true;
	return a1 == a2;
}

bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
	if (vma->vm_flags != vm_flags)
		return false;
	if (vma->vm_file != file)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	return true;
}

/* vma may absorb a range that ends at its start and whose pages end at vm_pgoff. */
bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

/* vma may absorb a range that starts at its end with offset vm_pgoff. */
bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			 struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

/* Take vma's chains out of their anon_vma trees before its interval changes. */
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

} // namespace

extern "C" {

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (vma) {
		vma->vm_mm = mm;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
	}
	return vma;
}

void vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vm_area_cachep, vma);
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = vmacache_find(mm, addr);
	if (vma)
		return vma;
	struct rb_node *rb = mm->mm_rb.node;
	while (rb) {
		auto *tmp = rb_entry(rb, struct vm_area_struct, vm_rb);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb = rb->left;
		} else {
			rb = rb->right;
		}
	}
	if (vma)
		vmacache_update(addr, vma);
	return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		struct rb_node *rb = mm->mm_rb.node;
		*pprev = nullptr;
		while (rb) {
			*pprev = rb_entry(rb, struct vm_area_struct, vm_rb);
			rb = rb->right;
		}
	}
	return vma;
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
		   struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	struct rb_node **link = &mm->mm_rb.node, *parent = nullptr, *prev = nullptr;
	while (*link) {
		parent = *link;
		auto *tmp = rb_entry(parent, struct vm_area_struct, vm_rb);
		if (tmp->vm_end > addr) {
			if (tmp->vm_start < end)
				return -ENOMEM;
			link = &parent->left;
		} else {
			prev = parent;
			link = &parent->right;
		}
	}
	*pprev = vma_of(prev);
	*rb_link = link;
	*rb_parent = parent;
	return 0;
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	if (vma->vm_file)
		vma_file_link(vma);
	mm->map_count++;
}

void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	struct vm_area_struct *next = vma->vm_next;
	vma_rb_erase(vma, &mm->mm_rb);
	if (prev)
		prev->vm_next = next;
	else
		mm->mmap = next;
	if (next) {
		next->vm_prev = prev;
		vma_gap_update(next);
	} else {
		mm->highest_vm_end = prev ? prev->vm_end : 0;
	}
	vmacache_invalidate(mm);
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (!vma->vm_file) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
	       struct vm_area_struct *insert)
	__no_thread_safety_because("mm is vma->vm_mm, whose mmap_sem the caller holds for writing; the analysis does not follow the alias")
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma->vm_next;
	struct file *file = vma->vm_file;
	struct vm_area_struct *exporter, *importer;
	struct anon_vma *anon_vma;
	bool start_changed, end_changed;
	long adjust_next = 0;
	int remove_next = 0;

	if (next && !insert) {
		exporter = importer = nullptr;
		if (end >= next->vm_end) {
			/* vma grows over all of next, and perhaps the one after it as well. */
		again:
			remove_next = 1 + (end > next->vm_end);
			end = next->vm_end;
			exporter = next;
			importer = vma;
		} else if (end > next->vm_start) {
			/* vma grows into part of next. */
			adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
			exporter = next;
			importer = vma;
		} else if (end < vma->vm_end) {
			/* vma shrinks and next grows down into what it gives up. */
			adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
			exporter = vma;
			importer = next;
		}
		/* Pages that move to a mapping without anon_vma take the giver's chains along. */
		if (exporter && exporter->anon_vma && !importer->anon_vma) {
			importer->anon_vma = exporter->anon_vma;
			int error = anon_vma_clone(importer, exporter);
			if (error)
				return error;
		}
	}

	if (file) {
		vma_file_unlink(vma);
		if (adjust_next)
			vma_file_unlink(next);
	}

	anon_vma = vma->anon_vma;
	if (!anon_vma && adjust_next)
		anon_vma = next->anon_vma;
	if (anon_vma) {
		BUG_ON(adjust_next && next->anon_vma && anon_vma != next->anon_vma);
		anon_vma_lock_write(anon_vma);
		anon_vma_interval_tree_pre_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_pre_update_vma(next);
	}

	start_changed = end_changed = false;
	if (start != vma->vm_start) {
		vma->vm_start = start;
		start_changed = true;
	}
	if (end != vma->vm_end) {
		vma->vm_end = end;
		end_changed = true;
	}
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		next->vm_start += adjust_next << PAGE_SHIFT;
		next->vm_pgoff += adjust_next;
	}

	if (file) {
		if (adjust_next)
			vma_file_link(next);
		vma_file_link(vma);
	}

	if (remove_next) {
		__vma_unlink(mm, next, vma);
		if (start_changed)
			vma_gap_update(vma);
		if (file)
			vma_file_unlink(next);
	} else if (insert) {
		/* A split: the other part goes in beside vma; the gaps follow from its link. */
		__insert_vm_struct(mm, insert);
		if (insert->vm_file)
			vma_file_link(insert);
	} else {
		if (start_changed)
			vma_gap_update(vma);
		if (end_changed) {
			if (!next)
				mm->highest_vm_end = end;
			else if (!adjust_next)
				vma_gap_update(next);
		}
	}

	if (anon_vma) {
		anon_vma_interval_tree_post_update_vma(vma);
		if (adjust_next)
			anon_vma_interval_tree_post_update_vma(next);
		anon_vma_unlock_write(anon_vma);
	}

	if (remove_next) {
		if (file)
			vma_file_put(next);
		if (next->anon_vma)
			unlink_anon_vmas(next);
		mm->map_count--;
		vm_area_free(next);
		next = vma->vm_next;
		if (remove_next == 2)
			goto again;
	}
	return 0;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, unsigned long pgoff)
{
	unsigned long pglen = (end - addr) >> PAGE_SHIFT;
	if (vm_flags & VM_SPECIAL)
		return nullptr;
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct vm_area_struct *area = next;
	/* A mapping the range covers exactly is replaced; its successor is the neighbour. */
	if (next && next->vm_end == end)
		next = next->vm_next;

	if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
		int err;
		if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
			err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
		else
			err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
		return err ? nullptr : prev;
	}

	if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
		int err;
		if (prev && addr < prev->vm_end) {
			err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
		} else {
			err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
		}
		return err ? nullptr : area;
	}
	return nullptr;
}

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	auto *nv = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!nv)
		return -ENOMEM;
	*nv = *vma;
	INIT_LIST_HEAD(&nv->anon_vma_chain);
	if (new_below) {
		nv->vm_end = addr;
	} else {
		nv->vm_start = addr;
		nv->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	int err = anon_vma_clone(nv, vma);
	if (err) {
		vm_area_free(nv);
		return err;
	}
	if (nv->vm_file)
		vma_file_get(nv);
	if (nv->vm_ops && nv->vm_ops->open)
		nv->vm_ops->open(nv);

	if (new_below)
		err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - nv->vm_start) >> PAGE_SHIFT), nv);
	else
		err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, nv);
	if (!err)
		return 0;

	if (nv->vm_ops && nv->vm_ops->close)
		nv->vm_ops->close(nv);
	if (nv->vm_file)
		vma_file_put(nv);
	unlink_anon_vmas(nv);
	vm_area_free(nv);
	return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		vma_file_put(vma);
	vm_area_free(vma);
	return next;
}

unsigned long unmapped_area(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	unsigned long high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	unsigned long low_limit = info->low_limit + length;
	unsigned long gap_start, gap_end;

	struct vm_area_struct *vma = vma_of(mm->mm_rb.node);
	if (!vma || vma->rb_subtree_gap < length)
		goto check_highest;

	for (;;) {
		gap_end = vma->vm_start;
		if (gap_end >= low_limit && vma->vm_rb.left) {
			auto *left = vma_of(vma->vm_rb.left);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}
		gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
	check_current:
		if (gap_start > high_limit)
			return -ENOMEM;
		if (gap_end >= low_limit && gap_end - gap_start >= length)
			goto found;
		if (vma->vm_rb.right) {
			auto *right = vma_of(vma->vm_rb.right);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}
		/* Climb to the first ancestor reached from its left child and try its own gap. */
		for (;;) {
			struct rb_node *prev = &vma->vm_rb;
			if (!rb_parent(prev))
				goto check_highest;
			vma = vma_of(rb_parent(prev));
			if (prev == vma->vm_rb.left) {
				gap_start = vma->vm_prev->vm_end;
				gap_end = vma->vm_start;
				goto check_current;
			}
		}
	}

check_highest:
	gap_start = mm->highest_vm_end;
	gap_end = ~0UL;
	if (gap_start > high_limit)
		return -ENOMEM;

found:
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	gap_start += (info->align_offset - gap_start) & info->align_mask;
	return gap_start;
}

unsigned long unmapped_area_topdown(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	unsigned long high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	unsigned long low_limit = info->low_limit + length;
	unsigned long gap_start, gap_end;

	gap_start = mm->highest_vm_end;
	if (gap_start <= high_limit) {
		gap_end = info->high_limit;
		goto found_highest;
	}

	{
		struct vm_area_struct *vma = vma_of(mm->mm_rb.node);
		if (!vma || vma->rb_subtree_gap < length)
			return -ENOMEM;

		for (;;) {
			gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
			if (gap_start <= high_limit && vma->vm_rb.right) {
				auto *right = vma_of(vma->vm_rb.right);
				if (right->rb_subtree_gap >= length) {
					vma = right;
					continue;
				}
			}
		check_current:
			gap_end = vma->vm_start;
			if (gap_end < low_limit)
				return -ENOMEM;
			if (gap_start <= high_limit && gap_end - gap_start >= length)
				goto found;
			if (vma->vm_rb.left) {
				auto *left = vma_of(vma->vm_rb.left);
				if (left->rb_subtree_gap >= length) {
					vma = left;
					continue;
				}
			}
			/* Climb to the first ancestor reached from its right child. */
			for (;;) {
				struct rb_node *prev = &vma->vm_rb;
				if (!rb_parent(prev))
					return -ENOMEM;
				vma = vma_of(rb_parent(prev));
				if (prev == vma->vm_rb.right) {
					gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
					goto check_current;
				}
			}
		}
	}

found:
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;
found_highest:
	gap_end -= info->length;
	gap_end -= (gap_end - info->align_offset) & info->align_mask;
	return gap_end;
}

unsigned long vm_unmapped_area(const struct vm_unmapped_area_info *info)
	__no_thread_safety_because("the free-range methods run under the current space's mmap_sem, held for writing by the mapping calls")
{
	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		return unmapped_area_topdown(current->mm, info);
	return unmapped_area(current->mm, info);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	if (len > TASK_SIZE)
		return -ENOMEM;
	/* A file that places its own mappings (a device's window, a /proc entry) chooses first. */
	unsigned long (*fn)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		current->mm->get_unmapped_area;
	if (file && file->f_op->get_unmapped_area)
		fn = file->f_op->get_unmapped_area;
	if (!fn)
		return -ENOMEM;
	addr = fn(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return -ENOMEM;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	int error = cap_mmap_addr(addr);
	if (error)
		return (unsigned long)(long)error;
	return addr;
}

unsigned long vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

namespace {

/* The protection of flags, keeping an uncached attribute of the old protection. */
unsigned long vm_pgprot_modify(unsigned long oldprot, unsigned long vm_flags)
{
	unsigned long prot = vm_get_page_prot(vm_flags);
	if ((oldprot & _CACHE_MASK) == _CACHE_UNCACHED)
		prot = (prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
	return prot;
}

} // namespace

int vma_wants_writenotify(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return 1;
	/* A protection the owner changed (a special cache attribute, say) is the owner's to keep. */
	if (vma->vm_page_prot != vm_pgprot_modify(vma->vm_page_prot, vm_flags))
		return 0;
	if (vm_flags & VM_PFNMAP)
		return 0;
	return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	vma->vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	/* Without the shared bit the first write to each page faults, so it can be counted dirty. */
	if (vma_wants_writenotify(vma))
		vma->vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags & ~VM_SHARED);
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks)
	__no_thread_safety_because("the space's mmap_sem is held for writing by mremap, the only caller")
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vm_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	/* An anonymous mapping that never faulted may take any offset: the one of its new place merges best. */
	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	struct vm_area_struct *new_vma =
		vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
	if (new_vma) {
		/* The source itself was merged into the destination (a move onto its own neighbourhood). */
		if (vm_start >= new_vma->vm_start && vm_start < new_vma->vm_end)
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	new_vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!new_vma)
		return nullptr;
	*new_vma = *vma;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	INIT_LIST_HEAD(&new_vma->anon_vma_chain);
	if (anon_vma_clone(new_vma, vma)) {
		vm_area_free(new_vma);
		return nullptr;
	}
	if (new_vma->vm_file)
		vma_file_get(new_vma);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return new_vma;
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
	mm->total_vm += pages;
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VM_GROWSDOWN) {
		mm->stack_vm += pages;
	}
}

void __init mmap_init(void)
{
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
	if (percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL))
		panic("mmap_init: no per-CPU counter for the committed total\n");
}

} // extern "C"


/*
 * The mapping calls: mmap, munmap, brk, stack growth and the teardown of
 * a whole space, with the commit accounting every private writable
 * mapping is charged against.  All changes of the mapping set run under
 * the space's mmap_sem held for writing; stack growth runs under the read
 * hold, serialised by the anon_vma root lock and the page-table lock.
 */
namespace {

/* Anonymous data and heap: readable, writable, executable, as the processor cannot refuse execution of readable pages. */
constexpr unsigned long VM_DATA_DEFAULT_FLAGS = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

inline unsigned long rlim_cur(unsigned int limit) { return task_rlimit(current, limit); }

inline unsigned long page_align_up(unsigned long len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

inline unsigned long calc_vm_prot_bits(unsigned long prot) { return prot & (VM_READ | VM_WRITE | VM_EXEC); }

inline unsigned long calc_vm_flag_bits(unsigned long flags)
{
	return ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) | ((flags & MAP_DENYWRITE) ? VM_DENYWRITE : 0) |
	       ((flags & MAP_LOCKED) ? VM_LOCKED : 0);
}

/* The lock limit for len more locked bytes, when flags lock them. */
int mlock_future_check(struct mm_struct *mm, unsigned long flags, unsigned long len) __requires(mm->mmap_sem)
{
	if (!(flags & VM_LOCKED))
		return 0;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	unsigned long lock_limit = rlim_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	if (locked > lock_limit && !capable(CAP_IPC_LOCK))
		return -EAGAIN;
	return 0;
}

/* A private writable mapping that did not opt out is charged. */
inline bool accountable_mapping(unsigned long vm_flags)
{
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
	__requires(mm->mmap_sem)
{
	unsigned long nr = 0;
	for (struct vm_area_struct *vma = find_vma_intersection(mm, addr, end); vma && vma->vm_start < end;
	     vma = vma->vm_next) {
		unsigned long s = vma->vm_start > addr ? vma->vm_start : addr;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		nr += (e - s) >> PAGE_SHIFT;
	}
	return nr;
}

inline void update_hiwater_vm(struct mm_struct *mm) __requires(mm->mmap_sem)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}

/* Clears the pages and frees the tables of the detached list from vma on; prev is the predecessor left in mm. */
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end) __requires(mm->mmap_sem)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

/* Takes the mappings from vma up to end out of list and tree; they stay linked among themselves. */
void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
				unsigned long end) __requires(mm->mmap_sem)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;
	vma->vm_prev = nullptr;
	do {
		vma_rb_erase(vma, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? prev->vm_end : 0;
	}
	tail_vma->vm_next = nullptr;
	vmacache_invalidate(mm);
}

/* Closes and frees a detached list, returning the commit charge of its accounted mappings. */
void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma) __requires(mm->mmap_sem)
{
	long nr_accounted = 0;
	update_hiwater_vm(mm);
	do {
		long nrpages = (long)vma_pages(vma);
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += nrpages;
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory(nr_accounted);
}

/* The heap's anonymous range [addr, addr + len); addr or an error. */
unsigned long do_brk(unsigned long addr, unsigned long len) __no_thread_safety_because("the current space's mmap_sem is held for writing by both callers")
{
	struct mm_struct *mm = current->mm;
	len = page_align_up(len);
	if (!len)
		return addr;
	unsigned long flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (error & ~PAGE_MASK)
		return error;
	if (mlock_future_check(mm, mm->def_flags, len))
		return -EAGAIN;

	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return -ENOMEM;

	struct vm_area_struct *vma =
		vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			vm_unacct_memory((long)(len >> PAGE_SHIFT));
			return -ENOMEM;
		}
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = addr >> PAGE_SHIFT;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	return addr;
}

/* The limits a stack growing by grow pages to size bytes must stay within; charged on success. */
int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
	__no_thread_safety_because("called under the read hold of the mapping's space, which the analysis does not follow through vm_mm")
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, grow))
		return -ENOMEM;
	/* The lowest page is a guard and does not count against the stack limit. */
	unsigned long actual_size = size;
	if (size && (vma->vm_flags & VM_GROWSDOWN))
		actual_size -= PAGE_SIZE;
	if (actual_size > rlim_cur(RLIMIT_STACK))
		return -ENOMEM;
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + grow;
		unsigned long limit = rlim_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (locked > limit && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}
	/*
	 * Only an accounted stack is charged: its unmap returns the charge
	 * of all its pages, while a no-reserve stack's would never come back.
	 */
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	if (vma->vm_flags & VM_LOCKED)
		mm->locked_vm += grow;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
	return 0;
}

} // namespace

extern "C" {

void vm_acct_memory(long pages)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
}

void vm_unacct_memory(long pages)
{
	vm_acct_memory(-pages);
}

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = totalram_pages / 100 * (unsigned long)sysctl_overcommit_ratio +
			  totalram_pages % 100 * (unsigned long)sysctl_overcommit_ratio / 100;
	/* FIXME: plus the swap pages, once swap areas exist. */
	return allowed;
}

unsigned long vm_memory_committed(void)
{
	return (unsigned long)percpu_counter_read_positive(&vm_committed_as);
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
	__no_thread_safety_because("reads the space's mapped total without its lock; an estimate by design")
{
	vm_acct_memory(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		auto positive = [](unsigned long v) { return (long)v < 0 ? 0UL : v; };
		unsigned long free = positive(global_page_state(NR_FREE_PAGES));
		free += positive(global_page_state(NR_FILE_PAGES));
		/* Shared memory is file pages that cannot be dropped. */
		free -= positive(global_page_state(NR_SHMEM));
		/* FIXME: plus the free swap pages, once swap areas exist. */
		free += positive(global_page_state(NR_SLAB_RECLAIMABLE));
		if (free <= totalreserve_pages)
			goto error;
		free -= totalreserve_pages;
		if (!cap_sys_admin)
			free -= sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10);
		if ((long)free > pages)
			return 0;
		goto error;
	}
	{
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
			long share = (long)(mm->total_vm / 32);
			allowed -= share < reserve ? share : reserve;
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
error:
	vm_unacct_memory(pages);
	return -ENOMEM;
}

int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, has_capability_noaudit(current, CAP_SYS_ADMIN));
}

bool may_expand_vm(struct mm_struct *mm, unsigned long npages)
	__no_thread_safety_because("the caller holds mm's mmap_sem")
{
	unsigned long cur = mm->total_vm + npages;
	unsigned long lim = rlim_cur(RLIMIT_AS) >> PAGE_SHIFT;
	return cur <= lim;
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
	__no_thread_safety_because("the caller holds mm's mmap_sem")
{
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}

int do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = page_align_up(len);
	if (!len)
		return -EINVAL;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return 0;
	struct vm_area_struct *prev = vma->vm_prev;
	unsigned long end = start + len;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		/* A hole in the middle makes one mapping two: the count limit applies. */
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}
	struct vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	/* The pages of locked mappings return to the evictable lists before they go. */
	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
			}
		}
	}

	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

int vm_munmap(unsigned long start, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int ret = do_munmap(mm, start, len);
	up_write(&mm->mmap_sem);
	return ret;
}

namespace {

/* A shared mapping counts as writable, unless writable mappings are denied (a write seal): -EPERM. */
int mapping_map_writable(struct address_space *mapping)
{
	atomic_t *count = &mapping->i_mmap_writable;
	for (int v = atomic_read(count);;) {
		if (v < 0)
			return -EPERM;
		int old = atomic_cmpxchg(count, v, v + 1);
		if (old == v)
			return 0;
		v = old;
	}
}

} // namespace

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff) __no_thread_safety_because("the current space's mmap_sem is held for writing")
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	long error;

	if (!may_expand_vm(mm, len >> PAGE_SHIFT)) {
		/* What the new mapping replaces does not count twice. */
		unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
		if (!may_expand_vm(mm, (len >> PAGE_SHIFT) - nr_pages))
			return -ENOMEM;
	}
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
	if (accountable_mapping(vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return -ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}
	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
	if (vma)
		goto out;

	vma = vm_area_alloc(mm);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;
	if (file) {
		/*
		 * Held across the file's mmap operation so that no writer opens the
		 * file and no write seal lands meanwhile; linking takes its own
		 * counts, and these go after it.
		 */
		if (vm_flags & VM_DENYWRITE) {
			error = deny_write_access(file);
			if (error)
				goto free_vma;
		}
		if (vm_flags & VM_SHARED) {
			error = mapping_map_writable(file->f_mapping);
			if (error)
				goto allow_write_and_free_vma;
		}
		vma->vm_file = get_file(file);
		error = file->f_op->mmap(file, vma);
		if (error)
			goto unmap_and_free_vma;
		WARN_ON_ONCE(addr != vma->vm_start);
		addr = vma->vm_start;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
	if (file) {
		if (vm_flags & VM_SHARED)
			atomic_dec(&file->f_mapping->i_mmap_writable);
		if (vm_flags & VM_DENYWRITE)
			atomic_inc(&file_inode(file)->i_writecount);
	}
out:
	vm_stat_account(mm, vm_flags, file, (long)(len >> PAGE_SHIFT));
	if (vm_flags & VM_LOCKED) {
		if (!(vm_flags & VM_SPECIAL))
			mm->locked_vm += len >> PAGE_SHIFT;
		else
			vma->vm_flags &= ~VM_LOCKED;
	}
	/* A shared writable mapping that counts dirty pages starts write-protected: first writes fault. */
	vma_set_page_prot(vma);
	return addr;

unmap_and_free_vma:
	vma->vm_file = nullptr;
	fput(file);
	/* Undo what the operation may have mapped; the mapping never existed, so its charge goes back. */
	unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
	if (vm_flags & VM_SHARED)
		atomic_dec(&file->f_mapping->i_mmap_writable);
allow_write_and_free_vma:
	if (vm_flags & VM_DENYWRITE)
		atomic_inc(&file_inode(file)->i_writecount);
free_vma:
	vm_area_free(vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff, unsigned long *populate)
	__no_thread_safety_because("the current space's mmap_sem is held for writing")
{
	struct mm_struct *mm = current->mm;
	*populate = 0;
	if (!len)
		return -EINVAL;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	/* A hint below the lowest mappable address would only be refused later: start the search there. */
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = page_align_up(mmap_min_addr);
	}
	len = page_align_up(len);
	if (!len)
		return -ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;

	unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD |
				 VM_MAYWRITE | VM_MAYEXEC;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return -EPERM;
	if (mlock_future_check(mm, vm_flags, len))
		return -EAGAIN;

	if (file) {
		struct inode *inode = file_inode(file);
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(file->f_mode & FM_WRITE))
				return -EACCES;
			/* An append-only file may not be written behind its end's back. */
			if (IS_APPEND(inode) && (file->f_mode & FM_WRITE))
				return -EACCES;
			/* FIXME: the mandatory-lock refusal comes with record locks. */
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(file->f_mode & FM_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(file->f_mode & FM_READ))
				return -EACCES;
			/* A no-exec mount refuses execute rights, now or through a later mprotect. */
			if (file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNT_NOEXEC)) {
				if (vm_flags & VM_EXEC)
					return -EPERM;
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
		addr = mmap_region(file, addr, len, vm_flags, pgoff);
		if (!IS_ERR_VALUE(addr) &&
		    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
			*populate = len;
		return addr;
	}
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if (vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		pgoff = 0;
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		break;
	case MAP_PRIVATE:
		/* Linear offsets keep neighbouring anonymous mappings mergeable. */
		pgoff = addr >> PAGE_SHIFT;
		break;
	default:
		return -EINVAL;
	}
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flags, pgoff, &populate);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(ret, populate);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long offset)
{
	if (offset + page_align_up(len) < offset)
		return -EINVAL;
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
	}
	long ret = -EINVAL;
	if (!(flags & MAP_HUGETLB)) {
		flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
		ret = (long)vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	}
	if (file)
		fput(file);
	return ret;
}

/* The processor's two entries: a byte offset, and an offset in 4 KiB units. */
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		   unsigned long fd, unsigned long offset)
{
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap_pgoff(addr, len, prot, flags, fd, offset >> PAGE_SHIFT);
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff >> (PAGE_SHIFT - 12));
}

long sys_munmap(unsigned long addr, unsigned long len)
{
	return vm_munmap(addr, len);
}

long sys_brk(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	unsigned long newbrk, oldbrk, retval;
	bool populate;
	down_write(&mm->mmap_sem);
	/* The heap never shrinks below where exec put its start (randomised or not). */
	unsigned long min_brk = mm->start_brk;
	if (brk < min_brk)
		goto out;
	{
		unsigned long rlim = rlim_cur(RLIMIT_DATA);
		if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
			goto out;
	}
	newbrk = page_align_up(brk);
	oldbrk = page_align_up(mm->brk);
	if (oldbrk == newbrk)
		goto set_brk;
	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}
	/* A page of room must stay above the heap. */
	if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
		goto out;
	if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
		goto out;
set_brk:
	mm->brk = brk;
	populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return (long)brk;
out:
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return (long)retval;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_brk(addr, len);
	bool populate = (mm->def_flags & VM_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate && !IS_ERR_VALUE(ret))
		mm_populate(addr, len);
	return ret;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
	__no_thread_safety_because("the read hold of mmap_sem, the anon_vma root lock and the page-table lock are taken as described; the analysis does not follow vm_mm")
{
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	/* FIXME: the minimum mapping address of the capability hooks is checked here once they keep one. */
	address &= PAGE_MASK;
	struct mm_struct *mm = vma->vm_mm;
	int error = 0;
	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				/* Concurrent growth of other stacks of this space (other roots) is held off here. */
				spin_lock(&mm->page_table_lock);
				anon_vma_interval_tree_pre_update_vma(vma);
				vma->vm_start = address;
				vma->vm_pgoff -= grow;
				anon_vma_interval_tree_post_update_vma(vma);
				vma_gap_update(vma);
				spin_unlock(&mm->page_table_lock);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	/* A stack never grows to touch the mapping below it: one free page always separates them. */
	struct vm_area_struct *prev = vma->vm_prev;
	if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN))
		return -ENOMEM;
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		(void)__mm_populate(addr, start - addr, 1);
	return vma;
}

/*
 * The last user went.  Every page is cleared and every table freed in
 * one full-teardown gather, then the mappings go with their commit charge.
 */
void exit_mmap(struct mm_struct *mm) __no_thread_safety_because("the last user is gone: nobody else can take mmap_sem")
{
	if (mm->locked_vm) {
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VM_LOCKED)
				munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
	}
	mm->locked_vm = 0;
	struct vm_area_struct *vma = mm->mmap;
	if (!vma)
		return;
	struct mmu_gather tlb;
	lru_add_drain();
	flush_cache_mm(mm);
	tlb_gather_mmu(&tlb, mm, 0, ~0UL);
	unmap_vmas(&tlb, vma, 0, ~0UL);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0UL);

	long nr_accounted = 0;
	while (vma) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += (long)vma_pages(vma);
		vma = remove_vma(vma);
	}
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->highest_vm_end = 0;
	mm->map_count = 0;
	vm_unacct_memory(nr_accounted);
}

int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
	__no_thread_safety_because("the child's space is not published yet: nobody else can take its mmap_sem")
{
	down_write(&oldmm->mmap_sem);
	flush_cache_mm(oldmm);
	mm->total_vm = oldmm->total_vm;
	mm->shared_vm = oldmm->shared_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	struct rb_node **rb_link = &mm->mm_rb.node, *rb_parent = nullptr;
	struct vm_area_struct **pprev = &mm->mmap, *prev = nullptr;
	int retval = 0;
	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
			continue;
		}
		long charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			long len = (long)vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, len)) {
				retval = -ENOMEM;
				break;
			}
			charge = len;
		}
		auto *tmp = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
		if (!tmp) {
			vm_unacct_memory(charge);
			retval = -ENOMEM;
			break;
		}
		*tmp = *mpnt;
		INIT_LIST_HEAD(&tmp->anon_vma_chain);
		tmp->vm_mm = mm;
		if (anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			vm_unacct_memory(charge);
			retval = -ENOMEM;
			break;
		}
		/* Locks are not inherited. */
		tmp->vm_flags &= ~VM_LOCKED;
		tmp->vm_next = tmp->vm_prev = nullptr;
		if (tmp->vm_file) {
			vma_file_get(tmp);
			vma_file_link(tmp);
		}
		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		__vma_link_rb(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->vm_rb.right;
		rb_parent = &tmp->vm_rb;
		mm->map_count++;
		retval = copy_page_range(mm, oldmm, mpnt);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			break;
	}
	/* The parent's entries lost write permission: no CPU may keep a writable copy of one. */
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return retval;
}

/* The reserves follow the memory free once start-up is done with it. */
int __init init_user_reserve(void)
{
	long free_kbytes = (long)global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
	if (free_kbytes < 0)
		free_kbytes = 0;
	unsigned long r = (unsigned long)free_kbytes / 32;
	sysctl_user_reserve_kbytes = r < (1UL << 17) ? r : (1UL << 17);
	return 0;
}
subsys_initcall(init_user_reserve);

int __init init_admin_reserve(void)
{
	long free_kbytes = (long)global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
	if (free_kbytes < 0)
		free_kbytes = 0;
	unsigned long r = (unsigned long)free_kbytes / 32;
	sysctl_admin_reserve_kbytes = r < (1UL << 13) ? r : (1UL << 13);
	return 0;
}
subsys_initcall(init_admin_reserve);

} // extern "C"
