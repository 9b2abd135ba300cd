/*
 * dump_tlb_all prints a known entry and puts EntryHi, PageMask and Index
 * back.  The entry is written into TLB slot 0 for the test and restored,
 * and so are the registers: slot 0 holds the wired 256 MiB upper-memory
 * entry, and a PageMask left at its size would make every later refill
 * write 256 MiB pages.
 */
#include <vexor/console.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <asm/io.h>
#include <asm/cpu-info.h>

namespace {

#define MFC0(reg, sel) \
	({ u32 __v; __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v)); __v; })
#define MTC0(reg, sel, v) \
	__asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tehb" :: "Jr"((u32)(v)) : "memory")

void write_tlb0(u32 hi, u32 lo0, u32 lo1, u32 mask)
{
	MTC0(0, 0, 0);
	MTC0(10, 0, hi);
	MTC0(2, 0, lo0);
	MTC0(3, 0, lo1);
	MTC0(5, 0, mask);
	__asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
}

/* What EntryHi and PageMask held whenever the dump's lines reached a console. */
u32 printed_hi, printed_mask;
bool printed_other;

void watch_write(struct console *, const char *, unsigned int)
{
	u32 hi = MFC0(10, 0), mask = MFC0(5, 0);
	if (hi != printed_hi || mask != printed_mask)
		printed_other = true;
}

} // namespace

KTEST(dump_tlb, prints_entry_and_restores_state, KTEST_STAGE_EARLY)
{
	u32 saved_size = cpu_data[0].tlbsize;
	if (!saved_size)
		cpu_data[0].tlbsize = 1;
	const u32 regs[3] = { MFC0(10, 0), MFC0(5, 0), MFC0(0, 0) };
	MTC0(0, 0, 0);
	__asm__ __volatile__("tlbr\n\tehb" ::: "memory");
	u32 e[4] = { MFC0(10, 0), MFC0(2, 0), MFC0(3, 0), MFC0(5, 0) };

	/* 16 KiB pages at 0x2468c000, even page 0x124000 cached/dirty/valid/global. */
	write_tlb0(0x2468c000, (0x124 << 6) | (3 << 3) | 7, (0x458 << 6) | (2 << 3) | 1, 0x6000);
	MTC0(10, 0, 0x42);
	MTC0(5, 0, 0x1FE000);
	MTC0(0, 0, 3);
	/*
	 * A refill taken while printing writes its entry with EntryHi's ASID
	 * and PageMask's size: the dump must not print with the read entry's.
	 */
	static struct console watch = { .name = "tlbwatch", .write = watch_write, .flags = CON_ENABLED, .index = -1 };
	printed_hi = 0x42;
	printed_mask = 0x1FE000;
	printed_other = false;
	register_console(&watch);
	dump_tlb_all();
	unregister_console(&watch);
	KT_EXPECT(t, !printed_other);
	KT_EXPECT_EQ(t, MFC0(10, 0), 0x42u);
	KT_EXPECT_EQ(t, MFC0(5, 0), 0x1FE000u);
	KT_EXPECT_EQ(t, MFC0(0, 0) & 0x3f, 3u);
	KT_EXPECT(t, ktest_log_contains("Index:  0 pgmask=16kb va=2468c000 asid=00"));
	/* The line is printed in fragments, which the log may keep as separate records. */
	KT_EXPECT(t, ktest_log_contains("pa=00124000 c=3 d=1 v=1 g=1] ["));
	KT_EXPECT(t, ktest_log_contains("pa=00458000 c=2 d=0 v=0 g=1]"));

	write_tlb0(e[0], e[1], e[2], e[3]);
	MTC0(10, 0, regs[0]);
	MTC0(5, 0, regs[1]);
	MTC0(0, 0, regs[2]);
	cpu_data[0].tlbsize = saved_size;
}
