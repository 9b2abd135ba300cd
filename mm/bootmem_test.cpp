/*
 * In-kernel tests of the boot bitmap allocator on a private node over a
 * buffer of the test (taken off the node list at once, so the kernel's
 * own nodes are never touched): packing into the previous page, aligned
 * allocation, exclusive and silent double reservations.
 */
#include "bootmem_core.h"

#include <vexor/errno.h>
#include <vexor/ktest.h>

namespace {

constexpr unsigned long page = 4096;
constexpr unsigned long npages = 8;
alignas(4096) unsigned char ram[npages * page];

unsigned long ram_pfn() { return (reinterpret_cast<uintptr_t>(ram) - 0x80000000u) / page; }

/* The private node: bitmap in its first page, everything else free. */
void private_node(bootmem_data_t *b)
{
	*b = {};
	unsigned long pfn = ram_pfn();
	init_bootmem_core(b, pfn, pfn, pfn + npages);
	list_del(&b->list);
	/* Freeing cannot fail: only a reservation meets a conflict. */
	(void)mark_bootmem_node(b, pfn + 1, pfn + npages, 0, 0);
}

bool reserved(bootmem_data_t *b, unsigned long pfn)
{
	unsigned long i = pfn - b->node_min_pfn;
	return static_cast<const u32 *>(b->node_bootmem_map)[i / 32] >> (i % 32) & 1;
}

} // namespace

KTEST(bootmem, private_node_packs_and_aligns, KTEST_STAGE_EARLY)
{
	bootmem_data_t b;
	private_node(&b);
	unsigned long pfn = ram_pfn();
	KT_EXPECT(t, reserved(&b, pfn));
	KT_EXPECT(t, !reserved(&b, pfn + 1));

	ram[page + 5] = 0x77;
	auto *a = static_cast<unsigned char *>(alloc_bootmem_bdata(&b, 100, 8, 0, 0));
	auto *c = static_cast<unsigned char *>(alloc_bootmem_bdata(&b, 100, 8, 0, 0));
	KT_EXPECT(t, a == ram + page);
	KT_EXPECT(t, c == a + 104);
	KT_EXPECT_EQ(t, a[5], 0);
	KT_EXPECT(t, reserved(&b, pfn + 1));
	KT_EXPECT(t, !reserved(&b, pfn + 2));

	auto *d = static_cast<unsigned char *>(alloc_bootmem_bdata(&b, page, 2 * page, 0, 0));
	KT_EXPECT_EQ(t, (reinterpret_cast<uintptr_t>(d) - 0x80000000u) % (2 * page), 0u);
	KT_EXPECT(t, alloc_bootmem_bdata(&b, npages * page, page, 0, 0) == nullptr);
}

KTEST(bootmem, private_node_reservations, KTEST_STAGE_EARLY)
{
	bootmem_data_t b;
	private_node(&b);
	unsigned long pfn = ram_pfn();
	KT_EXPECT_EQ(t, mark_bootmem_node(&b, pfn + 3, pfn + 4, 1, BOOTMEM_DEFAULT), 0);
	KT_EXPECT_EQ(t, mark_bootmem_node(&b, pfn + 3, pfn + 5, 1, BOOTMEM_DEFAULT), 0);
	KT_EXPECT_EQ(t, mark_bootmem_node(&b, pfn + 2, pfn + 6, 1, BOOTMEM_EXCLUSIVE), -EBUSY);
	KT_EXPECT(t, !reserved(&b, pfn + 2));
	KT_EXPECT(t, reserved(&b, pfn + 3));
	KT_EXPECT(t, reserved(&b, pfn + 4));
	KT_EXPECT(t, !reserved(&b, pfn + 5));
}
