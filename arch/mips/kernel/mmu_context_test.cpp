/*
 * Tests of the address-space switch: a space without a current ASID on
 * this CPU gets one and EntryHi carries it, a current one is kept, an
 * exec's space always gets a new one, and the CPU moves between the
 * spaces' masks.
 */
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <vexor/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>

namespace {

alignas(mm_struct) unsigned char mm_recs[2][sizeof(mm_struct)];
mm_struct &mm(int i) { return *reinterpret_cast<mm_struct *>(mm_recs[i]); }

} // namespace

KTEST(mmu_context, switch_gives_and_keeps_asids, KTEST_STAGE_EARLY)
{
	unsigned int cpu = current_thread_info()->cpu;
	memset(mm_recs, 0, sizeof(mm_recs));
	cpumask_set_cpu(cpu, mm_cpumask(&mm(0)));
	unsigned long flags;
	local_irq_save(flags);
	unsigned int saved_hi = read_c0_entryhi();

	switch_mm(&mm(0), &mm(1), nullptr);
	unsigned long first = cpu_context(cpu, &mm(1));
	unsigned int hi1 = read_c0_entryhi() & 0xff;
	bool moved = !cpumask_test_cpu(cpu, mm_cpumask(&mm(0))) &&
		     cpumask_test_cpu(cpu, mm_cpumask(&mm(1)));
	switch_mm(&mm(1), &mm(1), nullptr);
	unsigned long kept = cpu_context(cpu, &mm(1));
	activate_mm(&mm(1), &mm(1));
	unsigned long fresh = cpu_context(cpu, &mm(1));
	unsigned int hi2 = read_c0_entryhi() & 0xff;

	write_c0_entryhi(saved_hi);
	ehb();
	/* The records have no page directory: give the refill handler the kernel's back. */
	tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
	local_irq_restore(flags);

	KT_EXPECT(t, first != 0);
	KT_EXPECT_EQ(t, hi1, (unsigned int)(first & ASID_MASK));
	KT_EXPECT(t, moved);
	KT_EXPECT_EQ(t, kept, first);
	KT_EXPECT(t, fresh != first);
	KT_EXPECT_EQ(t, hi2, (unsigned int)(fresh & ASID_MASK));
}
