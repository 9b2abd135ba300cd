/*
 * Access to user memory.  A user address is a user_ptr: a thin wrapper
 * around the address that cannot be dereferenced and is only accepted by
 * the copy routines below.  On this processor user addresses lie below
 * 0x80000000, and a user_ptr holds nothing else: built from an address at
 * or above that bound (or moved past it) it is a rejected pointer, which
 * every copy routine refuses with a full count (-EFAULT for the string
 * routines) without touching memory.  A thread's addr_limit (thread_info)
 * is 0x80000000 for user tasks and 0 for kernel threads; a range is also
 * refused when it reaches the limit.
 *
 * Kernel addresses that may be bad (a task record of any task, a kernel
 * instruction at a faulting EPC) are read with probe_kernel_read and
 * written with probe_kernel_write: the same fault-handled copy, with no
 * address check, on a plain kernel pointer.
 *
 * The copy routines themselves (arch/mips/lib) are fault-handled: each
 * instruction that touches the user address has an exception-table entry,
 * and a fault becomes a short count or -EFAULT.  They keep their own
 * register convention and are reached through the inline sequences here.
 *
 * The fault path, before resuming at a recovery point, stores the faulting
 * address in the current task's bad-user-address word (TASK_THREAD_BUADDR
 * bytes into the task record that thread_info's task points at).
 */
#pragma once

/*
 * thread_info and task offsets used by the assembly routines.
 * TASK_THREAD_BUADDR is the offset of thread.cp0_baduaddr in the task
 * record, checked against it in arch/mips/kernel/process.cpp.  The test
 * image's locks carry their validator class, which moves it.
 */
#define TI_TASK			0
#define TI_ADDR_LIMIT		24
#ifdef CONFIG_KTEST
#define TASK_THREAD_BUADDR	1356
#else
#define TASK_THREAD_BUADDR	1348
#endif

#define USER_ADDR_LIMIT		0x80000000UL

#ifndef __ASSEMBLY__
#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/errno.h>

#ifdef __cplusplus
/*
 * A user-space address of a T.  Arithmetic moves it by bytes; the raw value
 * is only for range checks and the copy routines.
 */
template <typename T = void>
class user_ptr {
public:
	constexpr user_ptr() : a_(0) {}
	/* An address at or above the user bound gives a rejected pointer. */
	constexpr explicit user_ptr(unsigned long a) : a_(a < USER_ADDR_LIMIT ? a : rejected) {}
	/* False for a rejected pointer: the copy routines refuse it untouched. */
	constexpr bool is_user() const { return a_ != rejected; }
	constexpr unsigned long uaddr() const { return a_; }
	/* A rejected pointer stays rejected, and a move past the bound rejects. */
	constexpr user_ptr operator+(unsigned long n) const
	{
		return is_user() && n < USER_ADDR_LIMIT ? user_ptr(a_ + n) : user_ptr(rejected);
	}
	template <typename U>
	constexpr user_ptr<U> cast() const { return user_ptr<U>(a_); }
	constexpr bool operator==(const user_ptr &o) const { return a_ == o.a_; }

private:
	static constexpr unsigned long rejected = ~0UL;
	unsigned long a_;
};

/* The current thread's address limit (0: kernel addresses allowed). */
static __always_inline unsigned long __uaccess_limit(void)
{
	unsigned long limit;
	__asm__ __volatile__("lw\t%0, %1($28)" : "=r"(limit) : "i"(TI_ADDR_LIMIT));
	return limit;
}

/* True when [addr, addr + size) lies below the address limit. */
static __always_inline bool __access_ok(unsigned long addr, unsigned long size)
{
	unsigned long limit = __uaccess_limit();
	return ((addr | (addr + size) | size) & limit) == 0 && addr + size >= addr;
}

/* True when p is a user pointer and [p, p + size) lies below the user bound and the address limit. */
template <typename T>
static __always_inline bool access_ok(user_ptr<T> p, unsigned long size)
{
	return p.is_user() && size <= USER_ADDR_LIMIT - p.uaddr() && __access_ok(p.uaddr(), size);
}

/*
 * Registers the copy routines may change besides their arguments: AT, v0,
 * v1, t0-t9 and ra (they are entered with jal).
 */
#define __UACCESS_CLOBBERS \
	"$1", "$2", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", \
	"$24", "$25", "$31", "memory"

/* __copy_user(to, from, n) without checks: returns the bytes not copied. */
static __always_inline unsigned long __copy_user_raw(void *to, const void *from, unsigned long n)
{
	register void *a0 __asm__("$4") = to;
	register const void *a1 __asm__("$5") = from;
	register unsigned long a2 __asm__("$6") = n;
	__asm__ __volatile__(".set\tpush\n\t.set\tnoat\n\t"
			     "addu\t$1, %1, %2\n\t"
			     "jal\t__copy_user\n\t"
			     ".set\tpop"
			     : "+r"(a0), "+r"(a1), "+r"(a2) : : __UACCESS_CLOBBERS);
	return a2;
}

/* As __copy_user_raw, but a source fault leaves the rest of `to` alone. */
static __always_inline unsigned long __copy_user_inatomic_raw(void *to, const void *from,
							       unsigned long n)
{
	register void *a0 __asm__("$4") = to;
	register const void *a1 __asm__("$5") = from;
	register unsigned long a2 __asm__("$6") = n;
	__asm__ __volatile__(".set\tpush\n\t.set\tnoat\n\t"
			     "addu\t$1, %1, %2\n\t"
			     "jal\t__copy_user_inatomic\n\t"
			     ".set\tpop"
			     : "+r"(a0), "+r"(a1), "+r"(a2) : : __UACCESS_CLOBBERS);
	return a2;
}

/* __bzero(to, n) without checks: returns the bytes not cleared. */
static __always_inline unsigned long __bzero_raw(void *to, unsigned long n)
{
	register void *a0 __asm__("$4") = to;
	register unsigned long a1 __asm__("$5") = 0;
	register unsigned long a2 __asm__("$6") = n;
	__asm__ __volatile__("jal\t__bzero"
			     : "+r"(a0), "+r"(a1), "+r"(a2) : : __UACCESS_CLOBBERS);
	return a2;
}

/*
 * Copy n bytes from user memory.  Returns the bytes not copied; the part of
 * `to` that could not be filled is zeroed, so no stale kernel data leaks.
 */
template <typename T>
[[nodiscard]] static inline unsigned long copy_from_user(void *to, user_ptr<T> from, unsigned long n)
{
	if (unlikely(!access_ok(from, n))) {
		__builtin_memset(to, 0, n);
		return n;
	}
	return __copy_user_raw(to, (const void *)(uintptr_t)from.uaddr(), n);
}

/* As copy_from_user for callers that must not sleep; no zeroing, no range check. */
template <typename T>
[[nodiscard]] static inline unsigned long __copy_from_user_inatomic(void *to, user_ptr<T> from,
								    unsigned long n)
{
	if (unlikely(!from.is_user()))
		return n;
	return __copy_user_inatomic_raw(to, (const void *)(uintptr_t)from.uaddr(), n);
}

/* Copy n bytes to user memory.  Returns the bytes not copied (an upper bound). */
template <typename T>
[[nodiscard]] static inline unsigned long copy_to_user(user_ptr<T> to, const void *from, unsigned long n)
{
	if (unlikely(!access_ok(to, n)))
		return n;
	return __copy_user_raw((void *)(uintptr_t)to.uaddr(), from, n);
}

/*
 * Fault-handled copies of kernel memory that may not be mapped: 0, or
 * -EFAULT when a byte could not be read (the rest of dst is then as the
 * copy left it).  No address check: src and dst are kernel pointers; a
 * bad one faults into the exception table instead of oopsing.  They do
 * not sleep and may be called with interrupts off.
 */
[[nodiscard]] static inline long probe_kernel_read(void *dst, const void *src, size_t size)
{
	return __copy_user_inatomic_raw(dst, src, size) ? -EFAULT : 0;
}

[[nodiscard]] static inline long probe_kernel_write(void *dst, const void *src, size_t size)
{
	return __copy_user_raw(dst, src, size) ? -EFAULT : 0;
}

/* Clear n bytes of user memory.  Returns the bytes not cleared. */
template <typename T>
[[nodiscard]] static inline unsigned long clear_user(user_ptr<T> to, unsigned long n)
{
	if (unlikely(!access_ok(to, n)))
		return n;
	return __bzero_raw((void *)(uintptr_t)to.uaddr(), n);
}

extern "C" {
#endif /* __cplusplus */

/*
 * The string routines follow the C calling convention.  Each checks the
 * address against the thread's address limit unless it is a nocheck form.
 */
long __strncpy_from_user_asm(char *dst, unsigned long src, long n);
long __strncpy_from_kernel_asm(char *dst, unsigned long src, long n);
long __strncpy_from_user_nocheck_asm(char *dst, unsigned long src, long n);
long __strncpy_from_kernel_nocheck_asm(char *dst, unsigned long src, long n);
long __strlen_user_asm(unsigned long s);
long __strlen_kernel_asm(unsigned long s);
long __strnlen_user_asm(unsigned long s, long n);
long __strnlen_kernel_asm(unsigned long s, long n);
long __strnlen_user_nocheck_asm(unsigned long s, long n);
long __strnlen_kernel_nocheck_asm(unsigned long s, long n);

#ifdef __cplusplus
}

/*
 * Copy a string of at most n bytes from user memory.  Returns the length
 * copied (not counting the terminating zero, which is copied when met), n
 * when no zero byte came within n bytes, or -EFAULT.
 */
template <typename T>
[[nodiscard]] static inline long strncpy_from_user(char *dst, user_ptr<T> src, long n)
{
	if (unlikely(!src.is_user()))
		return -EFAULT;
	return __strncpy_from_user_asm(dst, src.uaddr(), n);
}

/* Length of a user string including its terminator; 0 on a fault; n if none within n. */
template <typename T>
[[nodiscard]] static inline long strnlen_user(user_ptr<T> s, long n)
{
	if (unlikely(!s.is_user()))
		return 0;
	return __strnlen_user_asm(s.uaddr(), n);
}

template <typename T>
[[nodiscard]] static inline long strlen_user(user_ptr<T> s)
{
	if (unlikely(!s.is_user()))
		return 0;
	return __strlen_user_asm(s.uaddr());
}
#endif /* __cplusplus */
#endif /* !__ASSEMBLY__ */
