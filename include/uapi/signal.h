/*
 * Signal numbers, the action flags, the mask and alternate-stack
 * requests, and the si_code values, as user programs of the MIPS o32 ABI
 * see them.  Inside the kernel a code carries its class in the upper 16
 * bits (the union member of the siginfo it selects); the copy to user
 * space keeps only the lower 16, sign-extended, which are the values
 * written here after the class.
 */
#pragma once

#define SIGHUP		1
#define SIGINT		2
#define SIGQUIT		3
#define SIGILL		4
#define SIGTRAP		5
#define SIGABRT		6
#define SIGIOT		SIGABRT
#define SIGEMT		7
#define SIGFPE		8
#define SIGKILL		9
#define SIGBUS		10
#define SIGSEGV		11
#define SIGSYS		12
#define SIGPIPE		13
#define SIGALRM		14
#define SIGTERM		15
#define SIGUSR1		16
#define SIGUSR2		17
#define SIGCHLD		18
#define SIGPWR		19
#define SIGWINCH	20
#define SIGURG		21
#define SIGIO		22
#define SIGSTOP		23
#define SIGTSTP		24
#define SIGCONT		25
#define SIGTTIN		26
#define SIGTTOU		27
#define SIGVTALRM	28
#define SIGPROF		29
#define SIGXCPU		30
#define SIGXFSZ		31

#define _NSIG		128

/* sigaction flags. */
#define SA_NOCLDSTOP	0x00000001u
#define SA_SIGINFO	0x00000008u
#define SA_NOCLDWAIT	0x00010000u
#define SA_ONSTACK	0x08000000u
#define SA_RESTART	0x10000000u
#define SA_NODEFER	0x40000000u
#define SA_RESETHAND	0x80000000u

/* sigprocmask requests. */
#define SIG_BLOCK	1
#define SIG_UNBLOCK	2
#define SIG_SETMASK	3

/* sigaltstack flags and the least size of a stack. */
#define SS_ONSTACK	1
#define SS_DISABLE	2
#define MINSIGSTKSZ	2048

/* Code classes, in the upper 16 bits inside the kernel only. */
#define __SI_MASK	0xffff0000u
#define __SI_KILL	(0 << 16)
#define __SI_TIMER	(1 << 16)
#define __SI_POLL	(2 << 16)
#define __SI_FAULT	(3 << 16)
#define __SI_CHLD	(4 << 16)
#define __SI_RT		(5 << 16)
#define __SI_MESGQ	(6 << 16)
#define __SI_SYS	(7 << 16)
#define __SI_CODE(T, N)	((int)((T) | ((N) & 0xffff)))

/* Codes of every signal: above 0 the kernel sent it, 0 or below a user. */
#define SI_USER		0
#define SI_KERNEL	0x80
#define SI_QUEUE	-1
#define SI_ASYNCIO	-2
#define SI_TIMER	__SI_CODE(__SI_TIMER, -3)
#define SI_MESGQ	__SI_CODE(__SI_MESGQ, -4)
#define SI_SIGIO	-5
#define SI_TKILL	-6

/* si_code of SIGCHLD. */
#define CLD_EXITED	__SI_CODE(__SI_CHLD, 1)
#define CLD_KILLED	__SI_CODE(__SI_CHLD, 2)
#define CLD_DUMPED	__SI_CODE(__SI_CHLD, 3)
#define CLD_TRAPPED	__SI_CODE(__SI_CHLD, 4)
#define CLD_STOPPED	__SI_CODE(__SI_CHLD, 5)
#define CLD_CONTINUED	__SI_CODE(__SI_CHLD, 6)

/* si_code of SIGSYS. */
#define SYS_SECCOMP	__SI_CODE(__SI_SYS, 1)

/* si_code of SIGILL. */
#define ILL_ILLOPC	__SI_CODE(__SI_FAULT, 1)
#define ILL_ILLOPN	__SI_CODE(__SI_FAULT, 2)
#define ILL_ILLADR	__SI_CODE(__SI_FAULT, 3)
#define ILL_ILLTRP	__SI_CODE(__SI_FAULT, 4)
#define ILL_PRVOPC	__SI_CODE(__SI_FAULT, 5)
#define ILL_PRVREG	__SI_CODE(__SI_FAULT, 6)
#define ILL_COPROC	__SI_CODE(__SI_FAULT, 7)
#define ILL_BADSTK	__SI_CODE(__SI_FAULT, 8)

/* si_code of SIGFPE. */
#define FPE_INTDIV	__SI_CODE(__SI_FAULT, 1)
#define FPE_INTOVF	__SI_CODE(__SI_FAULT, 2)
#define FPE_FLTDIV	__SI_CODE(__SI_FAULT, 3)
#define FPE_FLTOVF	__SI_CODE(__SI_FAULT, 4)
#define FPE_FLTUND	__SI_CODE(__SI_FAULT, 5)
#define FPE_FLTRES	__SI_CODE(__SI_FAULT, 6)
#define FPE_FLTINV	__SI_CODE(__SI_FAULT, 7)
#define FPE_FLTSUB	__SI_CODE(__SI_FAULT, 8)

/* si_code of SIGSEGV. */
#define SEGV_MAPERR	__SI_CODE(__SI_FAULT, 1)
#define SEGV_ACCERR	__SI_CODE(__SI_FAULT, 2)
#define SEGV_BNDERR	__SI_CODE(__SI_FAULT, 3)

/* si_code of SIGBUS. */
#define BUS_ADRALN	__SI_CODE(__SI_FAULT, 1)
#define BUS_ADRERR	__SI_CODE(__SI_FAULT, 2)
#define BUS_OBJERR	__SI_CODE(__SI_FAULT, 3)
#define BUS_MCEERR_AR	__SI_CODE(__SI_FAULT, 4)
#define BUS_MCEERR_AO	__SI_CODE(__SI_FAULT, 5)

/* si_code of SIGTRAP. */
#define TRAP_BRKPT	__SI_CODE(__SI_FAULT, 1)
#define TRAP_TRACE	__SI_CODE(__SI_FAULT, 2)
