/*
 * The cache operations of the vmips cores: separate primary instruction
 * and data caches, no secondary cache, nothing coherent with DMA.  The
 * probe decodes the geometry from Config1 into cpu_data; every loop uses a
 * fixed line size of 64 bytes, the probed geometry gives the whole-cache
 * loops (way size, ways, way bit) and the thresholds.  r4k_cache_init
 * installs the operations in the pointers of asm/cacheflush.h.  Also the
 * core's prefetch-buffer discard (its register block, found through CP0
 * register 22 select 6), the cacheflush back end and the "cca" option.
 * Relies on the page builders, the exception tables (protected cache
 * operations) and the vector set-up (cache-error vector).
 */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/extable.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/vmips.h>
#include <vexor/bug.h>
#include <vexor/cmdline.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/mm_types.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/types.h>
#include "c-vtrlstb.h"

extern "C" {
unsigned long icache_size, dcache_size, scache_size;
int cca = -1;
#ifdef CONFIG_KTEST
cache_trace *cache_trace_active;
#endif
/* The cache-error vector template (cex-gen.S). */
extern const u32 except_vec2_generic[];
}

namespace {

constexpr unsigned long line = 64;
constexpr unsigned long page_size = 4096;
constexpr unsigned long index_base = 0x80000000ul;

/* Cache operation codes. */
constexpr unsigned int index_invalidate_i = 0x00;
constexpr unsigned int index_writeback_inv_d = 0x01;
constexpr unsigned int hit_invalidate_i = 0x10;
constexpr unsigned int hit_invalidate_d = 0x11;
constexpr unsigned int hit_writeback_inv_d = 0x15;

/* Config fields. */
constexpr unsigned int conf_m = 1u << 31;     /* Config1 present */
constexpr unsigned int conf_sc = 1u << 17;    /* no secondary cache (R4000SC) */
constexpr unsigned int conf_vi = 1u << 3;     /* virtually tagged instruction cache */
constexpr unsigned int conf_k0 = 7u;

/* The prefetch control register: bit 8 discards what the buffer holds. */
constexpr u32 pfc_discard = 1u << 8;

/* 32 cache operations at 64-byte steps from the address in %0; %1 is the operation. */
#define CACHE_OP(off) "cache\t%1, (" #off ")(%0)\n\t"
#define CACHE_4(o) CACHE_OP(o) CACHE_OP(o + 64) CACHE_OP(o + 128) CACHE_OP(o + 192)
#define CACHE_32 CACHE_4(0) CACHE_4(256) CACHE_4(512) CACHE_4(768) \
	CACHE_4(1024) CACHE_4(1280) CACHE_4(1536) CACHE_4(1792)

/* Notes lines cache operations of code op from addr (test build only). */
inline void trace(unsigned int op, unsigned long addr, unsigned long lines)
{
#ifdef CONFIG_KTEST
	cache_trace *tr = __atomic_load_n(&cache_trace_active, __ATOMIC_ACQUIRE);
	if (!tr)
		return;
	unsigned int i = __atomic_fetch_add(&tr->n, 1u, __ATOMIC_RELAXED);
	if (i < tr->cap)
		tr->recs[i] = { .addr = addr, .lines = (unsigned short)lines, .op = (unsigned char)op,
				.cpu = (unsigned char)current_thread_info()->cpu };
#else
	(void)op, (void)addr, (void)lines;
#endif
}

cpuinfo_mips &this_cpu_data()
{
	u32 cpu = current_thread_info()->cpu;
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

unsigned int this_cpu()
{
	return current_thread_info()->cpu;
}

/* Every index of every way, 32 lines per iteration. */
template <unsigned int op>
void blast_by_index(const cache_desc &c)
{
	for (unsigned int w = 0; w < c.ways; w++) {
		unsigned long way = (unsigned long)w << c.waybit;
		for (unsigned long a = index_base; a < index_base + c.waysize; a += 32 * line) {
			trace(op, a | way, 32);
			__asm__ __volatile__(CACHE_32 : : "r"(a | way), "i"(op) : "memory");
		}
	}
}

void blast_dcache64()
{
	blast_by_index<index_writeback_inv_d>(this_cpu_data().dcache);
}

void blast_icache64()
{
	blast_by_index<index_invalidate_i>(this_cpu_data().icache);
}

void blast_icache64_page(unsigned long page)
{
	for (unsigned long a = page; a < page + page_size; a += 32 * line) {
		trace(hit_invalidate_i, a, 32);
		__asm__ __volatile__(CACHE_32 : : "r"(a), "i"(hit_invalidate_i) : "memory");
	}
}

/* The lines of [start, end): from start's line to the line of the last byte. */
template <unsigned int op>
void range_by_line(unsigned long start, unsigned long end)
{
	unsigned long a = start & ~(line - 1);
	unsigned long last = (end - 1) & ~(line - 1);
	for (;; a += line) {
		trace(op, a, 1);
		__asm__ __volatile__("cache\t%0, 0(%1)" : : "i"(op), "r"(a) : "memory");
		if (a == last)
			break;
	}
}

/* The same, a line whose address faults is skipped: the fix-up is the next instruction. */
template <unsigned int op>
void protected_range(unsigned long start, unsigned long end)
{
	unsigned long a = start & ~(line - 1);
	unsigned long last = (end - 1) & ~(line - 1);
	for (;; a += line) {
		trace(op, a, 1);
		__asm__ __volatile__("1:\tcache\t%0, 0(%1)\n2:\n\t" EX_TABLE_ENTRY(1b, 2b)
				     : : "i"(op), "r"(a) : "memory");
		if (a == last)
			break;
	}
}

void sync()
{
	__asm__ __volatile__("sync" ::: "memory");
}

void scache_page_noop(unsigned long) {}

void on_each_cpu(void (*func)(void *), void *info)
{
	r4k_on_each_cpu(func, info);
}

struct range_args {
	unsigned long start, end;
};

void local_flush_cache_all(void *)
{
	r4k_blast_dcache();
	r4k_blast_icache();
}

void local_flush_cache_mm(void *info)
{
	mm_struct *mm = static_cast<mm_struct *>(info);
	if (cpu_context(this_cpu(), mm))
		r4k_blast_dcache();
}

void local_flush_cache_range(void *info)
{
	vm_area_struct *vma = static_cast<vm_area_struct *>(info);
	if (!cpu_context(this_cpu(), vma->vm_mm))
		return;
	r4k_blast_dcache();
	if (vma->vm_flags & VM_EXEC)
		r4k_blast_icache();
}

void local_flush_icache_range_ipi(void *info)
{
	const range_args *r = static_cast<const range_args *>(info);
	local_r4k_flush_icache_range(r->start, r->end);
}

void local_flush_kernel_vmap_range(void *info)
{
	const range_args *r = static_cast<const range_args *>(info);
	if (r->end - r->start >= dcache_size)
		r4k_blast_dcache();
	else
		range_by_line<hit_writeback_inv_d>(r->start, r->end);
}

void local_flush_cache_sigtramp(void *info)
{
	unsigned long addr = *static_cast<const unsigned long *>(info);
	protected_range<hit_writeback_inv_d>(addr, addr + 1);
	protected_range<hit_invalidate_i>(addr, addr + 1);
}

/* A jump-register-with-hazard-barrier to the next instruction. */
void instruction_hazard()
{
	__asm__ __volatile__(".set\tpush\n\t.set\tnoreorder\n\t"
			     "bal\t1f\n\t nop\n"
			     "1:\taddiu\t$31, $31, 12\n\t"
			     "jr.hb\t$31\n\t nop\n\t.set\tpop" ::: "$31", "memory");
}

const char *way_name(unsigned int ways)
{
	static const char *const names[] = {
		"", "direct mapped", "2-way", "3-way", "4-way", "5-way", "6-way", "7-way", "8-way",
	};
	return ways < ARRAY_SIZE(names) ? names[ways] : "";
}

unsigned int lowest_bit(u32 v)
{
	return v ? (unsigned int)__builtin_ctz(v) : 0;
}

void coherency_setup()
{
	unsigned int config = read_c0_config();
	if (cca < 0 || cca > 7)
		cca = (int)(config & conf_k0);
	_page_cachable_default = (unsigned long)cca << 8;
	__write_32bit_c0_register(16, 0, (config & ~conf_k0) | (unsigned int)cca);
	ehb();
}

void probe_scache(cpuinfo_mips &c)
{
	if ((c.isa_level & MIPS_CPU_ISA_32_64_ANY) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
		panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
	c.scache.flags |= MIPS_CACHE_NOT_PRESENT;
}

} // namespace

extern "C" {

void (*r4k_blast_dcache)(void);
void (*r4k_blast_icache)(void);
void (*r4k_blast_dcache_page)(unsigned long page);
void (*r4k_blast_icache_page)(unsigned long page);
void (*r4k_blast_scache)(void);
void (*r4k_blast_scache_page)(unsigned long page);

/* Without the cross-CPU call layer only this CPU runs. */
void r4k_on_each_cpu(void (*func)(void *info), void *info)
{
	cpumask others = cpu_online_bits;
	cpumask_clear_cpu(this_cpu(), &others);
	if (&smp_call_function_many && !cpumask_empty(&others))
		smp_call_function_many(&others, func, info, true);
	func(info);
}

const char *r4k_probe_pcache(cpuinfo_mips *c, unsigned int config, unsigned int config1,
			     unsigned int prid)
{
	if (!(config & conf_m))
		return "Don't know how to probe P-caches on this cpu.";

	unsigned int il = (config1 >> 19) & 7;
	if (il == 7)
		return "Invalid icache line size";
	c->icache.linesz = il ? 2 << il : 0;
	unsigned int isets = 32u << (((config1 >> 22) + 1) & 7);
	c->icache.ways = 1 + ((config1 >> 16) & 7);
	u32 isize = isets * c->icache.ways * c->icache.linesz;
	c->icache.waysize = isize / c->icache.ways;
	c->icache.waybit = (u8)lowest_bit(c->icache.waysize);
	c->icache.flags = (config & conf_vi) ? MIPS_CACHE_VTAG : 0;

	unsigned int dl = (config1 >> 10) & 7;
	if (dl == 7)
		return "Invalid dcache line size";
	c->dcache.linesz = dl ? 2 << dl : 0;
	unsigned int dsets = 32u << (((config1 >> 13) + 1) & 7);
	c->dcache.ways = 1 + ((config1 >> 7) & 7);
	u32 dsize = dsets * c->dcache.ways * c->dcache.linesz;
	c->dcache.waysize = dsize / c->dcache.ways;
	c->dcache.waybit = (u8)lowest_bit(c->dcache.waysize);
	c->dcache.flags = c->dcache.waysize > page_size ? MIPS_CACHE_ALIASES : 0;

	c->options |= MIPS_CPU_PREFETCH;

	if (((prid >> 8) & 0xff) == 0x04 && (prid & 0xff) < 0x40 && !(config & conf_sc) &&
	    c->icache.linesz != 16)
		return "Improper R4000SC processor configuration detected";

	c->icache.sets = c->icache.linesz ? isize / (c->icache.linesz * c->icache.ways) : 0;
	c->dcache.sets = c->dcache.linesz ? dsize / (c->dcache.linesz * c->dcache.ways) : 0;
	return nullptr;
}

void r4k_blast_dcache_page_dc64(unsigned long page)
{
	for (unsigned long a = page; a < page + page_size; a += 32 * line) {
		trace(hit_writeback_inv_d, a, 32);
		__asm__ __volatile__(CACHE_32 : : "r"(a), "i"(hit_writeback_inv_d) : "memory");
	}
}

void r4k___flush_cache_all(void)
{
	on_each_cpu(local_flush_cache_all, nullptr);
}

void r4k_flush_cache_mm(mm_struct *mm)
{
	on_each_cpu(local_flush_cache_mm, mm);
}

void r4k_flush_cache_range(vm_area_struct *vma, unsigned long, unsigned long)
{
	on_each_cpu(local_flush_cache_range, vma);
}

void local_r4k_flush_icache_range(unsigned long start, unsigned long end)
{
	if (end <= start)
		return;
	if (end - start < dcache_size)
		protected_range<hit_writeback_inv_d>(start, end);
	else
		r4k_blast_dcache();
	if (end - start > icache_size)
		r4k_blast_icache();
	else
		protected_range<hit_invalidate_i>(start, end);
}

void r4k_flush_icache_range(unsigned long start, unsigned long end)
{
	range_args r = { start, end };
	on_each_cpu(local_flush_icache_range_ipi, &r);
	if (cpu_data[0].isa_level & MIPS_CPU_ISA_R6)
		instruction_hazard();
}

void r4k__flush_cache_vmap(void)
{
	r4k_blast_dcache();
}

void r4k__flush_cache_vunmap(void)
{
	r4k_blast_dcache();
}

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size)
{
	if (size <= 0)
		return;
	range_args r = { vaddr, vaddr + (unsigned long)size };
	on_each_cpu(local_flush_kernel_vmap_range, &r);
}

void r4k_flush_cache_sigtramp(unsigned long addr)
{
	on_each_cpu(local_flush_cache_sigtramp, &addr);
}

void r4k_flush_icache_all(void) {}

void local_r4k_flush_data_cache_page(void *addr)
{
	r4k_blast_dcache_page((unsigned long)addr);
}

void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size)
{
	BUG_ON(size == 0);
	if (size >= dcache_size)
		r4k_blast_dcache();
	else
		range_by_line<hit_writeback_inv_d>(addr, addr + size);
	sync();
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size)
{
	BUG_ON(size == 0);
	if (size >= dcache_size)
		r4k_blast_dcache();
	else
		range_by_line<hit_invalidate_d>(addr, addr + size);
	sync();
}

void r4k_cache_error_setup(void)
{
	set_uncached_handler(0x100, except_vec2_generic, 0x80);
}

u32 vtrl_inv_prefetch(unsigned long, unsigned long)
{
	unsigned long base = (read_c0_vmips(6) & 0xfffc0000u) | 0x80000000u;
	volatile void *pfc = (volatile void *)(uintptr_t)base;
	iowrite32(ioread32(pfc) | pfc_discard, pfc);
	return ioread32(pfc);
}

void vtrl_get_cache_info(vtrl_cache_info *info)
{
	info->max_writeback = 64;
	info->max_writethrough = 256;
	info->prefetch_enabled = 1;
}

void r4k_cache_init(void)
{
	cpuinfo_mips &c = this_cpu_data();

	const char *why = r4k_probe_pcache(&c, read_c0_config(), read_c0_core_config1(),
					   read_c0_prid());
	if (why)
		panic("%s", why);
	icache_size = (unsigned long)c.icache.waysize * c.icache.ways;
	dcache_size = (unsigned long)c.dcache.waysize * c.dcache.ways;

	printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
	       (long)(icache_size >> 10), c.icache.flags & MIPS_CACHE_VTAG ? "VIVT" : "VIPT",
	       way_name(c.icache.ways), c.icache.linesz);
	printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n",
	       (long)(dcache_size >> 10), way_name(c.dcache.ways),
	       c.dcache.flags & MIPS_CACHE_PINDEX ? "PIPT" : "VIPT",
	       c.dcache.flags & MIPS_CACHE_ALIASES ? "cache aliases" : "no aliases",
	       c.dcache.linesz);

	probe_scache(c);

	r4k_blast_dcache = blast_dcache64;
	r4k_blast_icache = blast_icache64;
	r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
	r4k_blast_icache_page = blast_icache64_page;
	if (!scache_size) {
		r4k_blast_scache = cache_noop;
		r4k_blast_scache_page = scache_page_noop;
	}

	unsigned long colour = c.dcache.linesz ? (unsigned long)c.dcache.sets * c.dcache.linesz - 1 : 0;
	shm_align_mask = colour > 0xfff ? colour : 0xfff;

	flush_cache_all = cache_noop;
	__flush_cache_all = r4k___flush_cache_all;
	flush_cache_mm = r4k_flush_cache_mm;
	flush_cache_range = r4k_flush_cache_range;
	flush_cache_page = r4k_flush_cache_page;
	flush_icache_range = r4k_flush_icache_range;
	local_flush_icache_range = local_r4k_flush_icache_range;
	__flush_cache_vmap = r4k__flush_cache_vmap;
	__flush_cache_vunmap = r4k__flush_cache_vunmap;
	__flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
	flush_cache_sigtramp = r4k_flush_cache_sigtramp;
	flush_icache_all = r4k_flush_icache_all;
	local_flush_data_cache_page = local_r4k_flush_data_cache_page;
	flush_data_cache_page = r4k_blast_dcache_page;
	_dma_cache_wback_inv = r4k_dma_cache_wback_inv;
	_dma_cache_wback = r4k_dma_cache_wback_inv;
	_dma_cache_inv = r4k_dma_cache_inv;

	build_clear_page();
	build_copy_page();

	/* The generated page routines and whatever ran before are now in memory. */
	r4k_blast_dcache();
	r4k_blast_icache();

	coherency_setup();
	board_cache_error_setup = r4k_cache_error_setup;

	flush_data_cache_page = r4k_blast_dcache_page;
}

int __init cca_setup(char *str)
{
	get_option(&str, &cca);
	return 0;
}
early_param("cca", cca_setup);

} // extern "C"

/* The caches need no power-management hooks: registers nothing. */
extern "C" int __init r4k_cache_init_pm(void)
{
	return 0;
}
arch_initcall(r4k_cache_init_pm);
