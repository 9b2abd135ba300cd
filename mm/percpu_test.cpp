/*
 * In-kernel tests of the per-CPU areas: the static variables' copies made
 * from the template, one per possible CPU, and the dynamic allocator over
 * the first chunk's dynamic and reserved areas.
 */
#include <vexor/percpu.h>

#include <vexor/ktest.h>
#include <vexor/string.h>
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
	/* More than the first chunk's dynamic area: no further chunk can be made. */
	KT_EXPECT(t, __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4) == nullptr);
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
