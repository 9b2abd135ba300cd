/*
 * In-kernel tests of the kernel virtual areas on the real page tables:
 * every mapping is touched through the TLB refill handler and compared
 * with the same memory seen through the direct mapping.  The tests pin
 * themselves to CPU 0 where per-CPU vmap blocks are involved.
 */
#include <vexor/vmalloc.h>

#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/hrtimer.h>
#include <vexor/ktest.h>
#include <vexor/mm_init.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>
#include <asm/cacheflush.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#include "user_space_ktest.h"

extern "C" unsigned long vmap_lazy_pages(void);

namespace {

constexpr unsigned long block_bytes = 1024 * PAGE_SIZE;

bool line_has(const void *addr, const char *what)
{
	char line[160];
	if (vmallocinfo_line(addr, line, sizeof(line)))
		return false;
	return strstr(line, what) != nullptr;
}

unsigned long vmalloc_used()
{
	vmalloc_info info;
	get_vmalloc_info(&info);
	return info.used;
}

u32 pattern(unsigned long page, unsigned long word)
{
	return 0x9e3779b9u * (u32)(page + 1) ^ (u32)word;
}

/* Keeps the test on one CPU: vmap blocks belong to the CPU that made them. */
struct on_cpu0 {
	struct cpumask saved = current->cpus_allowed;
	/* Neither can fail: CPU 0 never goes down, and the saved mask held the running CPU. */
	on_cpu0() { (void)set_cpus_allowed_ptr(current, cpumask_of(0)); }
	~on_cpu0() { (void)set_cpus_allowed_ptr(current, &saved); }
};

struct page_set {
	static constexpr unsigned int max = 40;
	struct page *pages[max] = {};
	unsigned int n = 0;

	explicit page_set(unsigned int count)
	{
		for (; n < count; n++) {
			pages[n] = alloc_page(GFP_KERNEL);
			if (!pages[n])
				break;
			u32 *w = static_cast<u32 *>(page_address(pages[n]));
			for (unsigned long i = 0; i < PAGE_SIZE / 4; i++)
				w[i] = pattern(n, i);
		}
	}
	~page_set()
	{
		for (unsigned int i = 0; i < n; i++)
			__free_page(pages[i]);
	}
	bool ok(unsigned int count) const { return n == count; }
};

/* Every page of the mapping shows the pattern of the page mapped there. */
bool shows_pages(const void *mem, const page_set &ps, unsigned int count)
{
	const volatile u32 *w = static_cast<const volatile u32 *>(mem);
	for (unsigned long p = 0; p < count; p++)
		for (unsigned long i = 0; i < PAGE_SIZE / 4; i += 97)
			if (w[p * PAGE_SIZE / 4 + i] != pattern(p, i))
				return false;
	return true;
}

} // namespace

KTEST(vmalloc, one_page_and_many_pages_keep_their_contents, KTEST_STAGE_LATE)
{
	unsigned long used = vmalloc_used();

	char *one = static_cast<char *>(vmalloc(1));
	KT_ASSERT(t, one != nullptr);
	KT_EXPECT(t, is_vmalloc_addr(one));
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(one) & ~PAGE_MASK, 0ul);
	/* One page and its guard page. */
	KT_EXPECT(t, line_has(one, " 8192 "));
	KT_EXPECT(t, line_has(one, " pages=1 vmalloc"));
	KT_EXPECT_EQ(t, vmalloc_used(), used + 2 * PAGE_SIZE);
	memset(one, 0x5a, PAGE_SIZE);
	KT_EXPECT_EQ(t, *static_cast<unsigned char *>(page_address(vmalloc_to_page(one + 100))), 0x5au);

	/* Many pages: across two page-table slots, with a page array that is itself vmalloc'ed. */
	constexpr unsigned long nr = 1500;
	u32 *many = static_cast<u32 *>(vmalloc(nr * PAGE_SIZE + 5));
	KT_ASSERT(t, many != nullptr);
	vm_area *area = find_vm_area(many);
	KT_ASSERT(t, area != nullptr);
	KT_EXPECT_EQ(t, area->nr_pages, (unsigned int)nr + 1);
	KT_EXPECT_EQ(t, area->size, (nr + 2) * PAGE_SIZE);
	KT_EXPECT(t, area->flags & VM_VPAGES);
	for (unsigned long p = 0; p <= nr; p++)
		for (unsigned long i = 0; i < PAGE_SIZE / 4; i += 251)
			many[p * PAGE_SIZE / 4 + i] = pattern(p, i);
	bool same = true;
	for (unsigned long p = 0; p <= nr; p++) {
		const u32 *direct = static_cast<const u32 *>(page_address(vmalloc_to_page(many + p * PAGE_SIZE / 4)));
		for (unsigned long i = 0; i < PAGE_SIZE / 4; i += 251)
			same &= many[p * PAGE_SIZE / 4 + i] == pattern(p, i) && direct[i] == pattern(p, i);
	}
	KT_EXPECT(t, same);

	struct page *first = vmalloc_to_page(many);
	vfree(many);
	vfree(one);
	KT_EXPECT(t, find_vm_area(many) == nullptr);
	KT_EXPECT(t, find_vm_area(one) == nullptr);
	/* The entries are cleared at once; the ranges wait only for the TLB purge. */
	KT_EXPECT(t, vmalloc_to_page(many) == nullptr);
	KT_EXPECT_EQ(t, vmalloc_used(), used);
	KT_EXPECT_EQ(t, atomic_read(&first->_count), 0);

	/* Misuse only warns and frees nothing. */
	char *kept = static_cast<char *>(vzalloc(3 * PAGE_SIZE));
	KT_ASSERT(t, kept != nullptr);
	KT_EXPECT_EQ(t, kept[2 * PAGE_SIZE + 17], 0);
	vfree(kept + 8);
	KT_EXPECT(t, find_vm_area(kept) != nullptr);
	vfree(kept);
	vfree(nullptr);
	KT_EXPECT(t, vmalloc((totalram_pages + 1) * PAGE_SIZE) == nullptr);
	KT_EXPECT_EQ(t, vmalloc_used(), used);
}

KTEST(vmalloc, guard_page_separates_neighbours, KTEST_STAGE_LATE)
{
	char *a = static_cast<char *>(vmalloc(PAGE_SIZE));
	char *b = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, find_vm_area(a)->size, 2 * PAGE_SIZE);
	/* The guard page is reserved but never mapped, and nobody else starts there. */
	KT_EXPECT(t, vmalloc_to_page(a + PAGE_SIZE) == nullptr);
	KT_EXPECT(t, find_vm_area(a + PAGE_SIZE) == find_vm_area(a));
	KT_EXPECT(t, b >= a + 2 * PAGE_SIZE || b + 2 * PAGE_SIZE <= a);

	vm_area *ng = get_vm_area(PAGE_SIZE, VM_NO_GUARD);
	KT_ASSERT(t, ng != nullptr);
	KT_EXPECT_EQ(t, ng->size, PAGE_SIZE);
	free_vm_area(ng);
	vfree(b);
	vfree(a);
}

KTEST(vmalloc, user_memory_is_aligned_zeroed_and_marked, KTEST_STAGE_LATE)
{
	u32 *u = static_cast<u32 *>(vmalloc_user(5 * PAGE_SIZE));
	KT_ASSERT(t, u != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(u) & 0x3ffff, 0ul);
	KT_EXPECT(t, find_vm_area(u)->flags & VM_USERMAP);
	KT_EXPECT(t, line_has(u, " vmalloc user"));
	bool zero = true;
	for (unsigned long i = 0; i < 5 * PAGE_SIZE / 4; i++)
		zero &= u[i] == 0;
	KT_EXPECT(t, zero);
	vfree(u);
}

KTEST(vmalloc, vmap_shows_the_given_pages, KTEST_STAGE_LATE)
{
	page_set ps(3);
	KT_ASSERT(t, ps.ok(3));
	u32 *m = static_cast<u32 *>(vmap(ps.pages, 3, VM_MAP, PAGE_KERNEL));
	KT_ASSERT(t, m != nullptr);
	KT_EXPECT(t, shows_pages(m, ps, 3));
	KT_EXPECT(t, line_has(m, " vmap"));
	KT_EXPECT(t, vmalloc_to_page(m + PAGE_SIZE / 4) == ps.pages[1]);
	/* A write through the mapping lands in the page. */
	m[2 * PAGE_SIZE / 4 + 9] = 0xc0ffee;
	KT_EXPECT_EQ(t, static_cast<u32 *>(page_address(ps.pages[2]))[9], 0xc0ffeeu);
	vunmap(m);
	KT_EXPECT(t, find_vm_area(m) == nullptr);
	/* The pages stay with their owner. */
	KT_EXPECT_EQ(t, atomic_read(&ps.pages[0]->_count), 1);
}

KTEST(vmalloc, vm_map_ram_small_from_blocks_and_large_alone, KTEST_STAGE_LATE)
{
	on_cpu0 pin;
	page_set ps(33);
	KT_ASSERT(t, ps.ok(33));

	/* 3 pages take 4 of a block: the next small mapping starts 4 pages on. */
	char *a = static_cast<char *>(vm_map_ram(ps.pages, 3, -1, PAGE_KERNEL));
	char *b = static_cast<char *>(vm_map_ram(ps.pages, 1, -1, PAGE_KERNEL));
	KT_ASSERT(t, a && b);
	KT_EXPECT(t, shows_pages(a, ps, 3));
	KT_EXPECT(t, shows_pages(b, ps, 1));
	if ((reinterpret_cast<unsigned long>(a) & (block_bytes - 1)) + 4 * PAGE_SIZE < block_bytes)
		KT_EXPECT(t, b == a + 4 * PAGE_SIZE);
	/* Block space has no area record. */
	KT_EXPECT(t, find_vm_area(a) == nullptr);
	vm_unmap_ram(b, 1);
	vm_unmap_ram(a, 3);

	/* 33 pages bypass the blocks. */
	char *l = static_cast<char *>(vm_map_ram(ps.pages, 33, -1, PAGE_KERNEL));
	KT_ASSERT(t, l != nullptr);
	KT_EXPECT(t, shows_pages(l, ps, 33));
	vm_unmap_ram(l, 33);
	KT_EXPECT(t, vmalloc_to_page(l) == nullptr);
}

namespace {

/*
 * Maps 32 pages until a mapping starts a fresh block, unmapping what
 * went into older blocks and releasing those; returns the fresh mapping.
 */
char *map_at_fresh_block(page_set &ps)
{
	char *spill[32] = {};
	int nspill = 0;
	char *m;
	for (;;) {
		m = static_cast<char *>(vm_map_ram(ps.pages, 32, -1, PAGE_KERNEL));
		if (!m || !(reinterpret_cast<unsigned long>(m) & (block_bytes - 1)) || nspill == 32)
			break;
		spill[nspill++] = m;
	}
	for (int i = 0; i < nspill; i++)
		vm_unmap_ram(spill[i], 32);
	vm_unmap_aliases();
	return m && !(reinterpret_cast<unsigned long>(m) & (block_bytes - 1)) ? m : nullptr;
}

} // namespace

KTEST(vmalloc, thirty_two_mappings_of_32_pages_fill_a_block, KTEST_STAGE_LATE)
{
	on_cpu0 pin;
	page_set ps(32);
	KT_ASSERT(t, ps.ok(32));
	char *maps[32] = {};

	maps[0] = map_at_fresh_block(ps);
	KT_ASSERT(t, maps[0] != nullptr);
	unsigned long used = vmalloc_used();
	for (int i = 1; i < 32; i++) {
		maps[i] = static_cast<char *>(vm_map_ram(ps.pages, 32, -1, PAGE_KERNEL));
		KT_ASSERT(t, maps[i] != nullptr);
		KT_EXPECT(t, maps[i] == maps[0] + i * 32 * PAGE_SIZE);
	}
	/* The block is full: the next mapping needs another block. */
	char *next = static_cast<char *>(vm_map_ram(ps.pages, 32, -1, PAGE_KERNEL));
	KT_ASSERT(t, next != nullptr);
	KT_EXPECT(t, next < maps[0] || next >= maps[0] + block_bytes);
	KT_EXPECT_EQ(t, vmalloc_used(), used + block_bytes);
	KT_EXPECT(t, shows_pages(maps[31], ps, 32));

	/* Unmapping all of it gives the 4 MiB back to the range allocator. */
	for (int i = 0; i < 32; i++)
		vm_unmap_ram(maps[i], 32);
	KT_EXPECT_EQ(t, vmalloc_used(), used);
	vm_unmap_ram(next, 32);
	vm_unmap_aliases();
}

KTEST(vmalloc, a_block_with_unused_space_waits_for_a_synchronous_purge, KTEST_STAGE_LATE)
{
	on_cpu0 pin;
	page_set ps(32);
	KT_ASSERT(t, ps.ok(32));
	char *a = map_at_fresh_block(ps);
	KT_ASSERT(t, a != nullptr);
	unsigned long used = vmalloc_used();
	char *b = static_cast<char *>(vm_map_ram(ps.pages, 1, -1, PAGE_KERNEL));
	KT_ASSERT(t, b != nullptr);
	KT_EXPECT(t, b == a + 32 * PAGE_SIZE);
	vm_unmap_ram(a, 32);
	vm_unmap_ram(b, 1);
	/* Nothing is mapped there any more, but most of the block was never handed out. */
	KT_EXPECT_EQ(t, vmalloc_used(), used);
	vm_unmap_aliases();
	KT_EXPECT_EQ(t, vmalloc_used(), used - block_bytes);
}

/* Early, while no background work makes per-CPU chunks of its own. */
KTEST(vmalloc, congruent_areas_keep_their_offsets_below_the_top, KTEST_STAGE_EARLY)
{
	static const unsigned long offsets[] = { 0, 0x40000 };
	static const size_t sizes[] = { 0x10000, 0x8000 };
	vm_area **vms = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
	KT_ASSERT(t, vms != nullptr);
	unsigned long base = reinterpret_cast<unsigned long>(vms[0]->addr);
	KT_EXPECT_EQ(t, base & 0x7fff, 0ul);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(vms[1]->addr), base + 0x40000);
	KT_EXPECT_EQ(t, vms[0]->size, 0x10000ul);
	KT_EXPECT(t, vms[0]->flags & VM_ALLOC);
	KT_EXPECT(t, base + 0x48000 <= VMALLOC_END);
	/* Placed from the top down: above the ordinary allocations. */
	void *low = vmalloc(PAGE_SIZE);
	KT_ASSERT(t, low != nullptr);
	KT_EXPECT(t, reinterpret_cast<unsigned long>(low) < base);
	vfree(low);
	/* The gap between the two is left for others. */
	vm_area *gap = __get_vm_area(0x20000, VM_ALLOC, base + 0x10000, base + 0x40000);
	KT_EXPECT(t, gap != nullptr);
	if (gap)
		free_vm_area(gap);

	/* Once freed and purged, the next search starts from the freed end again. */
	pcpu_free_vm_areas(vms, 2);
	purge_vmap_area_lazy();
	vms = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
	KT_ASSERT(t, vms != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(vms[0]->addr), base);
	pcpu_free_vm_areas(vms, 2);
}

KTEST(vmalloc, lazy_ranges_wait_for_the_threshold_then_purge_at_once, KTEST_STAGE_LATE)
{
	purge_vmap_area_lazy();
	KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);

	/* 8 MiB areas with their guard pages, freed until the lazy pages pass the threshold. */
	constexpr unsigned long big = 8ul << 20;
	const unsigned long step = (big + PAGE_SIZE) >> PAGE_SHIFT;
	unsigned long limit = (unsigned long)fls(num_online_cpus()) * 8192;
	unsigned long freed = 0;
	while (freed + step <= limit) {
		vm_area *a = get_vm_area(big, VM_IOREMAP);
		KT_ASSERT(t, a != nullptr);
		free_vm_area(a);
		freed += step;
		KT_EXPECT_EQ(t, vmap_lazy_pages(), freed);
	}
	vm_area *a = get_vm_area(big, VM_IOREMAP);
	KT_ASSERT(t, a != nullptr);
	free_vm_area(a);
	KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);

	/*
	 * set_iounmap_nonlazy makes the very next free purge: its two pages
	 * are taken off again at once (the counter keeps the excess it was
	 * given, so later frees purge at once too).
	 */
	a = get_vm_area(PAGE_SIZE, VM_IOREMAP);
	KT_ASSERT(t, a != nullptr);
	set_iounmap_nonlazy();
	free_vm_area(a);
	KT_EXPECT_EQ(t, vmap_lazy_pages(), limit + 1);
}

KTEST(vmalloc, a_full_window_is_purged_and_retried, KTEST_STAGE_LATE)
{
	purge_vmap_area_lazy();
	/* A private window that holds exactly one 16 KiB area with its guard page. */
	vm_area *probe = get_vm_area(8 * block_bytes, VM_NO_GUARD);
	KT_ASSERT(t, probe != nullptr);
	unsigned long start = reinterpret_cast<unsigned long>(probe->addr);
	free_vm_area(probe);
	purge_vmap_area_lazy();

	unsigned long end = start + 5 * PAGE_SIZE;
	vm_area *a = __get_vm_area(4 * PAGE_SIZE, VM_ALLOC, start, end);
	KT_ASSERT(t, a != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(a->addr), start);
	KT_EXPECT(t, __get_vm_area(PAGE_SIZE, VM_ALLOC, start, end) == nullptr);
	free_vm_area(a);
	KT_EXPECT(t, vmap_lazy_pages() > 0);
	/* The lazily freed range is in the way until the purge the failed search starts. */
	vm_area *b = __get_vm_area(4 * PAGE_SIZE, VM_ALLOC, start, end);
	KT_ASSERT(t, b != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(b->addr), start);
	free_vm_area(b);
}

KTEST(vmalloc, io_areas_are_aligned_to_their_size, KTEST_STAGE_LATE)
{
	static constexpr struct {
		unsigned long size, align;
	} cases[] = {
		{ 1, PAGE_SIZE },
		{ 0x1800, 0x2000 },
		{ 0x3000, 0x4000 },
		{ 0x41000, 0x80000 },
		{ 0x400000, 0x80000 },	/* at most 512 KiB */
	};
	for (const auto &c : cases) {
		vm_area *a = get_vm_area(c.size, VM_IOREMAP);
		KT_ASSERT(t, a != nullptr);
		KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(a->addr) & (c.align - 1), 0ul);
		KT_EXPECT_EQ(t, a->size, ((c.size + PAGE_SIZE - 1) & PAGE_MASK) + PAGE_SIZE);
		free_vm_area(a);
	}
	KT_EXPECT(t, get_vm_area(0, VM_IOREMAP) == nullptr);
}

KTEST(vmalloc, ioremap_maps_reserved_memory_through_page_tables, KTEST_STAGE_LATE)
{
	/* Reserved RAM is never handed out, so it may be remapped; uncached, it needs page tables. */
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	KT_ASSERT(t, pages != nullptr);
	SetPageReserved(&pages[0]);
	SetPageReserved(&pages[1]);
	u32 *direct = static_cast<u32 *>(page_address(pages));
	for (unsigned long i = 0; i < 2 * PAGE_SIZE / 4; i++)
		direct[i] = pattern(i / (PAGE_SIZE / 4), i);
	_dma_cache_wback_inv(reinterpret_cast<unsigned long>(direct), 2 * PAGE_SIZE);

	const phys_addr_t phys = (page_to_pfn(pages) << PAGE_SHIFT) + 0x40;
	volatile u32 *io = static_cast<volatile u32 *>(ioremap(phys, 2 * PAGE_SIZE - 0x40));
	KT_ASSERT(t, io != nullptr);
	const u32 *io_addr = const_cast<const u32 *>(io);
	KT_EXPECT(t, is_vmalloc_addr(io_addr));
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(io) & ~PAGE_MASK, 0x40ul);
	KT_EXPECT(t, vmalloc_to_page(io_addr) == nullptr || vmalloc_to_page(io_addr) == pages);
	bool same = true;
	for (unsigned long i = 0; i < (2 * PAGE_SIZE - 0x40) / 4; i += 61)
		same &= io[i] == direct[i + 0x10];
	KT_EXPECT(t, same);
	io[PAGE_SIZE / 4] = 0xfeedf00d;
	_dma_cache_inv(reinterpret_cast<unsigned long>(direct), 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, direct[PAGE_SIZE / 4 + 0x10], 0xfeedf00du);
	KT_EXPECT(t, line_has(io_addr, " ioremap"));
	KT_EXPECT(t, line_has(io_addr, " phys="));
	iounmap(io);
	KT_EXPECT(t, find_vm_area(io_addr) == nullptr);

	ClearPageReserved(&pages[0]);
	ClearPageReserved(&pages[1]);
	__free_pages(pages, 1);
}

KTEST(vmalloc, vread_fills_holes_with_zeros, KTEST_STAGE_LATE)
{
	char *a = static_cast<char *>(vmalloc(PAGE_SIZE));
	KT_ASSERT(t, a != nullptr);
	memset(a, 'v', PAGE_SIZE);
	/* Starting one page below the area: a hole (or another area's guard), then the data. */
	static char buf[2 * PAGE_SIZE];
	memset(buf, 1, sizeof(buf));
	KT_EXPECT_EQ(t, vread(buf, a - PAGE_SIZE, sizeof(buf)), (long)sizeof(buf));
	KT_EXPECT_EQ(t, buf[PAGE_SIZE - 1], 0);
	KT_EXPECT_EQ(t, buf[PAGE_SIZE], 'v');
	KT_EXPECT_EQ(t, buf[2 * PAGE_SIZE - 1], 'v');

	memset(buf, 'w', 16);
	KT_EXPECT_EQ(t, vwrite(buf, a + 100, 16), 16l);
	KT_EXPECT_EQ(t, a[100], 'w');
	KT_EXPECT_EQ(t, a[116], 'v');
	vfree(a);
}

namespace {

struct irq_free_fixture {
	hrtimer timer;
	void *areas[3];
	bool deferred;
	volatile bool fired;
};
irq_free_fixture irq_free;

enum hrtimer_restart free_from_interrupt(hrtimer *)
{
	for (void *a : irq_free.areas)
		vfree(a);
	/*
	 * Nothing is freed in interrupt context: the pages stay mapped.  The
	 * area look-up takes a lock that task context holds with interrupts
	 * on, so it is not asked here.
	 */
	irq_free.deferred = in_interrupt() && vmalloc_to_page(irq_free.areas[0]) != nullptr;
	irq_free.fired = true;
	return HRTIMER_NORESTART;
}

} // namespace

/* The system workqueue runs the deferred frees. */
KTEST(vmalloc, vfree_from_interrupt_is_deferred_to_a_work_item, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, system_wq != nullptr);
	for (void *&a : irq_free.areas) {
		a = vmalloc(2 * PAGE_SIZE);
		KT_ASSERT(t, a != nullptr);
	}
	irq_free.fired = false;
	hrtimer_init(&irq_free.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	irq_free.timer.function = free_from_interrupt;
	hrtimer_start(&irq_free.timer, 1000000, HRTIMER_MODE_REL);
	for (int i = 0; i < 5000 && !irq_free.fired; i++)
		msleep(1);
	KT_ASSERT(t, irq_free.fired);
	KT_EXPECT(t, irq_free.deferred);
	bool gone = false;
	for (int i = 0; i < 5000 && !gone; i++) {
		gone = true;
		for (void *a : irq_free.areas)
			gone &= find_vm_area(a) == nullptr;
		if (!gone)
			msleep(1);
	}
	KT_EXPECT(t, gone);
}

/* Lines of hand-made records: the fields in their order, each flag in its place. */
KTEST(vmalloc, vmallocinfo_lines_match_their_golden_text, KTEST_STAGE_EARLY)
{
	static const struct {
		vm_area area;
		const char *line;
	} cases[] = {
		{{.addr = reinterpret_cast<void *>(0xe0001000), .size = 8192, .flags = VM_ALLOC, .nr_pages = 1},
		 "0xe0001000-0xe0003000    8192 pages=1 vmalloc\n"},
		{{.addr = reinterpret_cast<void *>(0xe0040000), .size = 0x9000,
		  .flags = VM_ALLOC | VM_USERMAP | VM_VPAGES, .nr_pages = 8},
		 "0xe0040000-0xe0049000   36864 pages=8 vmalloc user vpages\n"},
		{{.addr = reinterpret_cast<void *>(0xe0100000), .size = 0x2000, .flags = VM_IOREMAP, .phys_addr = 0x1f000000},
		 "0xe0100000-0xe0102000    8192 phys=1f000000 ioremap\n"},
		{{.addr = reinterpret_cast<void *>(0xe0200000), .size = 0x1000, .flags = VM_MAP | VM_NO_GUARD},
		 "0xe0200000-0xe0201000    4096 vmap\n"},
		{{.addr = reinterpret_cast<void *>(0xff1ec000), .size = 0x1000, .flags = 0},
		 "0xff1ec000-0xff1ed000    4096\n"},
	};
	char buf[128];
	for (const auto &c : cases) {
		int n = vmallocinfo_format(&c.area, buf, sizeof(buf));
		KT_EXPECT_STREQ(t, buf, c.line);
		KT_EXPECT_EQ(t, n, static_cast<int>(strlen(c.line)));
	}

	/* The caller comes right after the size, as a symbol. */
	vm_area called = {.addr = reinterpret_cast<void *>(0xe0001000), .size = 8192, .flags = VM_ALLOC,
			  .nr_pages = 1, .caller = reinterpret_cast<const void *>(&vfree)};
	vmallocinfo_format(&called, buf, sizeof(buf));
	KT_EXPECT(t, strncmp(buf, "0xe0001000-0xe0003000    8192 vfree+0x0/0x", 41) == 0);
	KT_EXPECT(t, strstr(buf, " pages=1 vmalloc\n") != nullptr);

	/* A short buffer keeps what fits and still reports the whole length, as snprintf does. */
	char small[12];
	int n = vmallocinfo_format(&cases[0].area, small, sizeof(small));
	KT_EXPECT_EQ(t, n, static_cast<int>(strlen(cases[0].line)));
	KT_EXPECT_STREQ(t, small, "0xe0001000-");
	KT_EXPECT_EQ(t, vmallocinfo_format(&cases[0].area, nullptr, 0), n);
}

namespace {

using user_space_ktest::P;

/* A fresh private mapping of pages pages in the test's space, with mmap_sem taken for the insertion. */
struct remap_target {
	user_space_ktest::space &s;
	unsigned long ua;
	vm_area_struct *vma;

	remap_target(user_space_ktest::space &sp, unsigned long pages) : s(sp)
	{
		ua = (unsigned long)s.mmap(0, pages * P, user_space_ktest::RW);
		vma = user_space_ktest::is_err((long)ua) ? nullptr : s.at(ua);
	}
	~remap_target()
	{
		if (vma)
			(void)sys_munmap(ua, vma->vm_end - vma->vm_start);
	}
	int partial(unsigned long uaddr, void *k, unsigned long size) __no_thread_safety_because("the test's own space")
	{
		down_write(&s.mm->mmap_sem);
		int r = remap_vmalloc_range_partial(vma, uaddr, k, size);
		up_write(&s.mm->mmap_sem);
		return r;
	}
	int whole(void *k, unsigned long pgoff) __no_thread_safety_because("the test's own space")
	{
		down_write(&s.mm->mmap_sem);
		int r = remap_vmalloc_range(vma, k, pgoff);
		up_write(&s.mm->mmap_sem);
		return r;
	}
};

} // namespace

/*
 * Remapping into a user space: which areas and ranges it accepts, each
 * page put at its place (and seen there by user access), the flags it
 * sets, the error an insert passes, and the pages let go at unmap.
 */
KTEST(vmalloc, remap_checks_its_range_and_inserts_each_page, KTEST_STAGE_LATE)
{
	char *u = static_cast<char *>(vmalloc_user(3 * PAGE_SIZE));
	char *plain = static_cast<char *>(vmalloc(3 * PAGE_SIZE));
	KT_ASSERT(t, u != nullptr && plain != nullptr);
	user_space_ktest::space s;
	KT_ASSERT(t, s.mm);
	const int count0 = page_count(vmalloc_to_page(u));

	static const struct {
		int kernel; /* 0: the user area, 1: the plain one */
		unsigned long uoff, koff, size;
		int result, pages;
	} cases[] = {
		{0, 0, 0, 3 * PAGE_SIZE, 0, 3},
		{0, 0, PAGE_SIZE, 1, 0, 1},              /* rounded up to a page */
		{0, 0, 2 * PAGE_SIZE, PAGE_SIZE, 0, 1}, /* up to the last page */
		{0, 0, 0, 0, 0, 0},
		{1, 0, 0, PAGE_SIZE, -EINVAL, 0},        /* not for user space */
		{0, 4, 0, PAGE_SIZE, -EINVAL, 0},
		{0, 0, 4, PAGE_SIZE, -EINVAL, 0},
		{0, 0, PAGE_SIZE, 3 * PAGE_SIZE, -EINVAL, 0}, /* into the guard page */
		{0, 0, 0, 4 * PAGE_SIZE, -EINVAL, 0},          /* past the area */
		{0, 0, 0, ~0UL, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		remap_target m(s, 3);
		KT_ASSERT(t, m.vma);
		char *k = (c.kernel ? plain : u) + c.koff;
		KT_EXPECT_EQ(t, m.partial(m.ua + c.uoff, k, c.size), c.result);
		for (int i = 0; i < 3; i++)
			KT_EXPECT(t, s.page(m.ua + i * P) == (i < c.pages ? vmalloc_to_page(k + i * P) : nullptr));
		KT_EXPECT_EQ(t, m.vma->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), c.result ? 0ul : VM_DONTEXPAND | VM_DONTDUMP);
		KT_EXPECT_EQ(t, !!(m.vma->vm_flags & VM_MIXEDMAP), c.pages > 0);
	}

	/* What the kernel wrote is what the user reads; an entry in use stays as it is. */
	{
		remap_target m(s, 3);
		KT_ASSERT(t, m.vma);
		KT_EXPECT_EQ(t, m.partial(m.ua, u, 2 * PAGE_SIZE), 0);
		*reinterpret_cast<u32 *>(u + PAGE_SIZE + 8) = 0x5eed1e55;
		__flush_kernel_vmap_range(reinterpret_cast<unsigned long>(u), 3 * PAGE_SIZE);
		u32 v = 0;
		KT_EXPECT(t, s.peek(m.ua + P + 8, &v));
		KT_EXPECT_EQ(t, v, 0x5eed1e55u);
		KT_EXPECT_EQ(t, m.partial(m.ua + P, u + 2 * PAGE_SIZE, PAGE_SIZE), -EBUSY);
		KT_EXPECT(t, s.page(m.ua + P) == vmalloc_to_page(u + P));
		KT_EXPECT_EQ(t, page_count(vmalloc_to_page(u)), count0 + 1);
	}
	/* The unmap let the pages go. */
	KT_EXPECT_EQ(t, page_count(vmalloc_to_page(u)), count0);
	KT_EXPECT_EQ(t, page_mapcount(vmalloc_to_page(u)), 0);

	/* A range longer than the mapping stops at its end, before the flags change. */
	{
		remap_target m(s, 2);
		KT_ASSERT(t, m.vma);
		KT_EXPECT_EQ(t, m.partial(m.ua, u, 3 * PAGE_SIZE), -EFAULT);
		KT_EXPECT(t, s.page(m.ua + P) == vmalloc_to_page(u + P));
		KT_EXPECT_EQ(t, m.vma->vm_flags & VM_DONTEXPAND, 0ul);
	}

	/* The whole mapping, from a page offset into the area. */
	{
		remap_target m(s, 2);
		KT_ASSERT(t, m.vma);
		KT_EXPECT_EQ(t, m.whole(u, 2), -EINVAL); /* runs into the guard page */
		KT_EXPECT_EQ(t, m.whole(u, ~0UL >> PAGE_SHIFT), -EINVAL);
		KT_EXPECT(t, s.page(m.ua) == nullptr);
		KT_EXPECT_EQ(t, m.whole(u, 1), 0);
		KT_EXPECT(t, s.page(m.ua) == vmalloc_to_page(u + PAGE_SIZE));
		KT_EXPECT(t, s.page(m.ua + P) == vmalloc_to_page(u + 2 * PAGE_SIZE));
	}

	vfree(plain);
	vfree(u);
}
