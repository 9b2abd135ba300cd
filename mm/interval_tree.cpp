/*
 * The two interval trees of the reverse map: a file's mappings keyed by
 * the file pages they cover, and an anon_vma's chain links keyed by their
 * mapping's linear pages.  The caller holds the tree's lock (the file's
 * mapping-tree lock, the anon_vma root's rwsem).
 */
#include <vexor/interval_tree_generic.h>
#include <vexor/mm.h>
#include <vexor/rmap.h>

namespace {

struct vma_traits {
	static rb_node *node(vm_area_struct *v) { return &v->shared.rb; }
	static vm_area_struct *entry(rb_node *n) { return rb_entry(n, vm_area_struct, shared.rb); }
	static unsigned long &subtree_last(vm_area_struct *v) { return v->shared.rb_subtree_last; }
	static unsigned long start(const vm_area_struct *v) { return vma_start_pgoff(v); }
	static unsigned long last(const vm_area_struct *v) { return vma_last_pgoff(v); }
};
using vma_it = interval_tree<vm_area_struct, vma_traits>;

struct avc_traits {
	static rb_node *node(anon_vma_chain *c) { return &c->rb; }
	static anon_vma_chain *entry(rb_node *n) { return rb_entry(n, anon_vma_chain, rb); }
	static unsigned long &subtree_last(anon_vma_chain *c) { return c->rb_subtree_last; }
	static unsigned long start(const anon_vma_chain *c) { return vma_start_pgoff(c->vma); }
	static unsigned long last(const anon_vma_chain *c) { return vma_last_pgoff(c->vma); }
};
using avc_it = interval_tree<anon_vma_chain, avc_traits>;

} // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root)
{
	vma_it::insert(node, root);
}

void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root)
{
	vma_it::insert_after(node, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root)
{
	vma_it::remove(node, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start, unsigned long last)
{
	return vma_it::iter_first(root, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last)
{
	return vma_it::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
	avc_it::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
	avc_it::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
							 unsigned long last)
{
	return avc_it::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last)
{
	return avc_it::iter_next(node, start, last);
}

} // extern "C"
