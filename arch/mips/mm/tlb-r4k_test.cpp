/*
 * Tests of TLB management: entries are written with tlbwi at user and
 * kernel addresses nothing else maps (KUSEG 0x00400000.., KSEG2
 * 0xD8000000.., outside the upper-memory entry's 0xC0000000-0xCFFFFFFF),
 * and probed with tlbp after each flush; the ASID generations over a
 * faked ASID counter; the upper-memory wired entry (checked, never
 * accessed: the board has no RAM behind it) and the "ntlb=" limits.  The
 * TLB is put back as found: the wired entries and Wired are restored by
 * the set-up itself, the other entries map nothing that runs.
 */
#include "tlb_probe_test.h"
#include <asm/cpu-info.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/mm_types.h>
#include <vexor/string.h>

namespace {

/* A valid, dirty, cached, non-global pair (global when g). */
tlb_entry user_pair(unsigned long va, unsigned int asid, bool g = false)
{
	u32 lo = (0x01000u << 6) | 3u << 3 | 0x6 | (g ? 1 : 0);
	return { (u32)va | asid, lo, lo + (1u << 6), 0 };
}

void write_entry(unsigned int idx, const tlb_entry &e)
{
	unsigned long flags = arch_local_irq_save();
	u32 old_hi = read_c0_entryhi();
	write_c0_entryhi(e.hi);
	write_c0_entrylo0(e.lo0);
	write_c0_entrylo1(e.lo1);
	write_c0_pagemask(e.mask);
	write_c0_index(idx);
	ehb();
	tlb_write_indexed();
	ehb();
	write_c0_entryhi(old_hi);
	write_c0_pagemask(0);
	ehb();
	arch_local_irq_restore(flags);
}

int probe(unsigned long va, unsigned int asid) { return tlb_probe_index(va, asid); }

/* The first index random replacement may use. */
unsigned int first_free()
{
	return read_c0_wired();
}

constexpr unsigned long user_va = 0x00400000;
constexpr unsigned long kernel_va = 0xe8000000;

struct mm_fixture {
	mm_struct mm;
	vm_area_struct vma;
};

void setup_mm(mm_fixture &f, unsigned long ctx, bool live)
{
	memset(&f, 0, sizeof(f));
	f.mm.context.asid[0] = ctx;
	if (live)
		cpumask_set_cpu(0, &f.mm.cpu_vm_mask);
	f.vma.vm_mm = &f.mm;
}

} // namespace

KTEST(tlb, page_range_and_one_remove_exactly_theirs, KTEST_STAGE_EARLY)
{
	static mm_fixture f;
	setup_mm(f, 0x142, false);
	unsigned int w = first_free();
	u32 hi = read_c0_entryhi();

	local_flush_tlb_all();
	write_entry(w + 0, user_pair(user_va, 0x42));
	write_entry(w + 1, user_pair(user_va + 0x2000, 0x42));
	write_entry(w + 2, user_pair(user_va + 0x4000, 0x43));   /* another address space */
	write_entry(w + 3, user_pair(user_va + 0x6000, 0x42));
	write_entry(w + 4, user_pair(kernel_va, 0, true));
	write_entry(w + 5, user_pair(kernel_va + 0x2000, 0, true));

	local_flush_tlb_page(&f.vma, user_va + 0x1ffc);   /* the odd page of the first pair */
	KT_EXPECT_EQ(t, probe(user_va, 0x42), -1);
	KT_EXPECT_EQ(t, probe(user_va + 0x2000, 0x42), (int)w + 1);

	/* [0x402000, 0x406001): the last byte starts the pair at 0x406000. */
	local_flush_tlb_range(&f.vma, user_va + 0x2000, user_va + 0x6001);
	KT_EXPECT_EQ(t, probe(user_va + 0x2000, 0x42), -1);
	KT_EXPECT_EQ(t, probe(user_va + 0x4000, 0x43), (int)w + 2);
	KT_EXPECT_EQ(t, probe(user_va + 0x6000, 0x42), -1);
	KT_EXPECT_EQ(t, probe(kernel_va, 0x42), (int)w + 4);
	KT_EXPECT_EQ(t, f.mm.context.asid[0], 0x142ul);

	/* An address space without a context here is left alone. */
	static mm_fixture other;
	setup_mm(other, 0, true);
	write_entry(w + 0, user_pair(user_va, 0));
	local_flush_tlb_page(&other.vma, user_va);
	local_flush_tlb_range(&other.vma, user_va, user_va + 0x2000);
	local_flush_tlb_mm(&other.mm);
	KT_EXPECT_EQ(t, probe(user_va, 0), (int)w + 0);
	KT_EXPECT_EQ(t, other.mm.context.asid[0], 0ul);

	local_flush_tlb_one(kernel_va + 0x1000);
	KT_EXPECT_EQ(t, probe(kernel_va, 0x42), -1);
	KT_EXPECT_EQ(t, probe(kernel_va + 0x2000, 0x42), (int)w + 5);
	local_flush_tlb_kernel_range(kernel_va + 0x2000, kernel_va + 0x2001);
	KT_EXPECT_EQ(t, probe(kernel_va + 0x2000, 0x42), -1);

	/* Flushed entries are made unique, and EntryHi is as it was. */
	KT_EXPECT_EQ(t, tlb_read_entry(w + 4).hi, UNIQUE_ENTRYHI(w + 4));
	KT_EXPECT_EQ(t, tlb_read_entry(w + 4).lo0, 0u);
	KT_EXPECT_EQ(t, read_c0_entryhi(), hi);
	local_flush_tlb_all();
}

/* Up to half the TLB in pairs goes entry by entry; one pair more drops the context. */
KTEST(tlb, range_limit_drops_context, KTEST_STAGE_EARLY)
{
	static mm_fixture f;
	const unsigned long half = cpu_data[0].tlbsize / 2;
	u32 hi = read_c0_entryhi();
	u32 counter = cpu_data[0].asid_cache;
	unsigned int w = first_free();

	setup_mm(f, 0x150, false);
	local_flush_tlb_all();
	write_entry(w, user_pair(user_va + (half - 1) * 0x2000, 0x50));
	local_flush_tlb_range(&f.vma, user_va, user_va + half * 0x2000);
	KT_EXPECT_EQ(t, probe(user_va + (half - 1) * 0x2000, 0x50), -1);
	KT_EXPECT_EQ(t, f.mm.context.asid[0], 0x150ul);

	/* Not live here: the context goes, the entry stays (its ASID is dead). */
	write_entry(w, user_pair(user_va, 0x50));
	local_flush_tlb_range(&f.vma, user_va, user_va + (half + 1) * 0x2000);
	KT_EXPECT_EQ(t, f.mm.context.asid[0], 0ul);
	KT_EXPECT_EQ(t, probe(user_va, 0x50), (int)w);

	/* Live here: a new ASID, which becomes the current one. */
	setup_mm(f, 0x150, true);
	local_flush_tlb_range(&f.vma, user_va, user_va + (half + 1) * 0x2000);
	KT_EXPECT_EQ(t, f.mm.context.asid[0], (unsigned long)counter + 1);
	KT_EXPECT_EQ(t, cpu_data[0].asid_cache, counter + 1);
	KT_EXPECT_EQ(t, read_c0_entryhi() & 0xff, (counter + 1) & 0xff);
	setup_mm(f, 0x151, true);
	local_flush_tlb_mm(&f.mm);
	KT_EXPECT_EQ(t, f.mm.context.asid[0], (unsigned long)counter + 2);

	cpu_data[0].asid_cache = counter;
	write_c0_entryhi(hi);
	ehb();
	local_flush_tlb_all();
}

KTEST(tlb, asid_rollover_flushes, KTEST_STAGE_EARLY)
{
	static mm_fixture f;
	setup_mm(f, 0, false);
	u32 counter = cpu_data[0].asid_cache;
	unsigned int w = first_free();

	struct {
		u32 counter, want;
		bool flushes;
	} const cases[] = {
		{ 0x1fe, 0x1ff, false },
		{ 0x1ff, 0x200, true },          /* next generation */
		{ 0xffffffff, 0x100, true },     /* never ASID 0 of generation 0 */
	};
	for (const auto &c : cases) {
		write_entry(w, user_pair(user_va, 0x33));
		cpu_data[0].asid_cache = c.counter;
		get_new_mmu_context(&f.mm, 0);
		KT_EXPECT_EQ(t, cpu_data[0].asid_cache, c.want);
		KT_EXPECT_EQ(t, f.mm.context.asid[0], (unsigned long)c.want);
		KT_EXPECT_EQ(t, probe(user_va, 0x33), c.flushes ? -1 : (int)w);
	}
	cpu_data[0].asid_cache = counter;
	local_flush_tlb_all();
}

/* The wired entry maps 0xC0000000 to physical 0x40000000 and survives a full flush. */
KTEST(tlb, uppermem_wired_entry, KTEST_STAGE_EARLY)
{
	unsigned int wired = read_c0_wired();
	KT_ASSERT(t, wired >= 1);
	local_flush_tlb_all();
	KT_EXPECT_EQ(t, read_c0_wired(), wired);
	tlb_entry e = tlb_read_entry(wired - 1);
	KT_EXPECT_EQ(t, e.lo0, 0x0100001fu);
	KT_EXPECT_EQ(t, e.lo1, 0x00000001u);   /* 0xD0000000.. in the pair, but not valid */
	KT_EXPECT_EQ(t, e.hi, 0xc0000000u);
	KT_EXPECT_EQ(t, e.mask, 0x1fffe000u);
	KT_EXPECT_EQ(t, probe(0xc8000000, 0x5), (int)wired - 1);

	/* Kernel flushes inside the pair leave the wired entry alone. */
	local_flush_tlb_one(0xc0001000);
	local_flush_tlb_kernel_range(0xd0000000, 0xd0004000);
	KT_EXPECT_EQ(t, tlb_read_entry(wired - 1).hi, 0xc0000000u);
	KT_EXPECT_EQ(t, tlb_read_entry(wired - 1).lo0, 0x0100001fu);

	/* Rebuilt from nothing, the entry is the only one, at index 0. */
	write_entry(wired, user_pair(user_va, 0x21));
	plat_wired_tlb_setup();
	KT_EXPECT_EQ(t, read_c0_wired(), 1u);
	e = tlb_read_entry(0);
	KT_EXPECT_EQ(t, e.lo0, 0x0100001fu);
	KT_EXPECT_EQ(t, e.hi, 0xc0000000u);
	KT_EXPECT_EQ(t, e.mask, 0x1fffe000u);
	KT_EXPECT_EQ(t, read_c0_pagemask(), 0u);
	KT_EXPECT_EQ(t, probe(user_va, 0x21), -1);

	vtrl_tlb_init();
	KT_EXPECT_EQ(t, read_c0_wired(), wired);
}

KTEST(tlb, ntlb_limits, KTEST_STAGE_EARLY)
{
	const int size = (int)cpu_data[0].tlbsize;
	int saved = ntlb;
	unsigned int wired = read_c0_wired();

	char arg[] = "12";
	KT_EXPECT_EQ(t, set_ntlb(arg), 1);
	KT_EXPECT_EQ(t, ntlb, 12);

	struct {
		int ntlb;
		unsigned int wired;   /* before the upper-memory entry */
	} const cases[] = {
		{ 1, 0 }, { size + 1, 0 }, { size, 0 }, { 2, (unsigned int)size - 2 }, { size - 4, 4 },
	};
	for (const auto &c : cases) {
		ntlb = c.ntlb;
		vtrl_tlb_init();
		KT_EXPECT_EQ(t, read_c0_wired(), c.wired + 1);
		KT_EXPECT_EQ(t, tlb_read_entry(c.wired).hi, 0xc0000000u);
		KT_EXPECT_EQ(t, temp_tlb_entry, size - 1);
	}
	ntlb = saved;
	vtrl_tlb_init();
	KT_EXPECT_EQ(t, read_c0_wired(), wired);
}
