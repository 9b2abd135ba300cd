/*
 * Installing the exception vectors: the exception base, the handler of
 * each exception code (exception_handlers, read by the general vector in
 * genex.S), the per-CPU exception state of coprocessor 0 and the platform
 * hooks that may move or add vectors.  Relies on cpu_data for what the
 * processor has, on asm/traps.h for the entries, on the cache operations
 * to make copied vectors visible and on the exception tables for the
 * bus-error table.
 */
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/cmpxchg.h>
#include <asm/mipsmt.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <vexor/irqflags.h>
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <asm/tlbex.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <vexor/extable.h>
#include <vexor/init.h>
#include <vexor/notifier.h>
#include <vexor/panic.h>
#include <vexor/bug.h>
#include <vexor/string.h>
#include <vexor/start.h>
#include <asm/idle.h>
#include <asm/time.h>
#include <limits.h>

extern "C" {

unsigned long ebase;
unsigned long exception_handlers[32];
unsigned int vced_count, vcei_count;

void (*board_ebase_setup)(void);
void (*board_be_init)(void);
void (*board_ejtag_handler_setup)(void);
void (*board_nmi_handler_setup)(void);
void (*board_cache_error_setup)(void);
}

namespace {

constexpr unsigned long kseg0_base = 0x80000000UL;
constexpr unsigned long kseg1_base = 0xa0000000UL;

/* Status bits cleared for the kernel: CU1-3, MX, RE, FR, BEV, TS, KX, SX, UX. */
constexpr unsigned int status_clear = 0xf76000e0;
constexpr unsigned int st0_mx = 1u << 24;
constexpr unsigned int st0_xx = 1u << 31;
constexpr unsigned int cause_iv = 1u << 23;
constexpr unsigned int hwrena_ulr = 1u << 29;

/* Coprocessor-2 events nobody else claims: the lowest priority. */
notifier default_cu2_notifier = { .callback = default_cu2_call, .next = nullptr, .priority = INT_MIN };

const cpuinfo_mips &this_cpu_data()
{
	u32 cpu = current_thread_info()->cpu;
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

bool has(u64 option)
{
	return (this_cpu_data().options & option) != 0;
}

unsigned int read_c0_hwrena()
{
	return __read_32bit_c0_register(7, 0);
}

void write_c0_hwrena(unsigned int v)
{
	__write_32bit_c0_register(7, 0, v);
}

void write_c0_cause(unsigned int v)
{
	__write_32bit_c0_register(13, 0, v);
}

void set_cause_iv()
{
	if (this_cpu_data().ases & MIPS_ASE_MIPSMT) {
		unsigned long flags;
		local_irq_save(flags);
		unsigned int vpflags = mips_mt_stop_other_vpes();
		write_c0_cause(read_c0_cause() | cause_iv);
		mips_mt_restart_vpes(vpflags);
		local_irq_restore(flags);
	} else {
		write_c0_cause(read_c0_cause() | cause_iv);
	}
	ehb();
}

#ifdef CONFIG_BOARD_EMU
/*
 * QEMU runs each virtual processor on a host thread of its own, and its
 * DVPE does not stop the other one: it only marks it halted, and the other
 * runs on until it next leaves its translated code, then sleeps on its
 * host thread until the EVPE wakes it.  So DVPE closes no race there; it
 * only costs a host-thread sleep and wake-up per IPI, and the wake request
 * EVPE leaves pending makes each processor take QEMU's global lock at
 * every exit from translated code from then on.  Under a loaded host that
 * made cross-CPU calls several times slower.  On this board a lock between
 * the two processors orders the changes of Cause instead (a processor's
 * own and the other's mttc0), which is what the stop was for.
 */
int vpe_stop_lock;
#endif

} // namespace

extern "C" {

unsigned int mips_mt_stop_other_vpes(void)
{
#ifdef CONFIG_BOARD_EMU
	while (__atomic_exchange_n(&vpe_stop_lock, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&vpe_stop_lock, __ATOMIC_RELAXED))
			cpu_relax();
	return 0;
#else
	unsigned int res;
	__asm__ __volatile__(".set push\n\t.set mt\n\tdvpe\t%0\n\tehb\n\t.set pop" : "=r"(res) : : "memory");
	return res;
#endif
}

void mips_mt_restart_vpes(unsigned int prev)
{
#ifdef CONFIG_BOARD_EMU
	(void)prev;
	__atomic_store_n(&vpe_stop_lock, 0, __ATOMIC_RELEASE);
#else
	if (prev & 1)	/* MVPControl.EVP */
		__asm__ __volatile__(".set push\n\t.set mt\n\tevpe\n\tehb\n\t.set pop" : : : "memory");
#endif
}

void *set_except_vector(int n, void *handler)
{
	unsigned long addr = (unsigned long)handler;
	unsigned long old = xchg(&exception_handlers[n], addr);

	if (n == 0 && has(MIPS_CPU_DIVEC)) {
		u32 *buf = (u32 *)(ebase + 0x200);
		if (((addr ^ (ebase + 0x200)) & 0xf0000000) == 0) {
			buf[0] = 0x08000000 | ((addr >> 2) & 0x03ffffff);	/* j handler */
			buf[1] = 0;						/* nop */
		} else {
			buf[0] = 0x3c1a0000 | (((addr + 0x8000) >> 16) & 0xffff);	/* lui k0, %hi */
			buf[1] = 0x275a0000 | (addr & 0xffff);			/* addiu k0, k0, %lo */
			buf[2] = 0x03400008;					/* jr k0 */
			buf[3] = 0;						/* nop */
		}
		local_flush_icache_range((unsigned long)buf, (unsigned long)(buf + 4));
	}
	return (void *)old;
}

void set_handler(unsigned long offset, const void *code, unsigned long size)
{
	memcpy((void *)(ebase + offset), code, size);
	local_flush_icache_range(ebase + offset, ebase + offset + size);
}

/*
 * The cache-error vector runs with the caches unusable, so it is written
 * through the uncached segment where the processor will fetch it.
 */
void set_uncached_handler(unsigned long offset, const void *code, unsigned long size)
{
	unsigned long uncached_ebase = (ebase & 0x1fffffffUL) | kseg1_base;

	if (!code)
		panic("Trying to set NULL cache error exception handler");
	memcpy((void *)(uncached_ebase + offset), code, size);
}

/* There are no vectored interrupts in this configuration. */
void *set_vi_handler(int, void (*)(void))
{
	BUG();
}

void per_cpu_trap_init(bool is_boot_cpu)
{
	const cpuinfo_mips &c = this_cpu_data();
	unsigned int cpu = current_thread_info()->cpu;

	unsigned int status = (read_c0_status() & ~status_clear) | ST0_CU0;
	if (c.isa_level & MIPS_CPU_ISA_IV)
		status |= st0_xx;
	if (c.ases & MIPS_ASE_DSP)
		status |= st0_mx;
	write_c0_status(status);
	ehb();

	unsigned int hwrena = 0;
	if (c.isa_level & MIPS_CPU_ISA_R6)
		hwrena |= 0xf;
	if ((c.options & MIPS_CPU_ULRI) && !noulri)
		hwrena |= hwrena_ulr;
	if (hwrena)
		write_c0_hwrena(read_c0_hwrena() | hwrena);

	if (c.options & MIPS_CPU_DIVEC)
		set_cause_iv();

	/* The timer's and performance counter's lines, for the CPU timer. */
	if (c.isa_level & MIPS_CPU_ISA_R6) {
		unsigned int intctl = read_c0_intctl();
		cp0_compare_irq_shift = 22;
		cp0_compare_irq = (intctl >> 29) & 7;
		cp0_perfcount_irq = (intctl >> 26) & 7;
		cp0_fdc_irq = (intctl >> 23) & 7;
		if (!cp0_fdc_irq)
			cp0_fdc_irq = -1;
	} else {
		cp0_compare_irq_shift = 7;
		cp0_compare_irq = 7;
		cp0_perfcount_irq = -1;
		cp0_fdc_irq = -1;
	}

	cpuinfo_mips &own = cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
	if (!own.asid_cache)
		own.asid_cache = 0x100;	/* the first ASID version */

	if (!is_boot_cpu)
		cpu_cache_init();
	vtrl_tlb_init();

	write_c0_context(cpu << 25);
	ehb();
	tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
	if (c.options & MIPS_CPU_HTW) {
		__write_32bit_c0_register(5, 5, (unsigned long)swapper_pg_dir);	/* PWBase */
		ehb();
	}
}

void __init trap_init(void)
{
	check_wait();

	ebase = kseg0_base;
	if (cpu_data[0].isa_level & MIPS_CPU_ISA_R6)
		ebase += read_c0_ebase() & 0x3ffff000;
	if (board_ebase_setup)
		board_ebase_setup();

	/* Until the refill handler is generated (per_cpu_trap_init), a refill is a fatal error. */
	set_handler(0x000, except_vec0_fatal, 0x80);

	per_cpu_trap_init(true);
	set_handler(0x180, except_vec3_generic, 0x80);

	for (int i = 0; i < 32; i++)
		set_except_vector(i, handle_reserved);

	if (has(MIPS_CPU_EJTAG) && board_ejtag_handler_setup)
		board_ejtag_handler_setup();
	if (has(MIPS_CPU_WATCH))
		set_except_vector(23, handle_watch);
	if (has(MIPS_CPU_DIVEC))
		set_handler(0x200, except_vec4, 8);
	if (board_be_init)
		board_be_init();

	/* r4k_wait runs the rollback block. */
	set_except_vector(0, cpu_wait == r4k_wait ? rollback_handle_int : handle_int);
	set_except_vector(1, handle_tlbm);
	set_except_vector(2, handle_tlbl);
	set_except_vector(3, handle_tlbs);
	set_except_vector(4, handle_adel);
	set_except_vector(5, handle_ades);
	set_except_vector(6, handle_ibe);
	set_except_vector(7, handle_dbe);
	set_except_vector(8, handle_sys);
	set_except_vector(9, handle_bp);
	set_except_vector(10, rdhwr_noopt ? handle_ri : handle_ri_rdhwr);
	set_except_vector(11, handle_cpu);
	set_except_vector(12, handle_ov);
	set_except_vector(13, handle_tr);
	set_except_vector(14, handle_msa_fpe);

	if (board_nmi_handler_setup)
		board_nmi_handler_setup();

	if (has(MIPS_CPU_FPU) && !(cpu_data[0].options & MIPS_CPU_NOFPUEX))
		set_except_vector(15, handle_fpe);
	set_except_vector(16, handle_ftlb);
	set_except_vector(21, handle_msa);
	set_except_vector(22, handle_mdmx);
	if (has(MIPS_CPU_MCHECK))
		set_except_vector(24, handle_mcheck);
	if (this_cpu_data().ases & MIPS_ASE_MIPSMT)
		set_except_vector(25, handle_mt);
	set_except_vector(26, handle_dsp);

	if (board_cache_error_setup)
		board_cache_error_setup();

	if (has(MIPS_CPU_4KEX))
		set_handler(0x180, except_vec3_generic, 0x80);
	else
		set_handler(0x080, except_vec3_generic, 0x80);

	local_flush_icache_range(ebase, ebase + 0x400);

	sort_extable(const_cast<extable_entry *>(__start___dbe_table),
		     const_cast<extable_entry *>(__stop___dbe_table));

	raw_notifier_chain_register(&cu2_chain, &default_cu2_notifier);
}

void do_tlb_refill_fatal(struct pt_regs *regs)
{
	panic("TLB refill at %08lx (epc %08lx, ra %08lx) with no refill handler",
	      (unsigned long)regs->cp0_badvaddr, (unsigned long)regs->cp0_epc,
	      (unsigned long)regs->regs[31]);
}

} // extern "C"
