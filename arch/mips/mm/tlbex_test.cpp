/*
 * In-kernel tests of the generated TLB handlers: a page pair mapped by hand
 * in the kernel page directory is reached through the refill handler, and
 * the load, store and modify fast paths set the entry bits in memory.
 */
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/pgtable.h>
#include <asm/page.h>
#include <asm/mipsregs.h>
#include <vexor/ktest.h>

namespace {

/* Mapped kernel segment, clear of the wired upper-memory window. */
constexpr unsigned long test_va = 0xe0400000UL;

constexpr unsigned long present = 1u << 0, readable = 1u << 1, writable = 1u << 2;
constexpr unsigned long accessed = 1u << 3, modified = 1u << 4, global = 1u << 5;
constexpr unsigned long valid = 1u << 6, dirty = 1u << 7;
constexpr unsigned long cacheable = 3u << 8;

alignas(PAGE_SIZE) pte_t test_table[PTRS_PER_PTE];
alignas(PAGE_SIZE) volatile u32 frames[2][PAGE_SIZE / 4];

pte_t entry_for(int frame, unsigned long bits)
{
	return ((__pa((const void *)frames[frame]) >> PAGE_SHIFT) << 11) | cacheable | global | bits;
}

pte_t &even_entry()
{
	return test_table[(test_va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
}

pte_t &odd_entry()
{
	return (&even_entry())[1];
}

/* Installs the pair for the test and removes it (and its TLB entry) again. */
struct pair_mapping {
	pgd_t saved;
	pair_mapping(pte_t even, pte_t odd)
	{
		saved = swapper_pg_dir[test_va >> PGDIR_SHIFT];
		even_entry() = even;
		odd_entry() = odd;
		swapper_pg_dir[test_va >> PGDIR_SHIFT] = reinterpret_cast<unsigned long>(test_table);
		local_flush_tlb_one(test_va);
	}
	~pair_mapping()
	{
		swapper_pg_dir[test_va >> PGDIR_SHIFT] = saved;
		even_entry() = 0;
		odd_entry() = 0;
		local_flush_tlb_one(test_va);
	}
};

volatile u32 *mapped(int frame)
{
	return reinterpret_cast<volatile u32 *>(test_va + frame * PAGE_SIZE);
}

} // namespace

KTEST(tlbex, refill_reaches_a_hand_made_kernel_mapping, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, pgd_current[read_c0_context() >> 25], reinterpret_cast<unsigned long>(swapper_pg_dir));
	KT_ASSERT(t, handle_tlbl[0] != 0);

	const unsigned long all = present | readable | writable | accessed | modified | valid | dirty;
	pair_mapping m(entry_for(0, all), entry_for(1, all));
	frames[0][5] = 0x5eed0001;
	frames[1][7] = 0x5eed0002;
	/* Both pages of the pair, through the one entry the refill loaded. */
	KT_EXPECT_EQ(t, mapped(0)[5], 0x5eed0001u);
	KT_EXPECT_EQ(t, mapped(1)[7], 0x5eed0002u);
	mapped(1)[8] = 0xfeedu;
	KT_EXPECT_EQ(t, frames[1][8], 0xfeedu);
	/* The entries themselves were only read. */
	KT_EXPECT_EQ(t, even_entry(), entry_for(0, all));
}

KTEST(tlbex, fast_paths_set_the_entry_bits, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		const char *what;
		unsigned long before;	/* the even entry's bits */
		bool read_first;	/* load the TLB entry before the access */
		bool write;
		unsigned long after;
	} cases[] = {
		/* Not valid yet: the load path marks it accessed and valid. */
		{ "load", present | readable | writable, false, false,
		  present | readable | writable | accessed | valid },
		/* Not valid yet: the store path also marks it modified and dirty. */
		{ "store", present | readable | writable, false, true,
		  present | readable | writable | accessed | valid | modified | dirty },
		/* Valid but clean in the TLB: the modify path makes it dirty. */
		{ "modify", present | readable | writable | accessed | valid, true, true,
		  present | readable | writable | accessed | valid | modified | dirty },
	};
	for (const auto &c : cases) {
		pair_mapping m(entry_for(0, c.before), entry_for(1, present | readable));
		frames[0][3] = 0x1234;
		if (c.read_first)
			KT_EXPECT_EQ(t, mapped(0)[3], 0x1234u);
		if (c.write) {
			mapped(0)[3] = 0x4321;
			KT_EXPECT_EQ(t, frames[0][3], 0x4321u);
		} else {
			KT_EXPECT_EQ(t, mapped(0)[3], 0x1234u);
		}
		KT_EXPECT_EQ(t, even_entry(), entry_for(0, c.after));
		/* The partner entry was not touched. */
		KT_EXPECT_EQ(t, odd_entry(), entry_for(1, present | readable));
	}
}
