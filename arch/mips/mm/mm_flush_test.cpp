/*
 * Tests of the cache and TLB operations that work on address spaces: a
 * test address space (a copy of the kernel directory with one user page
 * table) is made live on this CPU for the duration of a test, with
 * preemption off, so that its user page is reached through the TLB.
 * QEMU models no caches: the cache tests record the cache instructions
 * issued (cache_trace) and check their codes, addresses and thresholds.
 * Also the colour-matched mappings, the user-page copies, the cacheflush
 * system call's checks and the TLB shoot-down shortcut for a space whose
 * only user is the current task.
 */
#include "tlb_probe_test.h"
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <asm/cpu-info.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <vexor/bottom_half.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include "c-vtrlstb.h"
#ifdef CONFIG_BOARD_EMU
#include "../emu/emu.h"
#endif

namespace {

constexpr unsigned long uva = 0x00403000;        /* the mapped user page (colour 3, odd half) */
constexpr unsigned long unmapped_uva = 0x00800000; /* no page table */
constexpr u32 pattern = 0x5a17c0deu;

/* Cache operation codes. */
constexpr unsigned int index_invalidate_i = 0x00, index_writeback_inv_d = 0x01;
constexpr unsigned int hit_invalidate_i = 0x10, hit_writeback_inv_d = 0x15;

/* ---- recording the cache instructions ---- */

struct recorder {
	cache_trace_rec recs[256];
	cache_trace tr;

	void start()
	{
		tr = { .recs = recs, .cap = ARRAY_SIZE(recs), .n = 0 };
		__atomic_store_n(&cache_trace_active, &tr, __ATOMIC_RELEASE);
	}
	void stop() { __atomic_store_n(&cache_trace_active, nullptr, __ATOMIC_RELEASE); }
	unsigned int kept() const { return tr.n < tr.cap ? tr.n : tr.cap; }

	/* Lines of code op on cpu (all CPUs when cpu < 0). */
	unsigned long lines(unsigned int op, int cpu = -1) const
	{
		unsigned long n = 0;
		for (unsigned int i = 0; i < kept(); i++)
			if (recs[i].op == op && (cpu < 0 || recs[i].cpu == cpu))
				n += recs[i].lines;
		return n;
	}
	/* Whether every line of op on this CPU lies in [lo, hi) and together they cover it. */
	bool covers_exactly(unsigned int op, unsigned long lo, unsigned long hi, int cpu) const
	{
		unsigned long n = 0;
		for (unsigned int i = 0; i < kept(); i++) {
			const cache_trace_rec &r = recs[i];
			if (r.op != op || r.cpu != cpu)
				continue;
			if (r.addr < lo || r.addr + r.lines * 64ul > hi)
				return false;
			n += r.lines;
		}
		return n == (hi - lo) / 64;
	}
	/* Records of any CPU and code that touch [lo, hi). */
	unsigned int touching(unsigned long lo, unsigned long hi) const
	{
		unsigned int n = 0;
		for (unsigned int i = 0; i < kept(); i++)
			n += recs[i].addr < hi && recs[i].addr + recs[i].lines * 64ul > lo;
		return n;
	}
	unsigned int from_cpu(int cpu) const
	{
		unsigned int n = 0;
		for (unsigned int i = 0; i < kept(); i++)
			n += recs[i].cpu == cpu;
		return n;
	}
};

recorder rec;

int this_cpu()
{
	return (int)current_thread_info()->cpu;
}

/* ---- a test address space ---- */

struct test_space {
	mm_struct mm;
	vm_area_struct vma;
	pgd_t *pgd;
	pte_t *table;
	struct page *page;        /* mapped at uva */
	u32 *kaddr;               /* its direct-mapped address */
	/* State put back when the space stops being live. */
	mm_struct *saved_mm, *saved_active;
	unsigned int saved_hi;
};

test_space ts;

pte_t user_pte(struct page *page)
{
	return (page_to_pfn(page) << PFN_SHIFT) | _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE |
	       _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY | _page_cachable_default;
}

bool make_space(test_space &s, unsigned long vm_flags)
{
	memset(&s.mm, 0, sizeof(s.mm));
	memset(&s.vma, 0, sizeof(s.vma));
	s.pgd = reinterpret_cast<pgd_t *>(__get_free_page(GFP_KERNEL));
	s.table = reinterpret_cast<pte_t *>(__get_free_page(GFP_KERNEL | __GFP_ZERO));
	s.page = alloc_page(GFP_KERNEL);
	if (!s.pgd || !s.table || !s.page)
		return false;
	/* Kernel entries as in the kernel's directory; the refill handler walks this one. */
	memcpy(s.pgd, swapper_pg_dir, PAGE_SIZE);
	s.pgd[uva >> PGDIR_SHIFT] = reinterpret_cast<unsigned long>(s.table);
	s.table[(uva >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)] = user_pte(s.page);
	s.kaddr = static_cast<u32 *>(page_address(s.page));
	s.kaddr[0] = pattern;
	s.kaddr[1] = ~pattern;

	s.mm.pgd = s.pgd;
	atomic_set(&s.mm.mm_users, 1);
	atomic_set(&s.mm.mm_count, 1);
	init_rwsem(&s.mm.mmap_sem);
	s.vma = { .vm_start = uva, .vm_end = uva + PAGE_SIZE, .vm_mm = &s.mm, .vm_flags = vm_flags };
	return true;
}

void free_space(test_space &s)
{
	if (s.page) {
		page_mapcount_reset(s.page);
		ClearPageDcacheDirty(s.page);
		__free_page(s.page);
	}
	if (s.table)
		free_page(reinterpret_cast<unsigned long>(s.table));
	if (s.pgd)
		free_page(reinterpret_cast<unsigned long>(s.pgd));
	s.page = nullptr, s.table = nullptr, s.pgd = nullptr;
}

/* The space becomes the current task's and this CPU's live one; preemption stays off. */
void enter(test_space &s)
{
	preempt_disable();
	s.saved_mm = current->mm;
	s.saved_active = current->active_mm;
	s.saved_hi = read_c0_entryhi();
	current->mm = current->active_mm = &s.mm;
	switch_mm(nullptr, &s.mm, current);
}

/* Back to the kernel's directory; the space's TLB entries go, its context words stay. */
void leave(test_space &s)
{
	local_flush_tlb_all();
	cpumask_clear_cpu(this_cpu(), mm_cpumask(&s.mm));
	current->mm = s.saved_mm;
	current->active_mm = s.saved_active;
	unsigned long flags;
	local_irq_save(flags);
	write_c0_entryhi(s.saved_hi);
	ehb();
	tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
	local_irq_restore(flags);
	preempt_enable();
}

u32 read_user(unsigned long va)
{
	return *reinterpret_cast<volatile u32 *>(va);
}

int probe(unsigned long va, unsigned int asid) { return tlb_probe_index(va, asid); }

unsigned int live_asid()
{
	return (unsigned int)cpu_asid(this_cpu(), &ts.mm);
}

} // namespace

/*
 * A page of a live address space: the first touch loads it from the
 * space's tables, a page or range flush removes exactly its pair, the
 * fault-path load puts it back with the entries of the tables, and a
 * whole-space flush moves the space to a new ASID.
 */
KTEST(tlb, live_mapping_flushes, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, make_space(ts, 0));
	enter(ts);
	/* Interrupts off, so that no refill elsewhere replaces the entries looked at. */
	unsigned long flags;
	local_irq_save(flags);
	unsigned int asid = live_asid();
	u32 v1 = read_user(uva);
	int hit1 = probe(uva, asid);
	flush_tlb_page(&ts.vma, uva);
	int after_page = probe(uva, asid);

	__update_tlb(&ts.vma, uva, 0);
	int loaded = probe(uva, asid);
	u32 lo1 = loaded >= 0 ? tlb_read_entry((unsigned int)loaded).lo1 : 0;
	u32 v2 = read_user(uva + 4);
	local_flush_tlb_range(&ts.vma, uva, uva + 1);
	int after_range = probe(uva, asid);

	u32 v3 = read_user(uva);
	unsigned long ctx = cpu_context(this_cpu(), &ts.mm);
	flush_tlb_mm(&ts.mm);
	unsigned long new_ctx = cpu_context(this_cpu(), &ts.mm);
	unsigned int hi = read_c0_entryhi() & ASID_MASK;
	int old_asid_hit = probe(uva, asid);
	u32 v4 = read_user(uva);
	local_irq_restore(flags);
	leave(ts);
	cpu_context(this_cpu(), &ts.mm) = 0;

	KT_EXPECT_EQ(t, v1, pattern);
	KT_EXPECT(t, hit1 >= 0);
	KT_EXPECT_EQ(t, after_page, -1);
	KT_EXPECT(t, loaded >= 0);
	/* uva is the odd page of its pair: EntryLo1 is its table entry shifted down by 5. */
	KT_EXPECT_EQ(t, lo1, (u32)(user_pte(ts.page) >> 5));
	KT_EXPECT_EQ(t, v2, ~pattern);
	KT_EXPECT_EQ(t, after_range, -1);
	KT_EXPECT_EQ(t, v3, pattern);
	KT_EXPECT(t, new_ctx != ctx);
	KT_EXPECT_EQ(t, hi, (unsigned int)(new_ctx & ASID_MASK));
	/* The whole-space flush moved to a new ASID instead of touching the entries (unless that wrapped). */
	if (new_ctx & ASID_MASK)
		KT_EXPECT(t, old_asid_hit >= 0);
	else
		KT_EXPECT_EQ(t, old_asid_hit, -1);
	KT_EXPECT_EQ(t, v4, pattern);
	free_space(ts);
}

/*
 * flush_cache_page: through the user address while the space is live,
 * else through the colour-matched alias of a user-mapped page, or the
 * direct map of an unmapped or cache-dirty one; the instruction cache
 * only for an executable area, nothing where the space has no context.
 */
KTEST(cache, page_flush_picks_the_alias, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, make_space(ts, VM_EXEC));
	int cpu = this_cpu();
	unsigned long pfn = page_to_pfn(ts.page);
	unsigned long direct = (unsigned long)ts.kaddr;
	unsigned long slot = FIX_CMAP_BASE + (FIX_CMAP_COLOUR(uva) << PAGE_SHIFT);

	enter(ts);
	(void)read_user(uva);
	rec.start();
	flush_cache_page(&ts.vma, uva + 0x123, pfn);
	rec.stop();
	leave(ts);
	KT_EXPECT(t, rec.covers_exactly(hit_writeback_inv_d, uva, uva + PAGE_SIZE, cpu));
	KT_EXPECT(t, rec.covers_exactly(hit_invalidate_i, uva, uva + PAGE_SIZE, cpu));
	/* The other CPU never ran the space: it does nothing. */
	KT_EXPECT_EQ(t, rec.touching(uva, uva + PAGE_SIZE), (unsigned int)(2 * PAGE_SIZE / 2048));

	struct alias_case {
		int mapcount;
		bool dirty;
		unsigned long expect;
	};
	const alias_case cases[] = {
		{ 1, false, slot },
		{ 0, false, direct },
		{ 1, true, direct },
	};
	for (const alias_case &c : cases) {
		atomic_set(&ts.page->_mapcount, c.mapcount - 1);
		if (c.dirty)
			SetPageDcacheDirty(ts.page);
		unsigned int wired = read_c0_wired();
		rec.start();
		flush_cache_page(&ts.vma, uva, pfn);
		rec.stop();
		KT_EXPECT(t, rec.covers_exactly(hit_writeback_inv_d, c.expect, c.expect + PAGE_SIZE, cpu));
		KT_EXPECT(t, rec.covers_exactly(hit_invalidate_i, c.expect, c.expect + PAGE_SIZE, cpu));
		KT_EXPECT_EQ(t, read_c0_wired(), wired);
		KT_EXPECT_EQ(t, current->pagefault_disabled, 0);
		ClearPageDcacheDirty(ts.page);
	}

	/* Not executable: the data side only. */
	ts.vma.vm_flags = 0;
	rec.start();
	flush_cache_page(&ts.vma, uva, pfn);
	rec.stop();
	KT_EXPECT_EQ(t, rec.lines(hit_writeback_inv_d, cpu), PAGE_SIZE / 64);
	KT_EXPECT_EQ(t, rec.lines(hit_invalidate_i), 0ul);

	/* No context anywhere: the page, range and space flushes do nothing. */
	cpu_context(cpu, &ts.mm) = 0;
	rec.start();
	flush_cache_page(&ts.vma, uva, pfn);
	flush_cache_range(&ts.vma, uva, uva + PAGE_SIZE);
	flush_cache_mm(&ts.mm);
	rec.stop();
	KT_EXPECT_EQ(t, rec.from_cpu(cpu), 0u);
	KT_EXPECT_EQ(t, rec.touching(slot, slot + PAGE_SIZE) + rec.touching(direct, direct + PAGE_SIZE), 0u);

	/* With a context here: whole data cache, and the instruction cache for code. */
	cpu_context(cpu, &ts.mm) = 0x101;
	ts.vma.vm_flags = VM_EXEC;
	rec.start();
	flush_cache_range(&ts.vma, 0, 0);
	rec.stop();
	const cpuinfo_mips &ci = cpu_data[cpu];
	KT_EXPECT_EQ(t, rec.lines(index_writeback_inv_d, cpu),
		     (unsigned long)ci.dcache.ways * ((ci.dcache.waysize + 2047) / 2048) * 32);
	KT_EXPECT(t, rec.lines(index_invalidate_i, cpu) > 0);
	rec.start();
	flush_cache_mm(&ts.mm);
	rec.stop();
	KT_EXPECT(t, rec.lines(index_writeback_inv_d, cpu) > 0);
	KT_EXPECT_EQ(t, rec.lines(index_invalidate_i), 0ul);
	cpu_context(cpu, &ts.mm) = 0;
	free_space(ts);
}

/* The per-line and whole-cache thresholds, and a range ending on a line's first byte. */
KTEST(cache, range_thresholds, KTEST_STAGE_LATE)
{
	static __attribute__((aligned(4096))) u8 buf[8192];
	const unsigned long a = (unsigned long)buf;
	int cpu = this_cpu();
	preempt_disable();

	rec.start();
	local_flush_icache_range(a, a + icache_size);
	rec.stop();
	bool icache_exact_by_line = rec.covers_exactly(hit_invalidate_i, a, a + icache_size, cpu) &&
				    rec.lines(index_invalidate_i, cpu) == 0;
	rec.start();
	local_flush_icache_range(a, a + icache_size + 1);
	rec.stop();
	bool icache_above_whole = rec.lines(hit_invalidate_i, cpu) == 0 &&
				  rec.lines(index_invalidate_i, cpu) > 0;
	rec.start();
	local_flush_icache_range(a, a + dcache_size);
	rec.stop();
	bool dcache_at_whole = rec.lines(hit_writeback_inv_d, cpu) == 0 &&
			       rec.lines(index_writeback_inv_d, cpu) > 0;
	rec.start();
	local_flush_icache_range(a + 1, a + 65);
	rec.stop();
	bool last_line_included = rec.covers_exactly(hit_writeback_inv_d, a, a + 128, cpu) &&
				  rec.covers_exactly(hit_invalidate_i, a, a + 128, cpu);
	rec.start();
	_dma_cache_wback_inv(a, dcache_size - 64);
	rec.stop();
	bool dma_below_by_line = rec.covers_exactly(hit_writeback_inv_d, a, a + dcache_size - 64, cpu);
	preempt_enable();

	KT_EXPECT(t, icache_exact_by_line);
	KT_EXPECT(t, icache_above_whole);
	KT_EXPECT(t, dcache_at_whole);
	KT_EXPECT(t, last_line_included);
	KT_EXPECT(t, dma_below_by_line);
}

/*
 * cacheflush: the range checks against the user limit, the cache
 * selection, the data-cache threshold, the prefetch-buffer bit and a page
 * without a present entry.
 */
KTEST(cache, cacheflush_checks_and_selects, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, make_space(ts, 0));
	int cpu = this_cpu();
	unsigned long saved_limit = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;

	struct arg_case {
		unsigned long addr, bytes;
		unsigned int cache;
		long ret;
	};
	/* None of these reaches a cache. */
	const arg_case refused[] = {
		{ 0x80000000, 0, 3, 0 },              /* nothing to do, whatever the address */
		{ 0x80000000, 16, 3, -EFAULT },
		{ 0x7ffff000, 0x2000, 3, -EFAULT },   /* ends past user space */
		{ 0x1000, 0x80000000, 3, -EFAULT },
		{ unmapped_uva, 16, 2, -EFAULT },     /* no page table there */
	};
	enter(ts);
	for (const arg_case &c : refused) {
		rec.start();
		long ret = sys_cacheflush(c.addr, c.bytes, c.cache);
		rec.stop();
		KT_EXPECT_EQ(t, ret, c.ret);
		KT_EXPECT_EQ(t, rec.from_cpu(cpu), 0u);
	}

	/* Bit 0 wins: an instruction-range flush, line by line. */
	rec.start();
	long both = sys_cacheflush(uva, 64, 3);
	rec.stop();
	bool icache_range = rec.covers_exactly(hit_writeback_inv_d, uva, uva + 64, cpu) &&
			    rec.covers_exactly(hit_invalidate_i, uva, uva + 64, cpu);

#ifdef CONFIG_BOARD_EMU
	unsigned int discards = emu_prefetch_discards();
#endif
	/* At the threshold the whole data cache, and the prefetch bit is not looked at. */
	rec.start();
	long whole = sys_cacheflush(uva, dcache_size, 0x80000002u);
	rec.stop();
	bool whole_blast = rec.lines(index_writeback_inv_d, cpu) > 0 &&
			   rec.lines(hit_writeback_inv_d, cpu) == 0;
#ifdef CONFIG_BOARD_EMU
	unsigned int discards_whole = emu_prefetch_discards() - discards;
#endif
	/* Below it the pages of the range, then the prefetch buffer. */
	rec.start();
	long pages = sys_cacheflush(uva + 8, 100, 0x80000002u);
	rec.stop();
	bool page_blast = rec.covers_exactly(hit_writeback_inv_d, uva, uva + PAGE_SIZE, cpu) &&
			  rec.lines(index_writeback_inv_d, cpu) == 0;
#ifdef CONFIG_BOARD_EMU
	unsigned int discards_pages = emu_prefetch_discards() - discards;
#endif
	/* A range running into a page without an entry: the first page stays flushed. */
	rec.start();
	long partial = sys_cacheflush(uva + PAGE_SIZE - 32, 100, 2);
	rec.stop();
	bool first_done = rec.covers_exactly(hit_writeback_inv_d, uva, uva + PAGE_SIZE, cpu);
	/* The prefetch buffer alone. */
	rec.start();
	long prefetch = sys_cacheflush(uva, 16, 0x80000000u);
	rec.stop();
	unsigned int prefetch_recs = rec.from_cpu(cpu);
	leave(ts);

	/* The back end on a task without user pages refuses the page walk. */
	long kthread = current->mm ? -EFAULT : vtrl_cacheflush(uva, 16, 2);
	current_thread_info()->addr_limit = saved_limit;

	KT_EXPECT_EQ(t, both, 0l);
	KT_EXPECT(t, icache_range);
	KT_EXPECT_EQ(t, whole, 0l);
	KT_EXPECT(t, whole_blast);
	KT_EXPECT_EQ(t, pages, 0l);
	KT_EXPECT(t, page_blast);
#ifdef CONFIG_BOARD_EMU
	KT_EXPECT_EQ(t, discards_whole, 0u);
	KT_EXPECT_EQ(t, discards_pages, 1u);
#endif
	KT_EXPECT_EQ(t, partial, (long)-EFAULT);
	KT_EXPECT(t, first_done);
	KT_EXPECT_EQ(t, prefetch, 0l);
	KT_EXPECT_EQ(t, prefetch_recs, 0u);
	KT_EXPECT_EQ(t, kthread, (long)-EFAULT);
	cpu_context(cpu, &ts.mm) = 0;
	free_space(ts);
}

/*
 * kmap_coherent: the slot of the user address's colour (its own set in
 * interrupt context) maps the page through the next wired TLB entry;
 * mappings nest and are released in reverse order, each taking page
 * faults off while it lives.
 */
KTEST(highmem, kmap_coherent_colour_slots, KTEST_STAGE_LATE)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	u32 *k = static_cast<u32 *>(page_address(page));
	k[0] = pattern;
	preempt_disable();
	const unsigned int wired = read_c0_wired();
	const int faults_off = current->pagefault_disabled;

	for (unsigned int colour = 0; colour < FIX_CMAP_COLOURS; colour++) {
		unsigned long user = 0x00400000 + (colour << PAGE_SHIFT) + 0x10 * colour;
		u32 *alias = static_cast<u32 *>(kmap_coherent(page, user));
		KT_EXPECT_EQ(t, (unsigned long)alias, FIX_CMAP_BASE + (colour << PAGE_SHIFT));
		KT_EXPECT_EQ(t, read_c0_wired(), wired + 1);
		KT_EXPECT_EQ(t, current->pagefault_disabled, faults_off + 1);
		KT_EXPECT_EQ(t, alias[0], pattern);
		alias[1] = colour;
		kunmap_coherent();
		KT_EXPECT_EQ(t, k[1], colour);
		KT_EXPECT_EQ(t, read_c0_wired(), wired);
		/* The slot's wired entry is back to one that never matches. */
		tlb_entry e = tlb_read_entry(wired);
		KT_EXPECT_EQ(t, e.hi & ~0x3ffu, UNIQUE_ENTRYHI(wired));
		KT_EXPECT_EQ(t, e.lo0 | e.lo1, 0u);
	}

	/* Nested: process context, then a softirq-disabled section's own slot. */
	u32 *outer = static_cast<u32 *>(kmap_coherent(page, 0x00402000));
	local_bh_disable();
	u32 *inner = static_cast<u32 *>(kmap_coherent(page, 0x00402000));
	unsigned int wired_nested = read_c0_wired();
	u32 through_inner = inner[0];
	kunmap_coherent();
	local_bh_enable();
	u32 through_outer = outer[0];
	kunmap_coherent();

	KT_EXPECT_EQ(t, (unsigned long)outer, FIX_CMAP_BASE + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, (unsigned long)inner, FIX_CMAP_IRQ_BASE + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, wired_nested, wired + 2);
	KT_EXPECT_EQ(t, through_inner, pattern);
	KT_EXPECT_EQ(t, through_outer, pattern);
	KT_EXPECT_EQ(t, read_c0_wired(), wired);
	KT_EXPECT_EQ(t, current->pagefault_disabled, faults_off);
	preempt_enable();
	__free_page(page);
}

/*
 * The user-page copies: from a user-mapped page through its alias, the
 * destination written back; to an unmapped page through the direct map,
 * leaving it cache-dirty; code written into an executable area flushed.
 */
KTEST(highmem, user_page_copies, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, make_space(ts, VM_EXEC));
	struct page *to = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, to);
	int cpu = this_cpu();
	u32 *kto = static_cast<u32 *>(page_address(to));
	memset(kto, 0, PAGE_SIZE);
	ts.kaddr[PAGE_SIZE / 4 - 1] = 0x600d;
	atomic_set(&ts.page->_mapcount, 0);   /* mapped once, at uva */

	preempt_disable();
	rec.start();
	copy_user_highpage(to, ts.page, uva, &ts.vma);
	rec.stop();
	preempt_enable();
	KT_EXPECT_EQ(t, kto[0], pattern);
	KT_EXPECT_EQ(t, kto[PAGE_SIZE / 4 - 1], 0x600du);
	KT_EXPECT(t, rec.covers_exactly(hit_writeback_inv_d, (unsigned long)kto,
					(unsigned long)kto + PAGE_SIZE, cpu));

	/* Mapped and clean: through the alias; the executable area's page is flushed there too. */
	const u32 word = 0x1234abcd;
	u32 back = 0;
	cpu_context(cpu, &ts.mm) = 0x101;
	preempt_disable();
	rec.start();
	copy_to_user_page(&ts.vma, ts.page, uva + 8, ts.kaddr + 2, &word, sizeof(word));
	rec.stop();
	copy_from_user_page(&ts.vma, ts.page, uva + 8, &back, ts.kaddr + 2, sizeof(back));
	preempt_enable();
	unsigned long slot = FIX_CMAP_BASE + (FIX_CMAP_COLOUR(uva) << PAGE_SHIFT);
	KT_EXPECT_EQ(t, ts.kaddr[2], word);
	KT_EXPECT_EQ(t, back, word);
	KT_EXPECT(t, !Page_dcache_dirty(ts.page));
	KT_EXPECT(t, rec.covers_exactly(hit_invalidate_i, slot, slot + PAGE_SIZE, cpu));
	cpu_context(cpu, &ts.mm) = 0;

	/* Not mapped: through the direct map, and the page is left cache-dirty. */
	page_mapcount_reset(ts.page);
	copy_to_user_page(&ts.vma, ts.page, uva + 12, ts.kaddr + 3, &word, sizeof(word));
	KT_EXPECT_EQ(t, ts.kaddr[3], word);
	KT_EXPECT(t, Page_dcache_dirty(ts.page));
	__free_page(to);
	free_space(ts);
}

namespace {

/* Counts the call-function IPIs this CPU sends elsewhere, passing each on. */
const smp_ops *real_ops;
unsigned int counting_cpu;
unsigned int ipis;

void count_single(int cpu, unsigned int action)
{
	if ((action & SMP_CALL_FUNCTION) && raw_smp_processor_id() == counting_cpu &&
	    (unsigned int)cpu != counting_cpu)
		__atomic_fetch_add(&ipis, 1u, __ATOMIC_RELAXED);
	real_ops->send_ipi_single(cpu, action);
}

void count_mask(const struct cpumask *mask, unsigned int action)
{
	if ((action & SMP_CALL_FUNCTION) && raw_smp_processor_id() == counting_cpu)
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu != counting_cpu && cpumask_test_cpu(cpu, mask))
				__atomic_fetch_add(&ipis, 1u, __ATOMIC_RELAXED);
	real_ops->send_ipi_mask(mask, action);
}

/* The real table with the IPI slots counted; the others pass straight on. */
void fwd_init_secondary() { real_ops->init_secondary(); }
void fwd_smp_finish() { real_ops->smp_finish(); }
int fwd_boot_secondary(int cpu, struct task_struct *idle) { return real_ops->boot_secondary(cpu, idle); }
void fwd_smp_setup() { real_ops->smp_setup(); }
void fwd_prepare_cpus(unsigned int max_cpus) { real_ops->prepare_cpus(max_cpus); }
int fwd_cpu_disable() { return real_ops->cpu_disable(); }
void fwd_cpu_die(unsigned int cpu) { real_ops->cpu_die(cpu); }

constexpr smp_ops counting_ops = {
	.send_ipi_single = count_single,
	.send_ipi_mask = count_mask,
	.init_secondary = fwd_init_secondary,
	.smp_finish = fwd_smp_finish,
	.boot_secondary = fwd_boot_secondary,
	.smp_setup = fwd_smp_setup,
	.prepare_cpus = fwd_prepare_cpus,
	.cpu_disable = fwd_cpu_disable,
	.cpu_die = fwd_cpu_die,
};

} // namespace

/*
 * The cross-CPU TLB flushes: with the current task the space's only user
 * no IPI goes out and the other CPU's context for it is dropped; with a
 * second user, or a space that is not the current task's, the other CPU
 * is asked and drops its context itself.
 */
KTEST(tlb, single_user_shootdown_sends_no_ipi, KTEST_STAGE_LATE)
{
	preempt_disable();
	counting_cpu = (unsigned int)this_cpu();
	const unsigned int other = 1 - counting_cpu;
	bool two_cpus = cpu_online(other);
	preempt_enable();
	KT_ASSERT(t, two_cpus);

	static mm_struct mm;
	static vm_area_struct vma;
	memset(&mm, 0, sizeof(mm));
	vma = { .vm_start = uva, .vm_end = uva + PAGE_SIZE, .vm_mm = &mm, .vm_flags = 0 };

	real_ops = mp_ops;
	mp_ops = &counting_ops;

	struct shootdown_case {
		int users;
		bool current_space;
		bool expect_ipi;
	};
	const shootdown_case cases[] = {
		{ 1, true, false },
		{ 2, true, true },
		{ 1, false, true },
	};
	for (const shootdown_case &c : cases) {
		for (int op = 0; op < 3; op++) {
			atomic_set(&mm.mm_users, c.users);
			/* A stale context on the other CPU; none here, and the space is live nowhere. */
			cpu_context(other, &mm) = 0x1fe;
			preempt_disable();
			cpu_context(counting_cpu, &mm) = 0;
			mm_struct *saved = current->mm;
			if (c.current_space)
				current->mm = &mm;
			__atomic_store_n(&ipis, 0u, __ATOMIC_RELAXED);
			/* Without the IPI nothing may need interrupts: prove it by having them off. */
			unsigned long flags = 0;
			if (!c.expect_ipi)
				local_irq_save(flags);
			if (op == 0)
				flush_tlb_mm(&mm);
			else if (op == 1)
				flush_tlb_range(&vma, uva, uva + PAGE_SIZE);
			else
				flush_tlb_page(&vma, uva);
			if (!c.expect_ipi)
				local_irq_restore(flags);
			unsigned int sent = __atomic_load_n(&ipis, __ATOMIC_RELAXED);
			current->mm = saved;
			preempt_enable();

			if (c.expect_ipi)
				KT_EXPECT(t, sent >= 1);
			else
				KT_EXPECT_EQ(t, sent, 0u);
			/* Asked, the other CPU drops its context on a whole-space flush and probes otherwise. */
			if (!c.expect_ipi || op == 0)
				KT_EXPECT_EQ(t, cpu_context(other, &mm), 0ul);
			else
				KT_EXPECT_EQ(t, cpu_context(other, &mm), 0x1feul);
			KT_EXPECT_EQ(t, cpu_context(counting_cpu, &mm), 0ul);
		}
	}
	mp_ops = real_ops;
}
