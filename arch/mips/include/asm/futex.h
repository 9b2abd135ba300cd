/*
 * Atomic operations on a user futex word for the futex code: a
 * compare-exchange and the read-modify-write operations of the wake-op
 * command, as load-linked/store-conditional loops whose two user accesses
 * have exception-table entries.  The caller disables page faults, so a
 * missing or read-only page ends the operation with -EFAULT instead of
 * sleeping; the caller then faults the page in and retries.  Without
 * LL/SC (kernel_llsc false, host builds only) both answer -ENOSYS.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/errno.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>
#include <asm/extable.h>
#include <asm/uaccess.h>

/* The wake-op operations (bits 28-30 of the encoded operation). */
#define FUTEX_OP_SET	0
#define FUTEX_OP_ADD	1
#define FUTEX_OP_OR	2
#define FUTEX_OP_ANDN	3
#define FUTEX_OP_XOR	4

/*
 * The LL/SC loop over the word at uaddr: insn computes the new value into
 * $1 from the old one (%1) and the argument (%z4).  ret becomes -EFAULT
 * when either access faults.
 */
#define __futex_atomic_op(insn, ret, oldval, uaddr, oparg)                        \
	__asm__ __volatile__(                                                     \
		"	.set	push\n"                                          \
		"	.set	noreorder\n"                                     \
		"	.set	noat\n"                                          \
		"1:	ll	%1, %3\n"                                        \
		"	" insn "\n"                                              \
		"2:	sc	$1, %2\n"                                        \
		"	beqz	$1, 1b\n"                                        \
		"	 nop\n"                                                  \
		"	b	4f\n"                                            \
		"	 nop\n"                                                  \
		"3:	li	%0, %5\n"                                        \
		"4:\n"                                                           \
		"	.set	pop\n"                                           \
		EX_TABLE_ENTRY(1b, 3b)                                            \
		EX_TABLE_ENTRY(2b, 3b)                                            \
		: "+r"(ret), "=&r"(oldval), "=ZC"(*(uaddr))                       \
		: "ZC"(*(uaddr)), "Jr"(oparg), "i"(-EFAULT)                       \
		: "memory")

/*
 * Applies op with oparg to the word at uaddr and stores its previous value
 * in *oval: 0, -EFAULT (bad range or a fault) or -ENOSYS (unknown op, or
 * no LL/SC).  Called with page faults disabled.
 */
static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, u32 *oval, user_ptr<u32> uaddr)
{
	if constexpr (!kernel_llsc)
		return -ENOSYS;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	volatile u32 *p = reinterpret_cast<volatile u32 *>(uaddr.uaddr());
	int ret = 0;
	u32 oldval = 0;

	smp_mb__before_llsc();
	switch (op) {
	case FUTEX_OP_SET:
		__futex_atomic_op("move	$1, %z4", ret, oldval, p, oparg);
		break;
	case FUTEX_OP_ADD:
		__futex_atomic_op("addu	$1, %1, %z4", ret, oldval, p, oparg);
		break;
	case FUTEX_OP_OR:
		__futex_atomic_op("or	$1, %1, %z4", ret, oldval, p, oparg);
		break;
	case FUTEX_OP_ANDN:
		__futex_atomic_op("and	$1, %1, %z4", ret, oldval, p, ~oparg);
		break;
	case FUTEX_OP_XOR:
		__futex_atomic_op("xor	$1, %1, %z4", ret, oldval, p, oparg);
		break;
	default:
		return -ENOSYS;
	}
	smp_llsc_mb();
	if (!ret)
		*oval = oldval;
	return ret;
}

/*
 * Stores newval at uaddr if it holds oldval, and the value found in
 * *uval: 0, -EFAULT or -ENOSYS.  Called with page faults disabled.
 */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, user_ptr<u32> uaddr, u32 oldval, u32 newval)
{
	if constexpr (!kernel_llsc)
		return -ENOSYS;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	volatile u32 *p = reinterpret_cast<volatile u32 *>(uaddr.uaddr());
	int ret = 0;
	u32 val = 0;

	smp_mb__before_llsc();
	__asm__ __volatile__(
		"	.set	push\n"
		"	.set	noreorder\n"
		"	.set	noat\n"
		"1:	ll	%1, %3\n"
		"	bne	%1, %z4, 4f\n"
		"	 move	$1, %z5\n"
		"2:	sc	$1, %2\n"
		"	beqz	$1, 1b\n"
		"	 nop\n"
		"	b	4f\n"
		"	 nop\n"
		"3:	li	%0, %6\n"
		"4:\n"
		"	.set	pop\n"
		EX_TABLE_ENTRY(1b, 3b)
		EX_TABLE_ENTRY(2b, 3b)
		: "+r"(ret), "=&r"(val), "=ZC"(*p)
		: "ZC"(*p), "Jr"(oldval), "Jr"(newval), "i"(-EFAULT)
		: "memory");
	smp_llsc_mb();
	*uval = val;
	return ret;
}
