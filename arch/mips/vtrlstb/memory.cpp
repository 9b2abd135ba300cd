/*
 * The SoC's TLB set-up: the per-CPU TLB configuration and the wired entry
 * that maps upper memory (physical 0x40000000-0x4FFFFFFF, cached and
 * writable) at kernel virtual 0xC0000000 with one 256 MiB page, and the
 * rebuild of the TLB with only that entry that the firmware-environment
 * set-up, the second thread's reset vector and the S3 re-entry use.
 */
#include <asm/cpu-info.h>
#include <asm/thread_info.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

extern "C" {
/* EntryLo0 (PFN 0x40000, attribute 3, D, V, G), EntryLo1 (G only), EntryHi, PageMask (256 MiB). */
const u32 uppermem_mappings[4] = { 0x0100001f, 0x00000001, 0xc0000000, 0x1fffe000 };
}

namespace {

/* The upper-memory entry at index Wired, which then counts it. */
void add_uppermem_entry()
{
	unsigned int w = read_c0_wired();
	write_c0_wired(w + 1);
	write_c0_entrylo0(uppermem_mappings[0]);
	write_c0_entrylo1(uppermem_mappings[1]);
	write_c0_entryhi(uppermem_mappings[2]);
	write_c0_pagemask(uppermem_mappings[3]);
	write_c0_index(w);
	ehb();
	tlb_write_indexed();
	ehb();
	write_c0_pagemask(0);
	ehb();
}

} // namespace

extern "C" void vtrl_tlb_init(void)
{
	unsigned int cpu = current_thread_info()->cpu;
	if (cpu == 0) {
		tlb_init();
		add_uppermem_entry();
		return;
	}
	if (cpu < NR_CPU_DATA)
		cpu_data[cpu].tlbsize = cpu_data[0].tlbsize;
	build_tlb_refill_handler();
}

extern "C" void plat_wired_tlb_setup(void)
{
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	write_c0_pagemask(0);
	write_c0_wired(0);
	unsigned int last = (read_c0_config1() >> 25) & 0x3f;
	for (unsigned int i = 0; i <= last; i++) {
		write_c0_entryhi(UNIQUE_ENTRYHI(i));
		write_c0_index(i);
		ehb();
		tlb_write_indexed();
	}
	ehb();
	write_c0_wired(0);
	add_uppermem_entry();
}
