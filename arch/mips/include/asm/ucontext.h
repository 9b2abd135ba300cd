/*
 * The o32 ucontext of an SA_SIGINFO frame: flags and link (both written
 * 0), the alternate-stack record as it was at delivery, the sigcontext and
 * the 128-bit mask that rt_sigreturn makes the blocked mask again.
 */
#pragma once

#include <vexor/types.h>
#include <asm/sigcontext.h>

/* The alternate-stack record as user space sees it: base, size, flags. */
struct o32_stack {
	u32 ss_sp;
	u32 ss_size;
	s32 ss_flags;
};

struct ucontext {
	u32 uc_flags;
	u32 uc_link;
	struct o32_stack uc_stack;
	u32 uc_pad;		/* aligns the sigcontext's 64-bit slots */
	struct sigcontext uc_mcontext;
	u32 uc_sigmask[4];
};

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(o32_stack) == 12);
static_assert(offsetof(ucontext, uc_stack) == 8);
static_assert(offsetof(ucontext, uc_mcontext) == 24);
static_assert(offsetof(ucontext, uc_sigmask) == 616);
static_assert(sizeof(ucontext) == 632);
#endif
