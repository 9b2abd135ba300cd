/*
 * System calls that exist because of this processor: the thread pointer
 * (set_thread_area), the multi-purpose sysmips (unaligned-access fix-up
 * flags, cache flush, atomic set), and cachectl, which is not offered.
 * Also the empty time hooks of the processor's timer code: the persistent
 * clock is never written, and the write reports success.
 */
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/time.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

/* The load-linked emulation's flag (process.cpp); every context switch clears it. */
extern "C" {
extern int ll_bit;
}

namespace {

constexpr int mips_fixade = 7;
constexpr int flush_cache = 3;
constexpr int mips_atomic_set = 2001;
constexpr int tif_logade = 21;

/* The emulated atomic set: 0 with *old filled, or -EFAULT. */
int atomic_set_emulated(unsigned long addr, unsigned long value, unsigned long *old)
{
	do {
		ll_bit = 1;
		u32 v;
		if (copy_from_user(&v, user_ptr<u32>(addr), 4))
			return -EFAULT;
		u32 nv = (u32)value;
		if (copy_to_user(user_ptr<u32>(addr), &nv, 4))
			return -EFAULT;
		*old = v;
		smp_rmb();
	} while (!ll_bit);
	return 0;
}

/* With LL/SC: a fault at either access is caught by the exception table. */
int atomic_set_llsc(unsigned long addr, unsigned long value, unsigned long *old)
{
	unsigned long v, tmp;
	int err = 0;
	__asm__ __volatile__(
		"	.set	push\n"
		"	.set	noreorder\n"
		"1:	ll	%[old], (%[addr])\n"
		"	move	%[tmp], %[nv]\n"
		"2:	sc	%[tmp], (%[addr])\n"
		"	beqz	%[tmp], 1b\n"
		"	 nop\n"
		"3:\n"
		"	.section .fixup,\"ax\"\n"
		"4:	li	%[err], %[efault]\n"
		"	j	3b\n"
		"	 nop\n"
		"	.previous\n"
		"	.section __ex_table,\"a\"\n"
		"	.word	1b, 4b\n"
		"	.word	2b, 4b\n"
		"	.previous\n"
		"	.set	pop\n"
		: [old] "=&r"(v), [tmp] "=&r"(tmp), [err] "+r"(err)
		: [addr] "r"(addr), [nv] "r"(value), [efault] "i"(-EFAULT)
		: "memory");
	*old = v;
	return err;
}

} // namespace

extern "C" {

long SyS_set_thread_area(unsigned long addr)
{
	current_thread_info()->tp_value = addr;
	if (cpu_data[0].options & MIPS_CPU_ULRI)
		__write_32bit_c0_register(4, 2, addr);
	return 0;
}

long SyS_sysmips(long cmd, unsigned long arg1, unsigned long arg2)
{
	switch (cmd) {
	case mips_fixade:
		if (arg1 & ~3UL)
			return -EINVAL;
		if (arg1 & 1)
			set_tsk_thread_flag(current, TIF_FIXADE);
		else
			clear_tsk_thread_flag(current, TIF_FIXADE);
		if (arg1 & 2)
			set_tsk_thread_flag(current, tif_logade);
		else
			clear_tsk_thread_flag(current, tif_logade);
		return 0;
	case flush_cache:
		__flush_cache_all();
		return 0;
	case mips_atomic_set: {
		if ((arg1 & 3) || !access_ok(user_ptr<u32>(arg1), 4))
			return -EINVAL;
		unsigned long old;
		int err = (cpu_data[0].options & MIPS_CPU_LLSC) ? atomic_set_llsc(arg1, arg2, &old)
								: atomic_set_emulated(arg1, arg2, &old);
		if (err)
			return err;
		/* The caller's v0 is the old word and a3 clear, whatever the value. */
		struct pt_regs *regs = task_pt_regs(current);
		regs->regs[2] = old;
		regs->regs[7] = 0;
		return (long)old;
	}
	}
	return -EINVAL;
}

long SyS_cachectl(unsigned long, unsigned long, unsigned long)
{
	return -ENOSYS;
}

long sys_set_thread_area(unsigned long addr) __attribute__((alias("SyS_set_thread_area")));
long sys_sysmips(long cmd, unsigned long arg1, unsigned long arg2) __attribute__((alias("SyS_sysmips")));
long sys_cachectl(unsigned long addr, unsigned long nbytes, unsigned long op) __attribute__((alias("SyS_cachectl")));

int rtc_mips_set_time(unsigned long)
{
	return 0;
}

int rtc_mips_set_mmss(unsigned long nowtime)
{
	return rtc_mips_set_time(nowtime);
}

int update_persistent_clock(struct timespec now)
{
	return rtc_mips_set_mmss((unsigned long)now.tv_sec);
}

} // extern "C"
