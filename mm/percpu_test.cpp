/*
 * In-kernel tests of the per-CPU areas: the static variables' copies made
 * from the template, one per possible CPU, the dynamic allocator over the
 * first chunk's dynamic and reserved areas, and the chunks made on demand
 * in the vmalloc window, seen from both CPUs.
 */
#include <vexor/percpu.h>

#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/ktest.h>
#include <vexor/mmzone.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <vexor/workqueue.h>
#include <asm/page.h>

namespace {

DEFINE_PER_CPU(int, percpu_test_seed) = 0x1234;
DEFINE_PER_CPU(unsigned long, percpu_test_counter);

/* Every possible CPU's copy of an area of size bytes, pairwise apart. */
bool copies_disjoint(const void *ptr, size_t size)
{
	unsigned int a, b;
	for_each_possible_cpu(a) {
		for_each_possible_cpu(b) {
			if (a >= b)
				continue;
			unsigned long pa = reinterpret_cast<unsigned long>(ptr) + per_cpu_offset(a);
			unsigned long pb = reinterpret_cast<unsigned long>(ptr) + per_cpu_offset(b);
			if (pa < pb + size && pb < pa + size)
				return false;
		}
	}
	return true;
}

bool zero_on_every_cpu(const void *ptr, size_t size)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const unsigned char *p = static_cast<const unsigned char *>(per_cpu_ptr(ptr, cpu));
		for (size_t i = 0; i < size; i++)
			if (p[i])
				return false;
	}
	return true;
}

} // namespace

KTEST(percpu, static_copies_start_from_the_template, KTEST_STAGE_EARLY)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		int *copy = &per_cpu(percpu_test_seed, cpu);
		KT_EXPECT(t, reinterpret_cast<char *>(copy) != reinterpret_cast<char *>(&percpu_test_seed));
		KT_EXPECT_EQ(t, *copy, 0x1234);
		KT_EXPECT(t, is_kernel_percpu_address(reinterpret_cast<unsigned long>(copy)));
		KT_EXPECT_EQ(t, per_cpu_ptr_to_phys(copy), __pa(copy));
	}
	KT_EXPECT(t, !is_kernel_percpu_address(reinterpret_cast<unsigned long>(&cpu)));
	KT_EXPECT(t, copies_disjoint(&percpu_test_seed, sizeof(int)));
	KT_EXPECT(t, this_cpu_ptr(&percpu_test_seed) == per_cpu_ptr(&percpu_test_seed, smp_processor_id()));
}

KTEST(percpu, this_cpu_operations_touch_only_this_copy, KTEST_STAGE_EARLY)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(percpu_test_counter, cpu) = 100 + cpu;
	unsigned int me = smp_processor_id();

	this_cpu_add(percpu_test_counter, 5);
	this_cpu_inc(percpu_test_counter);
	__this_cpu_sub(percpu_test_counter, 2);
	KT_EXPECT_EQ(t, this_cpu_read(percpu_test_counter), 104ul + me);
	KT_EXPECT_EQ(t, this_cpu_add_return(percpu_test_counter, 1), 105ul + me);
	KT_EXPECT_EQ(t, this_cpu_xchg(percpu_test_counter, 7ul), 105ul + me);
	KT_EXPECT_EQ(t, this_cpu_cmpxchg(percpu_test_counter, 6ul, 9ul), 7ul);
	KT_EXPECT_EQ(t, this_cpu_cmpxchg(percpu_test_counter, 7ul, 9ul), 7ul);
	KT_EXPECT_EQ(t, raw_cpu_read(percpu_test_counter), 9ul);
	for_each_possible_cpu(cpu)
		if (cpu != me)
			KT_EXPECT_EQ(t, per_cpu(percpu_test_counter, cpu), 100ul + cpu);
}

KTEST(percpu, dynamic_areas_are_zeroed_disjoint_and_reusable, KTEST_STAGE_EARLY)
{
	constexpr int n = 8;
	void *areas[n];
	for (int i = 0; i < n; i++) {
		areas[i] = __alloc_percpu(24 + 8 * i, 8);
		KT_ASSERT(t, areas[i] != nullptr);
		KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(areas[i]) & 7, 0u);
		KT_EXPECT(t, zero_on_every_cpu(areas[i], 24 + 8 * i));
		KT_EXPECT(t, copies_disjoint(areas[i], 24 + 8 * i));
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(areas[i], cpu), 0xc0 + i, 24 + 8 * i);
	}
	/* No two areas overlap in the unit. */
	for (int i = 0; i < n; i++)
		for (int j = i + 1; j < n; j++) {
			unsigned long a = reinterpret_cast<unsigned long>(areas[i]);
			unsigned long b = reinterpret_cast<unsigned long>(areas[j]);
			KT_EXPECT(t, a + 24 + 8 * i <= b || b + 24 + 8 * j <= a);
		}

	/* Freed in an order that merges from both sides; then one area spans them all. */
	static constexpr int free_order[n] = { 1, 3, 5, 7, 2, 6, 0, 4 };
	for (int i : free_order)
		free_percpu(areas[i]);
	free_percpu(nullptr);
	void *big = __alloc_percpu(20000, PAGE_SIZE);
	KT_ASSERT(t, big != nullptr);
	KT_EXPECT(t, zero_on_every_cpu(big, 20000));
	free_percpu(big);

	/* The smallest request is two bytes, aligned to two. */
	char *tiny = static_cast<char *>(__alloc_percpu(1, 1));
	char *next = static_cast<char *>(__alloc_percpu(1, 1));
	KT_ASSERT(t, tiny && next);
	KT_EXPECT(t, next - tiny >= 2 || tiny - next >= 2);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(tiny) & 1, 0u);
	free_percpu(tiny);
	free_percpu(next);

	/* Atomic requests are served from the populated first chunk. */
	void *atomic = __alloc_percpu_gfp(16, 4, GFP_ATOMIC);
	KT_EXPECT(t, atomic != nullptr);
	free_percpu(atomic);
}

KTEST(percpu, illegal_and_oversized_requests_fail, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, __alloc_percpu(0, 4) == nullptr);
	KT_EXPECT(t, __alloc_percpu(40000, 4) == nullptr);
	KT_EXPECT(t, __alloc_percpu(16, 2 * PAGE_SIZE) == nullptr);
	/* The largest request is more than the first chunk's dynamic area: a new chunk holds it. */
	void *largest = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
	KT_EXPECT(t, largest != nullptr && is_vmalloc_addr(per_cpu_ptr(largest, 0)));
	free_percpu(largest);
	/* The reserved area holds exactly its size, and not a byte more. */
	KT_EXPECT(t, __alloc_reserved_percpu(PERCPU_MODULE_RESERVE + 2, 4) == nullptr);
	void *all = __alloc_reserved_percpu(PERCPU_MODULE_RESERVE, 4);
	KT_ASSERT(t, all != nullptr);
	KT_EXPECT(t, zero_on_every_cpu(all, PERCPU_MODULE_RESERVE));
	KT_EXPECT(t, __alloc_reserved_percpu(2, 2) == nullptr);
	free_percpu(all);
	void *again = __alloc_reserved_percpu(64, 4);
	KT_EXPECT(t, again == all);
	free_percpu(again);
}

namespace {

struct remote_check {
	unsigned long *area;
	unsigned long seen;
	unsigned int cpu;
};

/* Runs on the other CPU: reads its own copy, then leaves its mark there. */
void read_and_mark(void *info)
{
	remote_check *rc = static_cast<remote_check *>(info);
	rc->cpu = smp_processor_id();
	unsigned long *mine = this_cpu_ptr(rc->area);
	rc->seen = *mine;
	*mine = 0xb0b0 + rc->cpu;
}

bool other_cpu(unsigned int *cpu)
{
	unsigned int me = smp_processor_id(), c;
	for_each_online_cpu(c) {
		if (c != me) {
			*cpu = c;
			return true;
		}
	}
	return false;
}

} // namespace

KTEST(percpu, new_chunks_are_independent_per_cpu_and_seen_from_both, KTEST_STAGE_LATE)
{
	constexpr int max_areas = 8;
	constexpr size_t area_size = 8192;
	void *areas[max_areas] = {};
	unsigned long *dyn = nullptr;
	int n = 0;
	/* The first chunk's dynamic area is a few pages: soon an area lands in a new chunk. */
	while (n < max_areas) {
		areas[n] = __alloc_percpu(area_size, PAGE_SIZE);
		KT_ASSERT(t, areas[n] != nullptr);
		KT_EXPECT(t, zero_on_every_cpu(areas[n], area_size));
		if (is_vmalloc_addr(per_cpu_ptr(areas[n], 0))) {
			dyn = static_cast<unsigned long *>(areas[n++]);
			break;
		}
		n++;
	}
	KT_ASSERT(t, dyn != nullptr);
	KT_EXPECT(t, copies_disjoint(dyn, area_size));
	KT_EXPECT(t, !is_kernel_percpu_address(reinterpret_cast<unsigned long>(per_cpu_ptr(dyn, 0))));

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long *copy = per_cpu_ptr(dyn, cpu);
		KT_EXPECT(t, is_vmalloc_addr(copy));
		/* Backed page by page: the physical address is that of the page mapped there. */
		KT_EXPECT_EQ(t, per_cpu_ptr_to_phys(copy + 1000),
			     (page_to_pfn(vmalloc_to_page(copy + 1000)) << PAGE_SHIFT) + ((1000 * sizeof(long)) & ~PAGE_MASK));
		for (size_t i = 0; i < area_size / sizeof(long); i++)
			copy[i] = 0xa000 + cpu;
	}
	bool independent = true;
	for_each_possible_cpu(cpu)
		for (size_t i = 0; i < area_size / sizeof(long); i += 37)
			independent &= per_cpu_ptr(dyn, cpu)[i] == 0xa000 + cpu;
	KT_EXPECT(t, independent);

	unsigned int other;
	KT_ASSERT(t, other_cpu(&other));
	remote_check rc = { .area = dyn, .seen = 0, .cpu = ~0u };
	KT_ASSERT(t, smp_call_function_single((int)other, read_and_mark, &rc, 1) == 0);
	KT_EXPECT_EQ(t, rc.cpu, other);
	KT_EXPECT_EQ(t, rc.seen, 0xa000ul + other);
	KT_EXPECT_EQ(t, *per_cpu_ptr(dyn, other), 0xb0b0ul + other);
	KT_EXPECT_EQ(t, *this_cpu_ptr(dyn), 0xa000ul + smp_processor_id());

	/* Freed and taken again, the dirtied area reads as zero on every CPU. */
	free_percpu(dyn);
	void *again = __alloc_percpu(area_size, PAGE_SIZE);
	KT_ASSERT(t, again != nullptr);
	KT_EXPECT(t, zero_on_every_cpu(again, area_size));
	free_percpu(again);
	for (int i = 0; i < n - 1; i++)
		free_percpu(areas[i]);
}

KTEST(percpu, atomic_requests_never_make_chunks_and_take_populated_pages, KTEST_STAGE_LATE)
{
	/* Sleeping requests of the largest size use up the space until an atomic one fails. */
	constexpr int max_held = 8;
	void *held[max_held] = {};
	int n = 0;
	void *atomic;
	while ((atomic = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, PAGE_SIZE, GFP_ATOMIC)) != nullptr) {
		free_percpu(atomic);
		KT_ASSERT(t, n < max_held);
		held[n] = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
		KT_ASSERT(t, held[n] != nullptr);
		n++;
	}
	/* An atomic request neither made a chunk nor populated one: still nothing. */
	KT_EXPECT(t, __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, PAGE_SIZE, GFP_ATOMIC) == nullptr);

	/* A sleeping request gets a new chunk, populated for it... */
	void *big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
	KT_ASSERT(t, big != nullptr);
	KT_EXPECT(t, is_vmalloc_addr(per_cpu_ptr(big, 0)));
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(big, cpu), 0x77, PCPU_MIN_UNIT_SIZE);
	free_percpu(big);
	/* ...whose pages, free again, serve an atomic request, zeroed. */
	atomic = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, PAGE_SIZE, GFP_ATOMIC);
	KT_EXPECT(t, atomic != nullptr);
	if (atomic) {
		KT_EXPECT(t, zero_on_every_cpu(atomic, PCPU_MIN_UNIT_SIZE));
		free_percpu(atomic);
	}
	for (int i = 0; i < n; i++)
		free_percpu(held[i]);
}

/* The system workqueue runs the balance work. */
KTEST(percpu, balance_work_destroys_surplus_chunks_and_repopulates, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, system_wq != nullptr);
	/* Two whole-unit areas need two chunks; freeing both leaves two empty ones. */
	void *a = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
	void *b = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
	KT_ASSERT(t, a && b);
	unsigned long va = reinterpret_cast<unsigned long>(per_cpu_ptr(a, 0));
	unsigned long vb = reinterpret_cast<unsigned long>(per_cpu_ptr(b, 0));
	KT_EXPECT(t, vb - va >= PCPU_MIN_UNIT_SIZE || va - vb >= PCPU_MIN_UNIT_SIZE);
	free_percpu(a);
	free_percpu(b);
	/* One of the two is destroyed: its pages are unmapped. */
	bool destroyed = false;
	for (int i = 0; i < 5000 && !destroyed; i++) {
		destroyed = !vmalloc_to_page(reinterpret_cast<void *>(va)) || !vmalloc_to_page(reinterpret_cast<void *>(vb));
		if (!destroyed)
			msleep(1);
	}
	KT_EXPECT(t, destroyed);

	/* An atomic failure has four pages populated in the background; then a page-sized request fits. */
	void *big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
	KT_ASSERT(t, big != nullptr);
	void *fill[8] = {};
	int nfill = 0;
	void *atomic;
	while ((atomic = __alloc_percpu_gfp(PAGE_SIZE, PAGE_SIZE, GFP_ATOMIC)) != nullptr && nfill < 8)
		fill[nfill++] = atomic;
	if (atomic)
		free_percpu(atomic);
	void *later = nullptr;
	for (int i = 0; i < 5000 && !later; i++) {
		later = __alloc_percpu_gfp(PAGE_SIZE, PAGE_SIZE, GFP_ATOMIC);
		if (!later)
			msleep(1);
	}
	KT_EXPECT(t, later != nullptr);
	free_percpu(later);
	for (int i = 0; i < nfill; i++)
		free_percpu(fill[i]);
	free_percpu(big);
}
