/*
 * The TLB exception handlers, generated at start-up for the processor
 * found: the refill handler at the refill vector (rebuilt on every CPU),
 * the load, store and modify fast paths and tlbmiss_handler_setup_pgd in
 * the spaces reserved by tlbex-fault.S (built once).  They walk the
 * two-level page tables (1024-entry directory, 1024-entry tables, even/odd
 * entry pairs) and set the accessed/valid/modified/dirty bits with
 * LL/SC.  Relies on the micro-assembler, cpu_data, ebase and the cache
 * layer's instruction-cache flush.
 */
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uasm.h>
#include <asm/cpu-info.h>
#include <asm/cacheflush.h>
#include <asm/traps.h>
#ifndef VEXOR_HOST_TEST
#include <asm/mipsregs.h>
#endif
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/string.h>

extern "C" {
alignas(8) unsigned long pgd_current[2];
alignas(64) u32 handler_reg_save[2][16];
}

namespace {

/* Registers. */
constexpr unsigned int reg_zero = 0, reg_at = 1, reg_v0 = 2, reg_a0 = 4, reg_a1 = 5, reg_a2 = 6;
constexpr unsigned int reg_k0 = 26, reg_k1 = 27, reg_ra = 31;

/* CP0 registers. */
constexpr unsigned int c0_index = 0, c0_entrylo0 = 2, c0_entrylo1 = 3, c0_context = 4;
constexpr unsigned int c0_badvaddr = 8, c0_kscratch = 31;

/* Entry bits the fast paths test and set. */
constexpr unsigned long pte_present = 1u << 0, pte_read = 1u << 1, pte_write = 1u << 2;
constexpr unsigned long pte_accessed = 1u << 3, pte_modified = 1u << 4;
constexpr unsigned long pte_valid = 1u << 6, pte_dirty = 1u << 7;
constexpr unsigned long entrylo_valid = 1u << 1;	/* V, once shifted into EntryLo */

constexpr int refill_max_insns = 64;
constexpr u32 prid_4kc = 0x018000;
constexpr unsigned int nr_possible_cpus = 2;

enum label_id {
	label_leave = 1,
	label_restart,
	label_nopage_tlbl,
	label_nopage_tlbs,
	label_nopage_tlbm,
	label_tlbl_goaround,
};

u32 tlb_handler[128];
u32 final_handler[64];
uasm_label labels[128];
uasm_reloc relocs[128];

int scratch_reg = -1;
int pgd_reg = -1;
unsigned int kscratch_used_mask;
bool run_once;

/* What the processor found changes in the code. */
struct cpu_choice {
	bool r6;		/* EHB before TLB writes */
	bool m4kc;		/* no-op before TLB writes, late probe in the load path */
	bool rixi32;		/* read/execute inhibit on a 32-bit ISA: rotate, not shift */
	bool rixiex;		/* distinct exception codes for the inhibits */
	bool htw;		/* hardware page-table walker */
};

cpu_choice choice()
{
	const cpuinfo_mips &c = cpu_data[0];
	return {
		.r6 = (c.isa_level & MIPS_CPU_ISA_R6) != 0,
		.m4kc = (c.processor_id & 0xffff00) == prid_4kc,
		.rixi32 = (c.options & MIPS_CPU_RIXI) && !(c.isa_level & MIPS_CPU_ISA_64BIT),
		.rixiex = (c.options & MIPS_CPU_RIXIEX) != 0,
		.htw = (c.options & MIPS_CPU_HTW) != 0,
	};
}

long addr_of(const void *p)
{
	return (long)(unsigned long)p;
}

void reset_fixups()
{
	memset(labels, 0, sizeof(labels));
	memset(relocs, 0, sizeof(relocs));
}

void build_tlb_write_entry(u32 **p, const cpu_choice &c, bool random)
{
	if (c.r6)
		uasm_i_sll(p, 0, 0, 3);	/* ehb */
	else if (c.m4kc)
		uasm_i_nop(p);
	if (random)
		uasm_i_tlbwr(p);
	else
		uasm_i_tlbwi(p);
}

void build_convert_pte_to_entrylo(u32 **p, const cpu_choice &c, unsigned int reg)
{
	if (c.rixi32)
		uasm_i_rotr(p, reg, reg, 5);
	else
		uasm_i_srl(p, reg, reg, 5);
}

/*
 * ptr = address of the directory entry of BadVAddr, through this CPU's
 * pgd_current word (or the KScratch copy); tmp ends holding junk.
 */
void build_get_pgde(u32 **p, unsigned int tmp, unsigned int ptr)
{
	if (pgd_reg != -1) {
		uasm_i_mfc0(p, ptr, c0_kscratch, (unsigned int)pgd_reg);
		uasm_i_mfc0(p, tmp, c0_badvaddr, 0);
	} else {
		uasm_i_mfc0(p, ptr, c0_context, 0);
		UASM_i_LA_mostly(p, tmp, addr_of(pgd_current));
		uasm_i_srl(p, ptr, ptr, 23);
		uasm_i_addu(p, ptr, tmp, ptr);
		uasm_i_mfc0(p, tmp, c0_badvaddr, 0);
		uasm_i_lw(p, ptr, uasm_rel_lo(addr_of(pgd_current)), ptr);
	}
	uasm_i_srl(p, tmp, tmp, 22);
	uasm_i_sll(p, tmp, tmp, 2);
	uasm_i_addu(p, ptr, ptr, tmp);
}

/* Both entries of the pair at ptr (even entry) into EntryLo0/1. */
void build_update_entries(u32 **p, const cpu_choice &c, unsigned int tmp, unsigned int ptr)
{
	uasm_i_lw(p, tmp, 0, ptr);
	uasm_i_lw(p, ptr, 4, ptr);
	build_convert_pte_to_entrylo(p, c, tmp);
	uasm_i_mtc0(p, tmp, c0_entrylo0, 0);
	build_convert_pte_to_entrylo(p, c, ptr);
	uasm_i_mtc0(p, ptr, c0_entrylo1, 0);
}

void build_setup_pgd()
{
	u32 *p = tlbmiss_handler_setup_pgd_start;
	memset(p, 0, sizeof(tlbmiss_handler_setup_pgd_start));
	pgd_reg = allocate_kscratch();

	uasm_i_mfc0(&p, reg_a1, c0_context, 0);
	uasm_i_srl(&p, reg_a1, reg_a1, 23);
	UASM_i_LA_mostly(&p, reg_a2, addr_of(pgd_current));
	uasm_i_addu(&p, reg_a2, reg_a2, reg_a1);
	uasm_i_sw(&p, reg_a0, uasm_rel_lo(addr_of(pgd_current)), reg_a2);
	uasm_i_jr(&p, reg_ra);
	if (pgd_reg != -1)
		uasm_i_mtc0(&p, reg_a0, c0_kscratch, (unsigned int)pgd_reg);
	else
		uasm_i_nop(&p);
	if (p > tlbmiss_handler_setup_pgd_start + TLBMISS_SETUP_PGD_INSNS)
		panic("tlbmiss_handler_setup_pgd space exceeded");
}

void build_r4000_tlb_refill_handler()
{
	const cpu_choice c = choice();
	u32 *p = tlb_handler;
	memset(tlb_handler, 0, sizeof(tlb_handler));
	memset(final_handler, 0, sizeof(final_handler));
	reset_fixups();

	build_get_pgde(&p, reg_k0, reg_k1);
	uasm_i_mfc0(&p, reg_k0, c0_context, 0);
	uasm_i_lw(&p, reg_k1, 0, reg_k1);
	uasm_i_srl(&p, reg_k0, reg_k0, 1);
	uasm_i_andi(&p, reg_k0, reg_k0, 0xff8);
	uasm_i_addu(&p, reg_k1, reg_k1, reg_k0);
	build_update_entries(&p, c, reg_k0, reg_k1);
	build_tlb_write_entry(&p, c, true);
	uasm_i_eret(&p);

	if (p - tlb_handler > refill_max_insns)
		panic("TLB refill handler space exceeded");
	uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
	uasm_resolve_relocs(relocs, labels);
	memcpy((void *)ebase, final_handler, sizeof(final_handler));
	local_flush_icache_range(ebase, ebase + sizeof(final_handler));
}

/* The working registers of a fast path and where $1/$2 are kept. */
struct work_regs {
	unsigned int r1, r2, r3;
};

work_regs build_get_work_registers(u32 **p)
{
	if (scratch_reg >= 0) {
		uasm_i_mtc0(p, reg_at, c0_kscratch, (unsigned int)scratch_reg);
		return { reg_k0, reg_k1, reg_at };
	}
	if (nr_possible_cpus > 1) {
		uasm_i_mfc0(p, reg_k0, c0_context, 0);
		uasm_i_srl(p, reg_k0, reg_k0, 25);
		uasm_i_sll(p, reg_k0, reg_k0, 6);
		UASM_i_LA(p, reg_k1, addr_of(handler_reg_save));
		uasm_i_addu(p, reg_k0, reg_k0, reg_k1);
	} else {
		UASM_i_LA(p, reg_k0, addr_of(handler_reg_save));
	}
	uasm_i_sw(p, reg_at, 0, reg_k0);
	uasm_i_sw(p, reg_v0, 4, reg_k0);
	return { reg_k1, reg_at, reg_v0 };
}

void build_restore_work_registers(u32 **p)
{
	if (scratch_reg >= 0) {
		uasm_i_mfc0(p, reg_at, c0_kscratch, (unsigned int)scratch_reg);
		return;
	}
	uasm_i_lw(p, reg_at, 0, reg_k0);
	uasm_i_lw(p, reg_v0, 4, reg_k0);
}

void build_tlb_probe_entry(u32 **p)
{
	uasm_i_tlbp(p);
}

work_regs build_tlbchange_handler_head(u32 **p, uasm_label **l, uasm_reloc **r, const cpu_choice &c)
{
	work_regs w = build_get_work_registers(p);
	build_get_pgde(p, w.r1, w.r2);
	uasm_i_mfc0(p, w.r1, c0_badvaddr, 0);
	uasm_i_lw(p, w.r2, 0, w.r2);
	uasm_i_srl(p, w.r1, w.r1, 10);
	uasm_i_andi(p, w.r1, w.r1, 0xffc);
	uasm_i_addu(p, w.r2, w.r2, w.r1);
	uasm_build_label(l, *p, label_restart);
	uasm_i_ll(p, w.r1, 0, w.r2);
	if (!c.m4kc)
		build_tlb_probe_entry(p);
	if (c.htw) {
		uasm_i_sll(p, 0, 0, 3);	/* ehb */
		uasm_i_mfc0(p, w.r3, c0_index, 0);
		uasm_il_bltz(p, r, w.r3, label_leave);
		uasm_i_nop(p);
	}
	return w;
}

void build_tlbchange_handler_tail(u32 **p, uasm_label **l, const cpu_choice &c, const work_regs &w)
{
	uasm_i_ori(p, w.r2, w.r2, 4);
	uasm_i_xori(p, w.r2, w.r2, 4);
	build_update_entries(p, c, w.r1, w.r2);
	build_tlb_write_entry(p, c, false);
	uasm_build_label(l, *p, label_leave);
	build_restore_work_registers(p);
	uasm_i_eret(p);
}

/* Sets bits in the entry; a lost store-conditional starts again from the ll. */
void iPTE_SW(u32 **p, uasm_reloc **r, const work_regs &w, unsigned long bits)
{
	uasm_i_ori(p, w.r1, w.r1, bits);
	uasm_i_sc(p, w.r1, 0, w.r2);
	uasm_il_beqz(p, r, w.r1, label_restart);
	uasm_i_nop(p);
}

void build_nopage(u32 **p, uasm_label **l, int lab, void (*slow)(void))
{
	uasm_build_label(l, *p, lab);
	build_restore_work_registers(p);
	uasm_i_j(p, (unsigned long)slow & 0x0fffffff);
	uasm_i_nop(p);
}

void check_space(u32 *p, u32 *start, const char *what)
{
	if (p > start + TLB_FASTPATH_INSNS)
		panic("TLB %s handler fastpath space exceeded", what);
	uasm_resolve_relocs(relocs, labels);
}

void build_r4000_tlb_load_handler()
{
	const cpu_choice c = choice();
	u32 *p = handle_tlbl;
	uasm_label *l = labels;
	uasm_reloc *r = relocs;
	memset(handle_tlbl, 0, sizeof(handle_tlbl));
	reset_fixups();

	work_regs w = build_tlbchange_handler_head(&p, &l, &r, c);
	if (c.rixi32) {
		uasm_i_andi(&p, w.r3, w.r1, pte_present);
		uasm_il_beqz(&p, &r, w.r3, label_nopage_tlbl);
	} else {
		uasm_i_andi(&p, w.r3, w.r1, pte_present | pte_read);
		uasm_i_xori(&p, w.r3, w.r3, pte_present | pte_read);
		uasm_il_bnez(&p, &r, w.r3, label_nopage_tlbl);
	}
	/* The delay slot is whatever comes next. */
	if (c.m4kc)
		build_tlb_probe_entry(&p);
	if (c.rixi32 && !c.rixiex) {
		/* An execute-inhibit miss on a valid entry is a fault, not a refill. */
		uasm_i_andi(&p, w.r3, w.r1, pte_valid);
		uasm_il_beqz(&p, &r, w.r3, label_tlbl_goaround);
		uasm_i_nop(&p);
		uasm_i_tlbr(&p);
		uasm_i_sll(&p, 0, 0, 3);	/* ehb */
		uasm_i_andi(&p, w.r3, w.r2, 4);
		uasm_i_beq(&p, w.r3, reg_zero, 8);
		uasm_i_mfc0(&p, w.r3, c0_entrylo0, 0);
		uasm_i_mfc0(&p, w.r3, c0_entrylo1, 0);
		uasm_i_andi(&p, w.r3, w.r3, entrylo_valid);
		uasm_il_bnez(&p, &r, w.r3, label_nopage_tlbl);
		uasm_i_nop(&p);
		uasm_build_label(&l, p, label_tlbl_goaround);
	}
	iPTE_SW(&p, &r, w, pte_accessed | pte_valid);
	build_tlbchange_handler_tail(&p, &l, c, w);
	build_nopage(&p, &l, label_nopage_tlbl, tlb_do_page_fault_0);
	check_space(p, handle_tlbl, "load");
}

void build_r4000_tlb_store_handler()
{
	const cpu_choice c = choice();
	u32 *p = handle_tlbs;
	uasm_label *l = labels;
	uasm_reloc *r = relocs;
	memset(handle_tlbs, 0, sizeof(handle_tlbs));
	reset_fixups();

	work_regs w = build_tlbchange_handler_head(&p, &l, &r, c);
	uasm_i_andi(&p, w.r3, w.r1, pte_present | pte_write);
	uasm_i_xori(&p, w.r3, w.r3, pte_present | pte_write);
	uasm_il_bnez(&p, &r, w.r3, label_nopage_tlbs);
	uasm_i_nop(&p);
	/* tlbwi needs the probe's index on every core. */
	if (c.m4kc)
		build_tlb_probe_entry(&p);
	iPTE_SW(&p, &r, w, pte_accessed | pte_modified | pte_valid | pte_dirty);
	build_tlbchange_handler_tail(&p, &l, c, w);
	build_nopage(&p, &l, label_nopage_tlbs, tlb_do_page_fault_1);
	check_space(p, handle_tlbs, "store");
}

void build_r4000_tlb_modify_handler()
{
	const cpu_choice c = choice();
	u32 *p = handle_tlbm;
	uasm_label *l = labels;
	uasm_reloc *r = relocs;
	memset(handle_tlbm, 0, sizeof(handle_tlbm));
	reset_fixups();

	work_regs w = build_tlbchange_handler_head(&p, &l, &r, c);
	uasm_i_srl(&p, w.r3, w.r1, 2);
	uasm_i_andi(&p, w.r3, w.r3, 1);
	uasm_il_beqz(&p, &r, w.r3, label_nopage_tlbm);
	/* The delay slot is whatever comes next. */
	if (c.m4kc)
		build_tlb_probe_entry(&p);
	iPTE_SW(&p, &r, w, pte_accessed | pte_modified | pte_valid | pte_dirty);
	build_tlbchange_handler_tail(&p, &l, c, w);
	build_nopage(&p, &l, label_nopage_tlbm, tlb_do_page_fault_1);
	check_space(p, handle_tlbm, "modify");
}

#ifndef VEXOR_HOST_TEST
void config_htw_params()
{
	unsigned int pwfield = __read_32bit_c0_register(5, 6);
	pwfield = (pwfield & 0xc0fff03f) | 0x16000305;
	__write_32bit_c0_register(5, 6, pwfield);
	ehb();
	pwfield = __read_32bit_c0_register(5, 6);
	if ((pwfield & 0x3f) != 5) {
		pr_warn("Unsupported PTEI field value: 0x%lx. HTW will not be enabled", 5UL);
		cpu_data[0].options &= ~MIPS_CPU_HTW;
		return;
	}
	bool pg_bit29 = (__read_32bit_c0_register(5, 1) >> 29) & 1;
	__write_32bit_c0_register(5, 7, pg_bit29 ? 0x0a000281u : 0x0a000280u);
	__write_32bit_c0_register(6, 6, 0x80000000u);
	ehb();
	pr_info("Hardware Page Table Walker enabled\n");
}
#else
void config_htw_params() {}
#endif

} // namespace

extern "C" {

int allocate_kscratch(void)
{
	unsigned int a = cpu_data[0].kscratch_mask & ~kscratch_used_mask;
	if (!a)
		return -1;
	int r = __builtin_ctz(a);
	kscratch_used_mask |= 1u << r;
	return r;
}

void flush_tlb_handlers(void)
{
	local_flush_icache_range((unsigned long)tlbmiss_handler_setup_pgd_start,
				 (unsigned long)(tlbmiss_handler_setup_pgd_start + TLBMISS_SETUP_PGD_INSNS));
	local_flush_icache_range((unsigned long)handle_tlbm, (unsigned long)(handle_tlbm + TLB_FASTPATH_INSNS));
	local_flush_icache_range((unsigned long)handle_tlbs, (unsigned long)(handle_tlbs + TLB_FASTPATH_INSNS));
	local_flush_icache_range((unsigned long)handle_tlbl, (unsigned long)(handle_tlbl + TLB_FASTPATH_INSNS));
}

void build_tlb_refill_handler(void)
{
	if (!run_once) {
		scratch_reg = allocate_kscratch();
		build_setup_pgd();
		build_r4000_tlb_load_handler();
		build_r4000_tlb_store_handler();
		build_r4000_tlb_modify_handler();
		flush_tlb_handlers();
		run_once = true;
	}
	build_r4000_tlb_refill_handler();
	if (cpu_data[0].options & MIPS_CPU_HTW)
		config_htw_params();
}

} // extern "C"
