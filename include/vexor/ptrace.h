/*
 * Process tracing: the tracer-tracee link, the access check that /proc and
 * the futex lists use too, the generic requests, and the processor's own
 * part (arch/mips/kernel/ptrace.cpp).  The stops themselves live with
 * signal delivery (kernel/signal.cpp).
 */
#pragma once

#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/uaccess.h>

struct pt_regs;

/* Requests. */
#define PTRACE_TRACEME		0
#define PTRACE_PEEKTEXT		1
#define PTRACE_PEEKDATA		2
#define PTRACE_PEEKUSR		3
#define PTRACE_POKETEXT		4
#define PTRACE_POKEDATA		5
#define PTRACE_POKEUSR		6
#define PTRACE_CONT		7
#define PTRACE_KILL		8
#define PTRACE_SINGLESTEP	9
#define PTRACE_GETREGS		12
#define PTRACE_SETREGS		13
#define PTRACE_GETFPREGS	14
#define PTRACE_SETFPREGS	15
#define PTRACE_ATTACH		16
#define PTRACE_DETACH		17
#define PTRACE_OLDSETOPTIONS	21
#define PTRACE_SYSCALL		24
#define PTRACE_GET_THREAD_AREA	25
#define PTRACE_GET_WATCH_REGS	0xd0
#define PTRACE_SET_WATCH_REGS	0xd1
#define PTRACE_SETOPTIONS	0x4200
#define PTRACE_GETEVENTMSG	0x4201
#define PTRACE_GETSIGINFO	0x4202
#define PTRACE_SETSIGINFO	0x4203
#define PTRACE_GETREGSET	0x4204
#define PTRACE_SETREGSET	0x4205
#define PTRACE_SEIZE		0x4206
#define PTRACE_INTERRUPT	0x4207
#define PTRACE_LISTEN		0x4208
#define PTRACE_PEEKSIGINFO	0x4209
#define PTRACE_GETSIGMASK	0x420a
#define PTRACE_SETSIGMASK	0x420b

/* Events (the exit code of an event stop is SIGTRAP | event << 8). */
#define PTRACE_EVENT_FORK	1
#define PTRACE_EVENT_VFORK	2
#define PTRACE_EVENT_CLONE	3
#define PTRACE_EVENT_EXEC	4
#define PTRACE_EVENT_VFORK_DONE	5
#define PTRACE_EVENT_EXIT	6
#define PTRACE_EVENT_SECCOMP	7
#define PTRACE_EVENT_STOP	128

/* Options, as user space passes them. */
#define PTRACE_O_TRACESYSGOOD	0x1
#define PTRACE_O_TRACEFORK	0x2
#define PTRACE_O_TRACEVFORK	0x4
#define PTRACE_O_TRACECLONE	0x8
#define PTRACE_O_TRACEEXEC	0x10
#define PTRACE_O_TRACEVFORKDONE	0x20
#define PTRACE_O_TRACEEXIT	0x40
#define PTRACE_O_TRACESECCOMP	0x80
#define PTRACE_O_EXITKILL	0x100000
#define PTRACE_O_MASK		(0xff | PTRACE_O_EXITKILL)

/* The ptrace flags word of a task (task->ptrace, under tasklist_lock). */
#define PT_PTRACED		0x00000001
#define PT_PTRACE_CAP		0x00000004
#define PT_OPT_FLAG_SHIFT	3
#define PT_EVENT_FLAG(event)	(1u << (PT_OPT_FLAG_SHIFT + (event)))
#define PT_TRACESYSGOOD		PT_EVENT_FLAG(0)
#define PT_SEIZED		0x00010000
#define PT_EXITKILL		(PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)
#define PT_TRACE_MASK		0x000007f8

/* Access modes of ptrace_may_access. */
#define PTRACE_MODE_READ	0x01
#define PTRACE_MODE_ATTACH	0x02
#define PTRACE_MODE_NOAUDIT	0x04

#define PTRACE_PEEKSIGINFO_SHARED	0x1

/* The record of PTRACE_PEEKSIGINFO, in user memory. */
struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
static_assert(sizeof(struct ptrace_peeksiginfo_args) == 16);

/* A register set of the processor's view (PTRACE_GETREGSET and core dumps). */
struct user_regset;
/*
 * get/set: pos and count are byte offsets within the set; exactly one of
 * kbuf and ubuf is used.  Called with the target stopped for its tracer
 * (or the target itself).  0 or a negative error.
 */
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, void *kbuf, user_ptr<void> ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, const void *kbuf, user_ptr<const void> ubuf);

struct user_regset {
	user_regset_get_fn *get;	/* null: the set cannot be read (-EOPNOTSUPP) */
	user_regset_set_fn *set;	/* null: the set cannot be written (-EOPNOTSUPP) */
	unsigned int n;			/* elements */
	unsigned int size;		/* bytes per element */
	unsigned int align;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u16 e_machine;
};

#ifdef __cplusplus
extern "C" {
#endif

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

/* True when current may inspect (mode 1) or attach to (mode 2) task. */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
/* 0 or -EPERM; called with task's task lock held. */
int __ptrace_may_access(struct task_struct *task, unsigned int mode);

/* Called with tasklist_lock held for writing. */
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
/* Detaches every tracee of tracer (exiting); dead zombies go on dead.  tasklist_lock written. */
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);

int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int ptrace_readdata(struct task_struct *tsk, unsigned long src, user_ptr<char> dst, int len);
int ptrace_writedata(struct task_struct *tsk, user_ptr<const char> src, unsigned long dst, int len);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);

/* The processor's part. */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
/* Gives a task that never used FP a context: all registers all-ones, FCSR 0. */
void init_fp_ctx(struct task_struct *target);
int ptrace_getregs(struct task_struct *child, unsigned long data);
int ptrace_setregs(struct task_struct *child, unsigned long data);
int ptrace_getfpregs(struct task_struct *child, unsigned long data);
int ptrace_setfpregs(struct task_struct *child, unsigned long data);
int ptrace_get_watch_regs(struct task_struct *child, unsigned long addr);
int ptrace_set_watch_regs(struct task_struct *child, unsigned long addr);
/* From the system-call entry and exit paths: the number to run (-1: skip it), and the exit stop. */
long syscall_trace_enter(struct pt_regs *regs, long syscall);
void syscall_trace_leave(struct pt_regs *regs);

/* Stops for the tracer (kernel/signal.cpp). */
void ptrace_notify(int exit_code);
void ptrace_trap_notify(struct task_struct *t);

#ifdef __cplusplus
}
#endif

/* Whether the tracer of current asked for event reports. */
static inline bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return task->ptrace & PT_EVENT_FLAG(event);
}

/* Reports event to the tracer when it asked for it; message becomes the event message. */
static inline void ptrace_event(int event, unsigned long message)
{
	if (__builtin_expect(ptrace_event_enabled(current, event), 0)) {
		current->ptrace_message = message;
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
		/* A tracer of the old kind, without the exec option, gets the plain SIGTRAP. */
		send_sig(SIGTRAP, current, 0);
	}
}
