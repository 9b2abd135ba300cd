/*
 * dump_tlb_all: prints every TLB entry of this CPU that is in use, for the
 * machine-check handler and debugging.  Reads the TLB with TLBR and puts
 * EntryHi, PageMask and Index back afterwards; the TLB size and the
 * optional features (read/execute inhibit, TLB invalidation, extended
 * physical addressing) come from cpu_data.
 */
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <asm/io.h>
#include <asm/cpu-info.h>

namespace {

#define MFC0(reg, sel) \
	({ u32 __v; __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__v)); __v; })
#define MTC0(reg, sel, v) \
	__asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel "\n\tehb" :: "Jr"((u32)(v)) : "memory")

/* High half of EntryLo0/1 (MFHC0, only with extended physical addressing). */
template <int Reg>
u32 read_entrylo_hi()
{
	register u32 v __asm__("$8");
	__asm__ __volatile__(".word\t%1" : "=r"(v) : "i"(0x40480000 | (Reg << 11)));
	return v;
}

constexpr u32 ENTRYHI_EHINV = 1u << 10;
constexpr u32 ENTRYLO_G = 1;
constexpr u32 PAGEGRAIN_ELPA = 1u << 29;

const char *msk2str(u32 mask)
{
	switch (mask) {
	case 0x00000000: return "4kb";
	case 0x00006000: return "16kb";
	case 0x0001E000: return "64kb";
	case 0x0007E000: return "256kb";
	case 0x001FE000: return "1Mb";
	case 0x007FE000: return "4Mb";
	case 0x01FFE000: return "16Mb";
	case 0x07FFE000: return "64Mb";
	case 0x1FFFE000: return "256Mb";
	case 0x7FFFE000: return "1Gb";
	}
	return "";
}

void print_lo(u32 lo, u32 hi_bits, bool xpa, int pwidth, bool rixi, const char *end)
{
	if (rixi)
		printk("ri=%d xi=%d ", (int)(lo >> 31), (int)((lo >> 30) & 1));
	u64 pa = (u64)(lo & 0x3FFFFC0) << 6;
	if (xpa)
		pa |= (u64)hi_bits << 32;
	printk("pa=%0*llx c=%d d=%d v=%d g=%d%s", pwidth, (unsigned long long)pa,
	       (int)((lo >> 3) & 7), (int)((lo >> 2) & 1), (int)((lo >> 1) & 1), (int)(lo & 1), end);
}

} // namespace

extern "C" void dump_tlb_all(void)
{
	const cpuinfo_mips &c = cpu_data[0];
	u32 s_entryhi = MFC0(10, 0);
	u32 s_pagemask = MFC0(5, 0);
	u32 s_index = MFC0(0, 0);
	u32 asid = s_entryhi & 0xFF;
	bool xpa = (c.options & MIPS_CPU_XPA) && (MFC0(5, 1) & PAGEGRAIN_ELPA);
	int pwidth = xpa ? 11 : 8;
	bool rixi = c.options & MIPS_CPU_RIXI;	/* a 32-bit ISA: the bits sit at the top */
	bool tlbinv = c.options & MIPS_CPU_TLBINV;

	for (u32 i = 0; i < c.tlbsize; i++) {
		/*
		 * A refill writes EntryHi's ASID and PageMask into the entries
		 * it makes: both are put back before anything (an interrupt, the
		 * printing) can take one.
		 */
		unsigned long flags;
		local_irq_save(flags);
		MTC0(0, 0, i);
		__asm__ __volatile__("tlbr\n\tehb" ::: "memory");
		u32 hi = MFC0(10, 0);
		u32 lo0 = MFC0(2, 0);
		u32 lo1 = MFC0(3, 0);
		u32 mask = MFC0(5, 0);
		u32 lo0_hi = xpa ? read_entrylo_hi<2>() : 0;
		u32 lo1_hi = xpa ? read_entrylo_hi<3>() : 0;
		MTC0(10, 0, s_entryhi);
		MTC0(5, 0, s_pagemask);
		__asm__ __volatile__("ehb" ::: "memory");
		local_irq_restore(flags);

		if (tlbinv && (hi & ENTRYHI_EHINV))
			continue;
		if ((hi & 0xFFFE0000) == 0x80000000)	/* parked in the unmapped segment */
			continue;
		if (!((lo0 | lo1) & ENTRYLO_G) && (hi & 0xFF) != asid)
			continue;

		printk("Index: %2d pgmask=%s ", (int)i, msk2str(mask));
		printk("va=%0*lx asid=%02lx\n", 8, (unsigned long)(hi & 0xFFFFE000), (unsigned long)(hi & 0xFF));
		printk("\t[");
		print_lo(lo0, lo0_hi, xpa, pwidth, rixi, "] [");
		print_lo(lo1, lo1_hi, xpa, pwidth, rixi, "]\n");
	}
	printk("\n");

	/* EntryHi and PageMask were put back after each read. */
	MTC0(0, 0, s_index);
}
