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
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/rbtree_augmented.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/pgtable.h>

extern "C" {

int randomize_va_space = 1;
int sysctl_max_map_count = 65530;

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
	/* FIXME: an accounted mapping is charged here once the commit accounting exists. */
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
	/* FIXME: a file's own get_unmapped_area operation, with the file layer. */
	unsigned long (*fn)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		current->mm->get_unmapped_area;
	if (!fn)
		return -ENOMEM;
	addr = fn(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return -ENOMEM;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	/* FIXME: the minimum-address check of the capability hooks. */
	return addr;
}

unsigned long vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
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
}

} // extern "C"

extern "C" {

/*
 * The last user went: every mapping goes with its chains, and the user
 * half of the page directory with its tables.  Nobody else can reach the
 * space any more.
 * FIXME: unmapping the pages themselves (with their reverse-map and
 * resident counts) belongs to the unmap layer; until it exists a table
 * still holding a page is a fault of the caller.
 */
void exit_mmap(struct mm_struct *mm) __no_thread_safety_because("the last user is gone: nobody else can take mmap_sem")
{
	struct vm_area_struct *vma = mm->mmap;
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->highest_vm_end = 0;
	while (vma) {
		if (vma->anon_vma || !list_empty(&vma->anon_vma_chain))
			unlink_anon_vmas(vma);
		if (vma->vm_file)
			vma_file_unlink(vma);
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -(long)vma_pages(vma));
		vma = remove_vma(vma);
		mm->map_count--;
	}
	WARN_ON(mm->map_count);
	free_user_pgtables(mm);
}

} // extern "C"
