/*
 * Tests of the mapping tree and the reverse map's records: a randomized
 * model drives inserts, merges, splits, adjustments and removals on a
 * test address space and after each step recomputes every subtree gap by
 * brute force and compares both free-range searches, with alignment, to
 * a linear scan of the gaps; the interval trees are checked by stabbing
 * against brute force; fork-and-exit generations must keep an anon_vma
 * family bounded.
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/gfp.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <asm/pgtable.h>

namespace {

/* A reproducible sequence. */
struct rng {
	u32 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	u32 below(u32 n) { return next() % n; }
};

constexpr unsigned long win_base = 0x10000000UL;
constexpr unsigned long win_pages = 1024;
constexpr unsigned long win_end = win_base + win_pages * PAGE_SIZE;

/* Recomputes every subtree's largest gap bottom-up; counts the nodes whose stored value differs. */
unsigned long brute_gap(struct rb_node *rb, int *bad)
{
	if (!rb)
		return 0;
	auto *vma = rb_entry(rb, struct vm_area_struct, vm_rb);
	unsigned long m = vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
	unsigned long l = brute_gap(rb->left, bad), r = brute_gap(rb->right, bad);
	if (l > m)
		m = l;
	if (r > m)
		m = r;
	if (vma->rb_subtree_gap != m)
		++*bad;
	return m;
}

int check_gaps(struct rb_node *rb)
{
	int bad = 0;
	brute_gap(rb, &bad);
	return bad;
}

/* The chains of every mapping are in their anon_vma's tree at the mapping's offsets. */
bool chains_consistent(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	bool own_found = !vma->anon_vma;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) {
		if (avc->vma != vma)
			return false;
		if (avc->anon_vma == vma->anon_vma)
			own_found = true;
		bool found = false;
		struct anon_vma_chain *it;
		anon_vma_interval_tree_foreach(it, &avc->anon_vma->rb_root, vma->vm_pgoff, vma->vm_pgoff)
			if (it == avc)
				found = true;
		if (!found)
			return false;
	}
	return own_found;
}

void check_space(struct ktest *t, struct mm_struct *mm) __requires(mm->mmap_sem)
{
	int n = 0;
	struct vm_area_struct *prev = nullptr;
	struct rb_node *rb = rb_first(&mm->mm_rb);
	for (struct vm_area_struct *v = mm->mmap; v; prev = v, v = v->vm_next, n++) {
		KT_ASSERT(t, v->vm_prev == prev);
		KT_ASSERT(t, v->vm_start < v->vm_end);
		KT_ASSERT(t, !prev || prev->vm_end <= v->vm_start);
		KT_ASSERT(t, rb == &v->vm_rb);
		KT_ASSERT(t, chains_consistent(v));
		rb = rb_next(rb);
	}
	KT_ASSERT(t, !rb);
	KT_EXPECT_EQ(t, mm->map_count, n);
	KT_EXPECT_EQ(t, mm->highest_vm_end, prev ? prev->vm_end : 0UL);
	KT_EXPECT_EQ(t, check_gaps(mm->mm_rb.node), 0);
}

/* The searches' rule, applied gap by gap in address order. */
unsigned long linear_search(struct mm_struct *mm, const struct vm_unmapped_area_info *info, bool topdown)
	__requires(mm->mmap_sem)
{
	unsigned long length = info->length + info->align_mask;
	if (length < info->length || info->high_limit < length)
		return -ENOMEM;
	unsigned long high = info->high_limit - length;
	if (info->low_limit > high)
		return -ENOMEM;
	unsigned long low = info->low_limit + length;
	if (!topdown) {
		unsigned long gs = 0;
		for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
			if (gs > high)
				return -ENOMEM;
			if (v->vm_start >= low && v->vm_start - gs >= length)
				goto found_up;
			gs = v->vm_end;
		}
		if (gs > high)
			return -ENOMEM;
	found_up:
		if (gs < info->low_limit)
			gs = info->low_limit;
		return gs + ((info->align_offset - gs) & info->align_mask);
	}
	unsigned long ge;
	struct vm_area_struct *last = mm->mmap;
	while (last && last->vm_next)
		last = last->vm_next;
	if (mm->highest_vm_end <= high) {
		ge = info->high_limit;
	} else {
		for (struct vm_area_struct *v = last;; v = v->vm_prev) {
			if (!v)
				return -ENOMEM;
			unsigned long gs = v->vm_prev ? v->vm_prev->vm_end : 0;
			ge = v->vm_start;
			if (ge < low)
				return -ENOMEM;
			if (gs <= high && ge - gs >= length)
				break;
		}
		if (ge > info->high_limit)
			ge = info->high_limit;
	}
	ge -= info->length;
	return ge - ((ge - info->align_offset) & info->align_mask);
}

void check_searches(struct ktest *t, struct mm_struct *mm, rng &r) __requires(mm->mmap_sem)
{
	static constexpr unsigned long masks[] = { 0, 0x1000, 0x3000, 0x7000 };
	for (int i = 0; i < 4; i++) {
		struct vm_unmapped_area_info info = {};
		info.length = (1 + r.below(24)) * PAGE_SIZE;
		info.align_mask = masks[r.below(4)];
		info.align_offset = r.below(16) * PAGE_SIZE;
		info.low_limit = win_base - 16 * PAGE_SIZE + r.below(win_pages) * PAGE_SIZE;
		info.high_limit = info.low_limit + r.below(win_pages + 64) * PAGE_SIZE;
		for (int topdown = 0; topdown < 2; topdown++) {
			unsigned long got = topdown ? unmapped_area_topdown(mm, &info) : unmapped_area(mm, &info);
			unsigned long want = linear_search(mm, &info, topdown);
			if (got != want) {
				ktest_fail(t, __FILE__, __LINE__,
					   "%s len %#lx mask %#lx off %#lx [%#lx,%#lx): %#lx, linear %#lx",
					   topdown ? "top-down" : "bottom-up", info.length, info.align_mask,
					   info.align_offset, info.low_limit, info.high_limit, got, want);
				return;
			}
			if (IS_ERR_VALUE(got))
				continue;
			/* What a found range must be: free, aligned, inside the limits. */
			struct vm_area_struct *v = find_vma(mm, got);
			KT_EXPECT(t, !v || v->vm_start >= got + info.length);
			KT_EXPECT(t, !((got - info.align_offset) & info.align_mask));
			KT_EXPECT(t, got >= info.low_limit && got + info.length <= info.high_limit);
		}
	}
}

struct vm_area_struct *nth_vma(struct mm_struct *mm, u32 n) __requires(mm->mmap_sem)
{
	if (!mm->map_count)
		return nullptr;
	n %= (u32)mm->map_count;
	struct vm_area_struct *v = mm->mmap;
	while (n--)
		v = v->vm_next;
	return v;
}

void drop_vma(struct mm_struct *mm, struct vm_area_struct *v) __requires(mm->mmap_sem)
{
	__vma_unlink(mm, v, v->vm_prev);
	mm->map_count--;
	unlink_anon_vmas(v);
	remove_vma(v);
}

constexpr unsigned long flag_choices[] = { VM_READ | VM_MAYREAD, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE };

/* One random step; false when a mapping record could not be had. */
bool random_step(struct ktest *t, struct mm_struct *mm, rng &r) __requires(mm->mmap_sem)
{
	switch (r.below(6)) {
	case 0:
	case 1: {	/* a new range, merged into a neighbour when compatible */
		unsigned long addr = win_base + r.below(win_pages) * PAGE_SIZE;
		unsigned long end = addr + (1 + r.below(16)) * PAGE_SIZE;
		if (end > win_end)
			return true;
		struct vm_area_struct *prev;
		struct rb_node **link, *parent;
		if (find_vma_links(mm, addr, end, &prev, &link, &parent))
			return true;
		unsigned long flags = flag_choices[r.below(2)];
		struct vm_area_struct *v =
			vma_merge(mm, prev, addr, end, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
		if (!v) {
			v = vm_area_alloc(mm);
			if (!v)
				return false;
			v->vm_start = addr;
			v->vm_end = end;
			v->vm_flags = flags;
			v->vm_pgoff = addr >> PAGE_SHIFT;
			vma_link(mm, v, prev, link, parent);
		}
		if (!r.below(3))
			KT_EXPECT_EQ(t, anon_vma_prepare(v), 0);
		return true;
	}
	case 2: {	/* a split */
		struct vm_area_struct *v = nth_vma(mm, r.next());
		if (!v || vma_pages(v) < 2)
			return true;
		unsigned long addr = v->vm_start + (1 + r.below(vma_pages(v) - 1)) * PAGE_SIZE;
		return split_vma(mm, v, addr, r.below(2)) == 0;
	}
	case 3: {	/* a removal */
		struct vm_area_struct *v = nth_vma(mm, r.next());
		if (v && mm->map_count > 8)
			drop_vma(mm, v);
		return true;
	}
	case 4: {	/* new protection: merges with both neighbours, one or none */
		struct vm_area_struct *v = nth_vma(mm, r.next());
		if (!v)
			return true;
		unsigned long flags = flag_choices[r.below(2)];
		if (!vma_merge(mm, v->vm_prev, v->vm_start, v->vm_end, flags, v->anon_vma, nullptr, v->vm_pgoff))
			v->vm_flags = flags;
		return true;
	}
	default: {	/* bounds moved: grow into a gap, shrink, or move pages to or from the successor */
		struct vm_area_struct *v = nth_vma(mm, r.next());
		if (!v)
			return true;
		struct vm_area_struct *n = v->vm_next;
		unsigned long k = 1 + r.below(8);
		switch (r.below(4)) {
		case 0: {
			unsigned long limit = n ? n->vm_start : win_end;
			unsigned long end = v->vm_end + k * PAGE_SIZE;
			if (end <= limit)
				KT_EXPECT_EQ(t, vma_adjust(v, v->vm_start, end, v->vm_pgoff, nullptr), 0);
			break;
		}
		case 1: {
			unsigned long limit = v->vm_prev ? v->vm_prev->vm_end : win_base;
			if (v->vm_start - limit >= k * PAGE_SIZE)
				KT_EXPECT_EQ(t, vma_adjust(v, v->vm_start - k * PAGE_SIZE, v->vm_end, v->vm_pgoff - k,
							   nullptr), 0);
			break;
		}
		case 2:
			/* A shrinking end with a successor hands the pages to it; that is case 3. */
			if (vma_pages(v) > k && !n)
				KT_EXPECT_EQ(t, vma_adjust(v, v->vm_start, v->vm_end - k * PAGE_SIZE, v->vm_pgoff,
							   nullptr), 0);
			break;
		default:
			/* Pages change hands only within one family of one anon_vma. */
			if (!n || n->vm_start != v->vm_end ||
			    (v->anon_vma && n->anon_vma && v->anon_vma != n->anon_vma))
				break;
			if (r.below(2) && vma_pages(n) > k)
				KT_EXPECT_EQ(t, vma_adjust(v, v->vm_start, v->vm_end + k * PAGE_SIZE, v->vm_pgoff,
							   nullptr), 0);
			else if (vma_pages(v) > k)
				KT_EXPECT_EQ(t, vma_adjust(v, v->vm_start, v->vm_end - k * PAGE_SIZE, v->vm_pgoff,
							   nullptr), 0);
			break;
		}
		return true;
	}
	}
}

void empty_space(struct mm_struct *mm) __requires(mm->mmap_sem)
{
	while (mm->mmap)
		drop_vma(mm, mm->mmap);
}

} // namespace

KTEST(mmap, random_model_keeps_gaps_and_searches, KTEST_STAGE_LATE)
{
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	rng r{ 0x9e3779b9u };
	down_write(&mm->mmap_sem);
	for (int step = 0; step < 4000 && !t->failures; step++) {
		if (!random_step(t, mm, r)) {
			ktest_fail(t, __FILE__, __LINE__, "no memory at step %d", step);
			break;
		}
		check_space(t, mm);
		check_searches(t, mm, r);
		if (t->failures)
			ktest_printf("mmap: model failed at step %d\n", step);
	}
	empty_space(mm);
	up_write(&mm->mmap_sem);
	mmput(mm);
}

KTEST(mmap, find_vma_and_its_cache_follow_the_tree, KTEST_STAGE_LATE)
{
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	/* Two mappings with a hole between them, and one overlapping the first. */
	static constexpr unsigned long starts[] = { 0x400000, 0x800000, 0x402000 };
	struct vm_area_struct *v[3];
	for (int i = 0; i < 3; i++) {
		v[i] = vm_area_alloc(mm);
		KT_ASSERT(t, v[i]);
		v[i]->vm_start = starts[i];
		v[i]->vm_end = starts[i] + 4 * PAGE_SIZE;
		v[i]->vm_flags = VM_READ;
	}
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(t, insert_vm_struct(mm, v[0]), 0);
	KT_EXPECT_EQ(t, insert_vm_struct(mm, v[1]), 0);
	KT_EXPECT_EQ(t, insert_vm_struct(mm, v[2]), -ENOMEM);
	vm_area_free(v[2]);
	struct vm_area_struct *lo = v[0], *hi = v[1];
	KT_EXPECT(t, find_vma(mm, 0x400000) == lo);
	KT_EXPECT(t, find_vma(mm, 0x600000) == hi);
	KT_EXPECT(t, find_vma(mm, 0x900000) == nullptr);
	struct vm_area_struct *prev;
	KT_EXPECT(t, find_vma_prev(mm, 0x900000, &prev) == nullptr && prev == hi);
	KT_EXPECT(t, find_vma_prev(mm, 0x600000, &prev) == hi && prev == lo);
	/* At the mapping-count limit a split fails and changes nothing. */
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = mm->map_count;
	KT_EXPECT_EQ(t, split_vma(mm, lo, 0x401000, 0), -ENOMEM);
	sysctl_max_map_count = saved;
	KT_EXPECT_EQ(t, mm->map_count, 2);
	KT_EXPECT_EQ(t, lo->vm_end, 0x404000UL);
	up_write(&mm->mmap_sem);

	/*
	 * The cache serves this thread only while the test's space is its own.
	 * The space is taken with use_mm, never by setting current->mm: a
	 * switch in between would make it the thread's active space without a
	 * hold, left dangling once mmput frees it.  The sleep forces that switch.
	 */
	unsigned int saved_flags = current->flags;
	use_mm(mm);
	current->flags &= ~PF_KTHREAD;
	schedule_timeout_uninterruptible(1);
	down_write(&mm->mmap_sem);
	KT_EXPECT(t, find_vma(mm, 0x801000) == hi);
	KT_EXPECT(t, vmacache_find(mm, 0x801000) == hi);
	/* A removal in the same thread: the cache misses and the tree answers. */
	drop_vma(mm, hi);
	KT_EXPECT(t, vmacache_find(mm, 0x801000) == nullptr);
	KT_EXPECT(t, find_vma(mm, 0x801000) == nullptr);
	empty_space(mm);
	up_write(&mm->mmap_sem);
	current->flags = saved_flags;
	unuse_mm(mm);
	/* Still this thread's active space, so it must still be held. */
	KT_EXPECT(t, current->active_mm != mm || atomic_read(&mm->mm_count) > 1);
	mmput(mm);
}

namespace {

/* Mappings of a file at random offsets; only the interval fields matter here. */
constexpr int it_n = 160;

} // namespace

KTEST(mmap, interval_tree_stabbing_matches_brute_force, KTEST_STAGE_LATE)
{
	auto *v = static_cast<struct vm_area_struct *>(kzalloc(it_n * sizeof(struct vm_area_struct), GFP_KERNEL));
	auto *in = static_cast<bool *>(kzalloc(it_n * sizeof(bool), GFP_KERNEL));
	KT_ASSERT(t, v && in);
	struct rb_root root = RB_ROOT;
	rng r{ 12345u };
	for (int step = 0; step < 3000 && !t->failures; step++) {
		int i = (int)r.below(it_n);
		if (in[i]) {
			vma_interval_tree_remove(&v[i], &root);
			in[i] = false;
		} else {
			v[i].vm_pgoff = r.below(200);
			v[i].vm_start = 0;
			v[i].vm_end = (1 + r.below(40)) * PAGE_SIZE;
			/* Fork's copy goes right after an entry of the same start. */
			int j = (int)r.below(it_n);
			if (in[j] && r.below(2)) {
				v[i].vm_pgoff = v[j].vm_pgoff;
				vma_interval_tree_insert_after(&v[i], &v[j], &root);
			} else {
				vma_interval_tree_insert(&v[i], &root);
			}
			in[i] = true;
		}
		unsigned long a = r.below(260), b = a + r.below(8);
		int seen = 0;
		unsigned long last_start = 0;
		struct vm_area_struct *it;
		vma_interval_tree_foreach(it, &root, a, b) {
			int k = (int)(it - v);
			KT_EXPECT(t, in[k] && vma_start_pgoff(it) <= b && vma_last_pgoff(it) >= a);
			KT_EXPECT(t, vma_start_pgoff(it) >= last_start);
			last_start = vma_start_pgoff(it);
			seen++;
		}
		int want = 0;
		for (int k = 0; k < it_n; k++)
			if (in[k] && vma_start_pgoff(&v[k]) <= b && vma_last_pgoff(&v[k]) >= a)
				want++;
		KT_EXPECT_EQ(t, seen, want);
	}
	kfree(in);
	kfree(v);
}

/*
 * Each generation forks a child from the last one and then the parent
 * exits: the child reuses the anon_vma an exited ancestor left idle, so
 * the family and the child's chain list stay bounded.
 */
KTEST(mmap, fork_exit_generations_keep_anon_vma_family_bounded, KTEST_STAGE_LATE)
{
	struct mm_struct *pmm = mm_alloc();
	KT_ASSERT(t, pmm);
	struct vm_area_struct *pv = vm_area_alloc(pmm);
	KT_ASSERT(t, pv);
	pv->vm_start = 0x400000;
	pv->vm_end = 0x410000;
	pv->vm_flags = VM_READ | VM_WRITE;
	down_write(&pmm->mmap_sem);
	KT_EXPECT_EQ(t, insert_vm_struct(pmm, pv), 0);
	up_write(&pmm->mmap_sem);
	KT_ASSERT(t, anon_vma_prepare(pv) == 0);
	struct anon_vma *root = pv->anon_vma;

	int max_chain = 0;
	for (int gen = 0; gen < 40 && !t->failures; gen++) {
		struct mm_struct *cmm = mm_alloc();
		KT_ASSERT(t, cmm);
		struct vm_area_struct *cv = vm_area_alloc(cmm);
		KT_ASSERT(t, cv);
		*cv = *pv;
		cv->vm_mm = cmm;
		INIT_LIST_HEAD(&cv->anon_vma_chain);
		KT_ASSERT(t, anon_vma_fork(cv, pv) == 0);
		KT_EXPECT(t, cv->anon_vma && cv->anon_vma->root == root);
		/* Linked as fork links its copies: the anon_vma is already set. */
		down_write(&cmm->mmap_sem);
		struct vm_area_struct *prev;
		struct rb_node **link, *parent;
		if (find_vma_links(cmm, cv->vm_start, cv->vm_end, &prev, &link, &parent) == 0)
			vma_link(cmm, cv, prev, link, parent);
		up_write(&cmm->mmap_sem);
		/* The parent exits. */
		mmput(pmm);
		pmm = cmm;
		pv = cv;
		int chains = 0;
		struct anon_vma_chain *avc;
		list_for_each_entry(avc, &pv->anon_vma_chain, same_vma)
			chains++;
		if (chains > max_chain)
			max_chain = chains;
	}
	/* Without reuse the chain list would grow by one per generation. */
	KT_EXPECT(t, max_chain <= 3);
	mmput(pmm);
}

namespace {

struct borrow_arg {
	struct mm_struct *mm;
	bool active_after_switch;
	bool kept_after_unuse;
};

int borrow_fn(void *data)
{
	auto *a = static_cast<borrow_arg *>(data);
	use_mm(a->mm);
	/* Switched out and back in: the switch loads the borrowed space again. */
	schedule_timeout_uninterruptible(2);
	a->active_after_switch = current->mm == a->mm && current->active_mm == a->mm;
	unuse_mm(a->mm);
	schedule_timeout_uninterruptible(2);
	a->kept_after_unuse = !current->mm && current->active_mm == a->mm;
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/* A kernel thread with an address space of its own is switched to and away from. */
KTEST(mmap, kernel_thread_borrows_an_address_space, KTEST_STAGE_LATE)
{
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	borrow_arg a = { mm, false, false };
	struct task_struct *k = ktest_kthread_on(borrow_fn, &a, 1, "mm_borrow");
	KT_ASSERT(t, !IS_ERR(k));
	schedule_timeout_uninterruptible(20);
	kthread_stop(k);
	KT_EXPECT(t, a.active_after_switch);
	KT_EXPECT(t, a.kept_after_unuse);
	/* The thread's lazy hold went with it; only the test's user is left. */
	KT_EXPECT_EQ(t, atomic_read(&mm->mm_users), 1);
	mmput(mm);
}

/* The dump names the flags in table order and ignores the zone bits above them. */
KTEST(mmap, dump_page_prints_the_golden_lines, KTEST_STAGE_LATE)
{
	struct page p = {};
	p.flags = 0x18 | (1UL << 24);
	p.index = 0x2a;
	atomic_set(&p._mapcount, 1);
	atomic_set(&p._count, 3);
	dump_page_badflags(&p, "test dump", 0x10);
	char line[96];
	snprintf(line, sizeof(line), "page:%p count:3 mapcount:2 mapping:%p index:0x2a", &p, (void *)nullptr);
	KT_EXPECT(t, ktest_log_contains(line));
	KT_EXPECT(t, ktest_log_contains("flags: 0x1000018(uptodate|dirty)"));
	KT_EXPECT(t, ktest_log_contains("page dumped because: test dump"));
	KT_EXPECT(t, ktest_log_contains("bad because of flags:"));
	KT_EXPECT(t, ktest_log_contains("flags: 0x10(dirty)"));
}

namespace {

struct space_with_vma {
	struct mm_struct *mm;
	struct vm_area_struct *vma;
};

constexpr unsigned long rmap_addr = 0x400000;

/* A space with one anonymous read-write mapping at rmap_addr; false when out of memory. */
bool make_space(space_with_vma &s)
{
	s.mm = mm_alloc();
	if (!s.mm)
		return false;
	s.vma = vm_area_alloc(s.mm);
	if (!s.vma)
		return false;
	s.vma->vm_start = rmap_addr;
	s.vma->vm_end = rmap_addr + 4 * PAGE_SIZE;
	s.vma->vm_flags = VM_READ | VM_WRITE;
	s.vma->vm_pgoff = rmap_addr >> PAGE_SHIFT;
	down_write(&s.mm->mmap_sem);
	struct vm_area_struct *prev;
	struct rb_node **link, *parent;
	if (find_vma_links(s.mm, rmap_addr, s.vma->vm_end, &prev, &link, &parent) == 0)
		vma_link(s.mm, s.vma, prev, link, parent);
	up_write(&s.mm->mmap_sem);
	return true;
}

pte_t *pte_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
	if (pgd_none(*pgd) && __pte_alloc(mm, pgd, addr))
		return nullptr;
	return reinterpret_cast<pte_t *>(*pgd) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

struct found_maps {
	struct mm_struct *mm[4];
	int n;
};

int record_one(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	auto *f = static_cast<found_maps *>(arg);
	if (f->n < 4 && addr == rmap_addr)
		f->mm[f->n++] = vma->vm_mm;
	return SWAP_AGAIN;
}

int unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, vma->vm_mm, addr, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;
	ptep_clear_flush(vma, addr, pte);
	page_remove_rmap(page);
	spin_unlock(ptl);
	return SWAP_AGAIN;
}

int unmapped(struct page *page) { return !page_mapped(page); }

} // namespace

/* A page of a parent mapping shared with a forked child is found from both spaces, aged and unmapped. */
KTEST(mmap, page_in_two_spaces_is_found_and_unmapped, KTEST_STAGE_LATE)
{
	space_with_vma p = {}, c = {};
	KT_ASSERT(t, make_space(p));
	KT_ASSERT(t, anon_vma_prepare(p.vma) == 0);
	KT_ASSERT(t, make_space(c));
	KT_ASSERT(t, anon_vma_fork(c.vma, p.vma) == 0);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	pte_t *pp = pte_of(p.mm, rmap_addr), *cp = pte_of(c.mm, rmap_addr);
	KT_ASSERT(t, pp && cp);
	pte_t entry = pfn_pte(page_to_pfn(page), _PAGE_PRESENT | _PAGE_READ | _PAGE_VALID | _PAGE_ACCESSED);
	set_pte(pp, entry);
	set_pte(cp, entry);
	page_add_new_anon_rmap(page, p.vma, rmap_addr);
	page_add_anon_rmap(page, c.vma, rmap_addr);
	KT_EXPECT_EQ(t, page_mapcount(page), 2);
	KT_EXPECT(t, page_mapped_in_vma(page, p.vma) && page_mapped_in_vma(page, c.vma));

	found_maps f = {};
	struct rmap_walk_control rwc = { .arg = &f, .rmap_one = record_one };
	rmap_walk(page, &rwc);
	KT_EXPECT_EQ(t, f.n, 2);
	KT_EXPECT(t, (f.mm[0] == p.mm && f.mm[1] == c.mm) || (f.mm[0] == c.mm && f.mm[1] == p.mm));

	/* Both entries were young; aging clears them, so the next look finds none. */
	unsigned long flags;
	KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 2);
	KT_EXPECT_EQ(t, flags, VM_READ | VM_WRITE);
	KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 0);

	struct rmap_walk_control unmap = { .rmap_one = unmap_one, .done = unmapped };
	rmap_walk(page, &unmap);
	KT_EXPECT(t, !page_mapped(page));
	KT_EXPECT(t, pte_none(*pp) && pte_none(*cp));
	/* An unmapped page keeps its tag but is no longer found. */
	KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &flags), 0);

	page->mapping = nullptr;
	ClearPageSwapBacked(page);
	__free_page(page);
	mmput(c.mm);
	mmput(p.mm);
}
