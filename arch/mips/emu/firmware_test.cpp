/*
 * Tests that the firmware stand-in's memory stays out of the kernel's
 * hands: it is reserved in boot memory, its pages never reach the page
 * allocator, and the stand-in still answers after the allocator has been
 * drained and every page it handed out written over.  The boot cases run these with 64, 128 and
 * 256 MiB, with "mem=" and with the media memory switched off ("qmem=0"),
 * where nothing else happens to cover the stand-in.
 */
#include <asm/qfw.h>
#include <asm/setup.h>
#include <vexor/bootmem.h>
#include <vexor/gfp.h>
#include <vexor/memblock.h>
#include <vexor/ktest.h>
#include <vexor/list.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/string.h>

namespace {

bool firmware_answers()
{
	char name[64];
	return qfw_getenv("QFW_BOARDNAME", name, sizeof(name)) == 0 && strcmp(name, "VTL6614EMU") == 0;
}

} // namespace

/* Right after the architecture set-up: boot memory holds the stand-in back. */
KTEST(emu_fw, firmware_memory_is_reserved_at_boot, KTEST_STAGE_EARLY)
{
	phys_addr_t start, size;
	KT_ASSERT(t, emu_firmware_memory(&start, &size) == 0);
	KT_EXPECT(t, size > 0 && start + size <= 0x04000000);
	if (start >= (phys_addr_t)max_low_pfn << 12)
		return;   /* "mem=" left it outside RAM */
	KT_EXPECT(t, memblock_is_region_reserved(start, size));
	KT_EXPECT(t, memblock_is_region_reserved(start + size - 4096, 4096));
}

/*
 * Once the page allocator runs: a page it was given and holds free has no
 * references (count 0, or a buddy head); the stand-in's pages were never
 * given to it and keep the one reference of their descriptor's set-up.
 */
KTEST(emu_fw, firmware_pages_were_never_freed, KTEST_STAGE_LATE)
{
	phys_addr_t start, size;
	KT_ASSERT(t, emu_firmware_memory(&start, &size) == 0);
	unsigned long freed = 0;
	for (unsigned long pfn = start >> 12; pfn < (start + size) >> 12; pfn++) {
		if (pfn >= max_low_pfn || !pfn_valid(pfn))
			continue;   /* "mem=" left it outside RAM */
		struct page *page = pfn_to_page(pfn);
		if (page_count(page) == 0 || PageBuddy(page))
			freed++;
	}
	KT_EXPECT_EQ(t, freed, 0ul);
	KT_EXPECT(t, firmware_answers());
}

/* Takes every page the allocator gives without reclaim, fills it, and gives it back. */
KTEST_MANUAL(emu_fw, firmware_survives_a_drained_page_allocator, KTEST_STAGE_LATE)
{
	phys_addr_t start, size;
	KT_ASSERT(t, emu_firmware_memory(&start, &size) == 0);
	LIST_HEAD(taken);
	unsigned long count = 0, inside = 0;
	for (;;) {
		struct page *page = alloc_page(__GFP_NOWARN | __GFP_NORETRY);
		if (!page)
			break;
		phys_addr_t pa = (phys_addr_t)page_to_pfn(page) << 12;
		if (pa >= start && pa < start + size)
			inside++;
		memset(page_address(page), 0xa5, 4096);
		list_add(&page->lru, &taken);
		count++;
	}
	KT_EXPECT(t, count > 1000);
	KT_EXPECT_EQ(t, inside, 0ul);
	while (!list_empty(&taken)) {
		struct page *page = list_first_entry(&taken, struct page, lru);
		list_del(&page->lru);
		__free_pages(page, 0);
	}
	KT_EXPECT(t, firmware_answers());
}
