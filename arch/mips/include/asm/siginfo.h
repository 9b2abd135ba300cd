/*
 * The signal information record of the MIPS o32 ABI: 128 bytes, the code
 * before the error number (this processor family's order), then a union
 * chosen by the code's class.  The kernel keeps the same layout; inside
 * it the code carries its class in the upper 16 bits (vexor/signal.h),
 * and the copy to user space keeps only the lower 16, sign-extended.
 */
#pragma once

#include <vexor/types.h>

#define SI_MAX_SIZE	128
#define SI_PAD_SIZE	((SI_MAX_SIZE / sizeof(int)) - 3)

typedef union sigval {
	int sival_int;
	unsigned long sival_ptr;	/* a user address */
} sigval_t;

typedef struct siginfo {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		int _pad[SI_PAD_SIZE];
		/* kill, tkill, tgkill */
		struct {
			int _pid;
			u32 _uid;
		} _kill;
		/* POSIX timers; _sys_private is the timer code's own word */
		struct {
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private;
		} _timer;
		/* sigqueue and message queues */
		struct {
			int _pid;
			u32 _uid;
			sigval_t _sigval;
		} _rt;
		/* SIGCHLD */
		struct {
			int _pid;
			u32 _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		/* SIGILL, SIGFPE, SIGSEGV, SIGBUS */
		struct {
			unsigned long _addr;
			short _addr_lsb;
			struct {
				unsigned long _lower;
				unsigned long _upper;
			} _addr_bnd;
		} _sigfault;
		/* SIGPOLL */
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		/* SIGSYS of secure computing */
		struct {
			unsigned long _call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
} siginfo_t;

static_assert(sizeof(siginfo_t) == SI_MAX_SIZE, "the o32 siginfo is 128 bytes");
static_assert(__builtin_offsetof(siginfo_t, si_code) == 4 && __builtin_offsetof(siginfo_t, si_errno) == 8,
	      "o32 puts the code before the error number");
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 12, "the union follows the three words");

#define si_pid		_sifields._kill._pid
#define si_uid		_sifields._kill._uid
#define si_tid		_sifields._timer._tid
#define si_overrun	_sifields._timer._overrun
#define si_sys_private	_sifields._timer._sys_private
#define si_status	_sifields._sigchld._status
#define si_utime	_sifields._sigchld._utime
#define si_stime	_sifields._sigchld._stime
#define si_value	_sifields._rt._sigval
#define si_int		_sifields._rt._sigval.sival_int
#define si_ptr		_sifields._rt._sigval.sival_ptr
#define si_addr		_sifields._sigfault._addr
#define si_addr_lsb	_sifields._sigfault._addr_lsb
#define si_lower	_sifields._sigfault._addr_bnd._lower
#define si_upper	_sifields._sigfault._addr_bnd._upper
#define si_band		_sifields._sigpoll._band
#define si_fd		_sifields._sigpoll._fd
#define si_call_addr	_sifields._sigsys._call_addr
#define si_syscall	_sifields._sigsys._syscall
#define si_arch		_sifields._sigsys._arch
