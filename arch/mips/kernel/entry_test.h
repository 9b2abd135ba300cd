/*
 * Helpers of the exception-entry tests (entry_test.S): a trap taken with
 * every register at a known value, and a real system call with its frame
 * captured right after it returns.
 */
#pragma once

#include <vexor/types.h>
#include <asm/ptrace.h>

struct entry_test_regs {
	u32 r[32];	/* r[0], r[26], r[27] unused */
	u32 hi, lo;
};

struct entry_test_call {
	u32 nr;
	u32 a[4];
	u32 stack[4];		/* arguments 5-8, at sp + 16 .. sp + 28 */
	u32 v0, v1, a3;		/* after the call */
	u32 sp;			/* sp at the syscall instruction */
	u32 statics_kept;	/* s0-s7 and fp came back unchanged */
	struct pt_regs frame;	/* the frame the entry built, as it was left */
};

extern "C" {
/* Loads in[] into the registers, executes `teq zero, zero`, stores them into out[]. */
void entry_test_trap(const struct entry_test_regs *in, struct entry_test_regs *out);
extern char entry_test_trap_insn[];
/* The entry for code 13 that calls entry_test_trap_handler(frame). */
extern char handle_entry_test_tr[];
void entry_test_trap_handler(struct pt_regs *regs);

void entry_test_syscall(struct entry_test_call *c);
extern char entry_test_syscall_insn[];
}

extern "C" {
extern char handle_entry_test_tlbl[];
void entry_test_tlbl_handler(struct pt_regs *regs);
void entry_test_enter_user(unsigned long epc, unsigned long sp);
extern char entry_test_user_return[];
extern char entry_test_user_code[], entry_test_user_syscall1[], entry_test_user_code_end[];
extern unsigned long entry_test_kernel_sp;
}
