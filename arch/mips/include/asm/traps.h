/*
 * The C handlers that the exception entry dispatches to, by exception
 * code, with the saved frame (asm/ptrace.h).
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif

/* Address errors (codes 4 and 5): unaligned-access emulation. */
void do_ade(struct pt_regs *regs);

/* Emulations done since boot, and what user-mode misaligned accesses get. */
extern u32 unaligned_instructions;
extern u32 unaligned_action;
#define UNALIGNED_ACTION_QUIET	0	/* emulate */
#define UNALIGNED_ACTION_SIGNAL	1	/* never emulate: SIGBUS */
#define UNALIGNED_ACTION_SHOW	2	/* print the registers, then emulate */

/*
 * Handler routines of the other exception codes (trap handlers), each
 * called with the frame; do_fpe and do_msa_fpe also get the FP or MSA
 * control/status register as read at entry.
 */
void do_be(struct pt_regs *regs);
void do_bp(struct pt_regs *regs);
void do_ri(struct pt_regs *regs);
void do_cpu(struct pt_regs *regs);
void do_ov(struct pt_regs *regs);
void do_tr(struct pt_regs *regs);
void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr);
void do_fpe(struct pt_regs *regs, unsigned long fcsr);
void do_ftlb(void);
void do_msa(struct pt_regs *regs);
void do_mdmx(struct pt_regs *regs);
void do_watch(struct pt_regs *regs);
void do_mcheck(struct pt_regs *regs);
void do_mt(struct pt_regs *regs);
void do_dsp(struct pt_regs *regs);
void do_reserved(struct pt_regs *regs);
/* The refill vector's report until the TLB refill handler is generated. */
void do_tlb_refill_fatal(struct pt_regs *regs);

/* Entries of exception_handlers and the vector templates (genex.S, scall32-o32.S). */
extern char except_vec3_generic[], except_vec4[], except_vec0_fatal[];
extern char handle_int[], rollback_handle_int[], handle_sys[];
extern char handle_adel[], handle_ades[], handle_ibe[], handle_dbe[];
extern char handle_bp[], handle_ri[], handle_ri_rdhwr[], handle_cpu[], handle_ov[], handle_tr[];
extern char handle_msa_fpe[], handle_fpe[], handle_ftlb[], handle_msa[], handle_mdmx[];
extern char handle_watch[], handle_mcheck[], handle_mt[], handle_dsp[], handle_reserved[];
extern char ret_from_exception[], ret_from_irq[], ret_from_fork[], ret_from_kernel_thread[];
/* The idle wait block that an interrupt rolls back to its start. */
void __r4k_wait(void);

/* Exception base and the handler of each Cause.ExcCode. */
extern unsigned long ebase;
extern unsigned long exception_handlers[32];
extern unsigned int vced_count, vcei_count;

/* Platform hooks of the vector installation; null when unused. */
extern void (*board_ebase_setup)(void);
extern void (*board_be_init)(void);
extern void (*board_ejtag_handler_setup)(void);
extern void (*board_nmi_handler_setup)(void);
extern void (*board_cache_error_setup)(void);

void trap_init(void);
void per_cpu_trap_init(bool is_boot_cpu);
/* Installs handler for exception code n; returns the previous one. */
void *set_except_vector(int n, void *handler);
void set_handler(unsigned long offset, const void *code, unsigned long size);
void set_uncached_handler(unsigned long offset, const void *code, unsigned long size);
void *set_vi_handler(int n, void (*handler)(void));
struct notifier;
int register_nmi_notifier(struct notifier *nb);

/* NMI and EJTAG debug entries (genex.S) and their handlers (nmi.cpp). */
extern char except_vec_nmi[], nmi_handler[], except_vec_ejtag_debug[], ejtag_debug_handler[];
extern unsigned long ejtag_debug_buffer;
[[noreturn]] void nmi_exception_handler(struct pt_regs *regs);
void ejtag_exception_handler(struct pt_regs *regs);

struct task_struct;
struct raw_notifier_head;

/*
 * Trap handlers (codes 6-26 and the reserved codes).  Each either recovers
 * (a fixup, an emulated instruction), sends a signal to the current user
 * task, or ends in die for a kernel-mode frame.
 */
void do_be(struct pt_regs *regs);
void do_ov(struct pt_regs *regs);
void do_fpe(struct pt_regs *regs, unsigned long fcsr);
void do_bp(struct pt_regs *regs);
void do_tr(struct pt_regs *regs);
void do_ri(struct pt_regs *regs);
void do_cpu(struct pt_regs *regs);
void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr);
void do_msa(struct pt_regs *regs);
void do_mdmx(struct pt_regs *regs);
void do_watch(struct pt_regs *regs);
void do_mcheck(struct pt_regs *regs);
void do_mt(struct pt_regs *regs);
void do_dsp(struct pt_regs *regs);
void do_reserved(struct pt_regs *regs);
void do_ftlb(void);
void cache_parity_error(void);

void do_trap_or_bp(struct pt_regs *regs, unsigned int code, const char *str);
int process_fpemu_return(int sig, unsigned long fault_addr, unsigned long fcsr);
/* 0 handled, -1 not this instruction, else the signal to send. */
int simulate_llsc(struct pt_regs *regs, unsigned int opcode);
int simulate_rdhwr_normal(struct pt_regs *regs, unsigned int opcode);

/* The fatal report of a kernel fault: never returns. */
[[noreturn]] void die(const char *str, struct pt_regs *regs) __cold;
void show_regs(struct pt_regs *regs);
void __show_regs(const struct pt_regs *regs);
void show_registers(struct pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp);
void show_stacktrace(struct task_struct *task, const struct pt_regs *regs);
void show_code(unsigned int *pc);

/* Coprocessor-2 events: 0 unusable, 1-4 unaligned LWC2, LDC2, SWC2, SDC2. */
#define CU2_EXCEPTION	0
#define CU2_LWC2_OP	1
#define CU2_LDC2_OP	2
#define CU2_SWC2_OP	3
#define CU2_SDC2_OP	4
struct notifier;
extern struct raw_notifier_head cu2_chain;
int cu2_notifier_call_chain(unsigned long action, void *data);
/* Registered on cu2_chain with the lowest priority at trap set-up. */
int default_cu2_call(struct notifier *nb, unsigned long action, void *data);

/* A platform's bus-error hook: (frame, a recovery point exists) -> action. */
#define MIPS_BE_DISCARD	0
#define MIPS_BE_FIXUP	1
#define MIPS_BE_FATAL	2
extern int (*board_be_handler)(struct pt_regs *regs, int is_fixup);

/* Boot-option switches read by the vector set-up. */
extern int raw_show_trace;
extern int rdhwr_noopt;
extern int noulri;
extern int l1parity;
extern int l2parity;

#ifdef CONFIG_KTEST
/*
 * Test images: while traps_catch_signals is set, the signal a handler
 * would send to the current user task is recorded here instead, so that
 * synthetic frames can be judged.
 */
struct traps_caught_signal {
	int sig;
	int code;		/* -1: sent without signal information */
	unsigned long addr;
	int count;
};
extern int traps_catch_signals;
extern struct traps_caught_signal traps_caught;
#endif

#ifdef __cplusplus
}
#endif
