/*
 * The generator of clear_page and copy_page.  At start-up the two routines
 * are written with the micro-assembler into the spaces reserved for them
 * in the kernel text (page-funcs.S): loops unrolled to 64 bytes per
 * iteration, prefetching ahead of the loads and stores when the processor
 * has prefetch hints, and finishing the last lines of the page without
 * prefetching so that nothing beyond the page is touched.  The parameters
 * come from cpu_data.  The caller makes the code visible to instruction
 * fetch afterwards (the cache set-up flushes both caches right after).
 */
#include <asm/page.h>
#include <asm/uasm.h>
#include <asm/cpu-info.h>
#include <vexor/bug.h>
#include <vexor/irqflags.h>

namespace {

/* Registers of the generated routines. */
enum : unsigned int {
	ZERO = 0,
	A0 = 4,                  /* destination */
	A1 = 5,                  /* source */
	A2 = 6,                  /* loop end */
	T0 = 8, T1 = 9, T2 = 10, T3 = 11,
	T9 = 25,                 /* large constants */
	RA = 31,
};

constexpr long page_size = 4096;
constexpr unsigned int clear_page_words = 74;
constexpr unsigned int copy_page_words = 338;

/* Prefetch hints and cache operations. */
constexpr unsigned int pref_load_streamed = 4;
constexpr unsigned int pref_store_streamed = 5;
constexpr unsigned int pref_prepare_for_store = 30;
constexpr unsigned int create_dirty_excl_d = 0x0d;
constexpr unsigned int create_dirty_excl_sd = 0x0f;

enum label_id {
	label_clear_nopref = 1,
	label_clear_pref,
	label_copy_nopref,
	label_copy_pref_both,
	label_copy_pref_store,
};

/* Generation parameters, fixed by the first build. */
constinit int clear_word_size;
constinit int copy_word_size;
constinit int cache_line_size;
constinit int half_clear_loop_size;
constinit int half_copy_loop_size;
constinit int pref_bias_clear_store;
constinit int pref_bias_copy_load;
constinit int pref_bias_copy_store;
constinit unsigned int pref_src_mode;
constinit unsigned int pref_dst_mode;

/* Shared by the two builders; each ends its records with a zero one. */
constinit uasm_label labels[5] = {};
constinit uasm_reloc relocs[5] = {};

constinit int clear_page_built;
constinit int copy_page_built;

constexpr int min(int a, int b) { return a < b ? a : b; }
constexpr int max(int a, int b) { return a > b ? a : b; }

/* Whether this caller is the first: an atomic exchange, or a masked one without ll/sc. */
bool first_build(int *flag)
{
	if (cpu_has_llsc)
		return __atomic_exchange_n(flag, 1, __ATOMIC_ACQ_REL) == 0;
	unsigned long flags;
	local_irq_save(flags);
	int old = *flag;
	*flag = 1;
	local_irq_restore(flags);
	return old == 0;
}

void set_prefetch_parameters(void)
{
	const cpuinfo_mips &c = cpu_data[0];
	clear_word_size = c.isa_level & MIPS_CPU_ISA_64BIT ? 8 : 4;
	copy_word_size = 4;

	if (c.options & MIPS_CPU_PREFETCH) {
		cache_line_size = 64;
		pref_bias_clear_store = 128;
		pref_bias_copy_load = 256;
		pref_bias_copy_store = 128;
		pref_src_mode = pref_load_streamed;
		pref_dst_mode = c.isa_level & MIPS_CPU_ISA_R6 ? pref_store_streamed : pref_prepare_for_store;
	} else if (c.options & MIPS_CPU_CACHE_CDEX_S) {
		cache_line_size = 0;
	} else if (c.options & MIPS_CPU_CACHE_CDEX_P) {
		cache_line_size = 64;
	}

	half_clear_loop_size = min(16 * clear_word_size, max(cache_line_size / 2, 4 * clear_word_size));
	half_copy_loop_size = min(64, max(cache_line_size / 2, 16));
}

void pg_addiu(u32 **buf, unsigned int reg1, unsigned int reg2, long off)
{
	if (off > 0x7fff) {
		uasm_i_lui(buf, T9, uasm_rel_hi(off));
		uasm_i_addiu(buf, T9, T9, uasm_rel_lo(off));
		uasm_i_addu(buf, reg1, reg2, T9);
	} else {
		uasm_i_addiu(buf, reg1, reg2, off);
	}
}

/* A prefetch goes with the first word of each line, and only where its offset can be encoded. */
bool pref_at(int bias, int off)
{
	if (!cache_line_size || off % cache_line_size)
		return false;
	if (cpu_data[0].isa_level & MIPS_CPU_ISA_R6 && (bias + off < -256 || bias + off > 255))
		return false;
	return true;
}

/*
 * Prepare the destination line; without a store bias, create it dirty
 * instead when one loop half is half a line.
 */
void store_pref(u32 **buf, int bias, int half, int off)
{
	if (!pref_at(bias, off))
		return;
	if (bias) {
		uasm_i_pref(buf, pref_dst_mode, bias + off, A0);
	} else if (cache_line_size == 2 * half) {
		unsigned int op = cpu_data[0].options & MIPS_CPU_CACHE_CDEX_S ? create_dirty_excl_sd
									      : create_dirty_excl_d;
		uasm_i_cache(buf, op, off, A0);
	}
}

void load_pref(u32 **buf, int off)
{
	if (pref_bias_copy_load && pref_at(pref_bias_copy_load, off))
		uasm_i_pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

void clear_store(u32 **buf, int off)
{
	if (clear_word_size == 8)
		uasm_i_sd(buf, ZERO, off, A0);
	else
		uasm_i_sw(buf, ZERO, off, A0);
}

/* a2 = a0 + (page size - bias): an ori on the aligned page where it fits. */
void set_loop_end(u32 **buf, long bias)
{
	long off = page_size - bias;
	if (bias && off <= 0xffff)
		uasm_i_ori(buf, A2, A0, (unsigned long)off);
	else
		pg_addiu(buf, A2, A0, off);
}

/* One 2 x half-byte iteration of clear_page; the last store fills the branch's delay slot. */
void build_clear_loop(u32 **buf, uasm_label **l, uasm_reloc **r, int lid, bool pref)
{
	const int half = half_clear_loop_size, w = clear_word_size, bias = pref_bias_clear_store;
	uasm_build_label(l, *buf, lid);
	for (int off = 0; off < half; off += w) {
		if (pref)
			store_pref(buf, bias, half, off);
		clear_store(buf, off);
	}
	pg_addiu(buf, A0, A0, 2 * half);
	for (int off = -half; off < 0; off += w) {
		if (pref)
			store_pref(buf, bias, half, off);
		if (off == -w)
			uasm_il_bne(buf, r, A0, A2, lid);
		clear_store(buf, off);
	}
}

void build_copy_loads(u32 **buf, int off, bool pref)
{
	const unsigned int regs[] = { T0, T1, T2, T3 };
	for (int i = 0; i < 4; i++) {
		if (pref)
			load_pref(buf, off + i * copy_word_size);
		uasm_i_lw(buf, regs[i], off + i * copy_word_size, A1);
	}
}

/* The four stores; with a label, the loop branch goes before the last one. */
void build_copy_stores(u32 **buf, uasm_reloc **r, int off, bool pref, int lid)
{
	const unsigned int regs[] = { T0, T1, T2, T3 };
	for (int i = 0; i < 4; i++) {
		if (pref)
			store_pref(buf, pref_bias_copy_store, half_copy_loop_size, off + i * copy_word_size);
		if (lid && i == 3)
			uasm_il_bne(buf, r, A2, A0, lid);
		uasm_i_sw(buf, regs[i], off + i * copy_word_size, A0);
	}
}

void build_copy_loop(u32 **buf, uasm_label **l, uasm_reloc **r, int lid, bool lpref, bool spref)
{
	const int half = half_copy_loop_size, step = 4 * copy_word_size;
	uasm_build_label(l, *buf, lid);
	for (int off = 0; off < half; off += step) {
		build_copy_loads(buf, off, lpref);
		build_copy_stores(buf, r, off, spref, 0);
	}
	pg_addiu(buf, A1, A1, 2 * half);
	pg_addiu(buf, A0, A0, 2 * half);
	for (int off = -half; off < 0; off += step) {
		build_copy_loads(buf, off, lpref);
		build_copy_stores(buf, r, off, spref, off + step == 0 ? lid : 0);
	}
}

void reset_records(void)
{
	for (auto &l : labels)
		l = {};
	for (auto &r : relocs)
		r = {};
}

} // namespace

extern "C" {

void build_clear_page(void)
{
	if (!first_build(&clear_page_built))
		return;

	u32 *start = reinterpret_cast<u32 *>(&clear_page), *buf = start;
	reset_records();
	uasm_label *l = labels;
	uasm_reloc *r = relocs;

	set_prefetch_parameters();
	const int bias = pref_bias_clear_store;
	BUG_ON(bias % (2 * clear_word_size) || bias > page_size);

	set_loop_end(&buf, bias);
	if (cache_line_size)
		for (int off = -min(8, bias / cache_line_size) * cache_line_size; off < 0;
		     off += cache_line_size)
			store_pref(&buf, bias, half_clear_loop_size, off);

	build_clear_loop(&buf, &l, &r, label_clear_pref, true);
	if (bias) {
		pg_addiu(&buf, A2, A0, bias);
		build_clear_loop(&buf, &l, &r, label_clear_nopref, false);
	}
	uasm_i_jr(&buf, RA);
	uasm_i_nop(&buf);

	BUG_ON(buf > start + clear_page_words);
	uasm_resolve_relocs(relocs, labels);
}

void build_copy_page(void)
{
	if (!first_build(&copy_page_built))
		return;

	u32 *start = reinterpret_cast<u32 *>(&copy_page), *buf = start;
	reset_records();
	uasm_label *l = labels;
	uasm_reloc *r = relocs;

	set_prefetch_parameters();
	const int bl = pref_bias_copy_load, bs = pref_bias_copy_store;
	const int unit = 8 * copy_word_size;
	BUG_ON(bl % unit || bs % unit || bl > page_size || bs > bl);

	set_loop_end(&buf, bl);
	if (cache_line_size) {
		for (int off = -min(8, bl / cache_line_size) * cache_line_size; off < 0;
		     off += cache_line_size)
			load_pref(&buf, off);
		for (int off = -min(8, bs / cache_line_size) * cache_line_size; off < 0;
		     off += cache_line_size)
			store_pref(&buf, bs, half_copy_loop_size, off);
	}

	build_copy_loop(&buf, &l, &r, label_copy_pref_both, true, true);
	if (bl - bs) {
		pg_addiu(&buf, A2, A0, bl - bs);
		build_copy_loop(&buf, &l, &r, label_copy_pref_store, false, true);
	}
	if (bs) {
		pg_addiu(&buf, A2, A0, bs);
		build_copy_loop(&buf, &l, &r, label_copy_nopref, false, false);
	}
	uasm_i_jr(&buf, RA);
	uasm_i_nop(&buf);

	BUG_ON(buf > start + copy_page_words);
	uasm_resolve_relocs(relocs, labels);
}

} // extern "C"
