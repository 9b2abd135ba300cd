/*
 * The per-thread record at the base of every 8 KiB kernel stack; gp holds
 * its address while the kernel runs.  Only the fields the entry code and
 * the early kernel use are given meaning here; the TI_* byte offsets are
 * for assembly and are checked against the structure.  The flag bits and
 * the work masks tested by the exception return paths are here too.
 */
#pragma once

#include <asm/stackframe.h>

#define TI_TASK			0
#define TI_FLAGS		4
#define TI_TP_VALUE		8
#define TI_CPU			12
#define TI_PRE_COUNT		16
#define TI_ADDR_LIMIT		24
#define TI_REGS			28
#define TI_SYSCALL		32

/* Bits of flags. */
#define TIF_SIGPENDING		1
#define TIF_NEED_RESCHED	2
#define TIF_SYSCALL_AUDIT	3
#define TIF_SECCOMP		4
#define TIF_NOTIFY_RESUME	5
#define TIF_RESTORE_SIGMASK	9
#define TIF_USEDFPU		16
#define TIF_MEMDIE		18	/* out-of-memory victim: may use the reserves */
#define TIF_SYSCALL_TRACEPOINT	19
#define TIF_FIXADE		20
#define TIF_LOAD_WATCH		25
#define TIF_NOHZ		26
#define TIF_32BIT_FPREGS	27
#define TIF_HYBRID_FPREGS	28
#define TIF_USEDMSA		29	/* never set here: no vector unit */
#define TIF_MSA_CTX_LIVE	30
#define TIF_SYSCALL_TRACE	31

/* Work on every return to user mode: signals, reschedule, notify-resume. */
#define _TIF_WORK_MASK		0x00000026
/* System-call entry work (tracing, secure computing, the further work bits). */
#define _TIF_WORK_SYSCALL_ENTRY	0x84080018
/* System-call exit tracing. */
#define _TIF_WORK_SYSCALL_EXIT	0x84080008
/* Tested on every system-call exit. */
#define _TIF_ALLWORK_MASK	0x8408002e

#ifndef __ASSEMBLY__
#include <vexor/types.h>

struct task_struct;
struct pt_regs;

struct thread_info {
	struct task_struct *task;
	unsigned long flags;
	unsigned long tp_value;		/* user thread pointer, read with RDHWR $29 */
	u32 cpu;
	int preempt_count;
	u32 reserved;
	unsigned long addr_limit;	/* 0x80000000 for user tasks, 0: kernel addresses allowed */
	struct pt_regs *regs;		/* the innermost interrupt frame */
	long syscall;			/* the current system-call number */
};

/*
 * The boot task's record: kernel addresses allowed, and unaligned user
 * accesses fixed up, a flag every task created from it inherits.
 */
#define INIT_THREAD_INFO(tsk)					\
{								\
	.task = &(tsk),						\
	.flags = 1ul << TIF_FIXADE,				\
	.tp_value = 0,						\
	.cpu = 0,						\
	.preempt_count = 0,					\
	.reserved = 0,						\
	.addr_limit = 0,					\
	.regs = nullptr,					\
	.syscall = 0,						\
}

#ifdef __cplusplus
#include <stddef.h>
#if !defined(VEXOR_HOST_TEST)
static_assert(offsetof(thread_info, flags) == TI_FLAGS);
static_assert(offsetof(thread_info, tp_value) == TI_TP_VALUE);
static_assert(offsetof(thread_info, cpu) == TI_CPU);
static_assert(offsetof(thread_info, preempt_count) == TI_PRE_COUNT);
static_assert(offsetof(thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(offsetof(thread_info, regs) == TI_REGS);
static_assert(offsetof(thread_info, syscall) == TI_SYSCALL);
#endif

/* The current thread's record: gp in the kernel. */
#if !defined(VEXOR_HOST_TEST)
static inline struct thread_info *current_thread_info(void)
{
	struct thread_info *ti;
	__asm__("move\t%0, $28" : "=r"(ti));
	return ti;
}
#endif
#endif
#endif /* !__ASSEMBLY__ */
