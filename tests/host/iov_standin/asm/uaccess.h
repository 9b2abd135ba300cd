/*
 * Host stand-in for the user-copy routines, for the I/O iterator's tests:
 * a user address is a host address, every byte inside the window
 * [uaccess_fault_lo, uaccess_fault_hi) faults, and a range is refused when
 * it reaches host_addr_limit (0: the kernel's limit, everything allowed).
 * The copies stop exactly at the first faulting byte and return the bytes
 * not moved, as the kernel's reading routines do.
 */
#pragma once

#include <stdint.h>

#define USER_ADDR_LIMIT (1UL << 47) /* host: the test's 64-bit address space */

template <typename T = void>
class user_ptr {
public:
	constexpr user_ptr() : a_(0) {}
	constexpr explicit user_ptr(unsigned long a) : a_(a) {}
	constexpr unsigned long uaddr() const { return a_; }
	constexpr user_ptr operator+(unsigned long n) const { return user_ptr(a_ + n); }
	template <typename U>
	constexpr user_ptr<U> cast() const { return user_ptr<U>(a_); }
	constexpr bool operator==(const user_ptr &o) const { return a_ == o.a_; }

private:
	unsigned long a_;
};

template <typename T>
inline user_ptr<T> as_user(T *p) { return user_ptr<T>(reinterpret_cast<unsigned long>(p)); }

inline uintptr_t uaccess_fault_lo = 0, uaccess_fault_hi = 0;
inline unsigned long host_addr_limit = USER_ADDR_LIMIT;
inline unsigned long uaccess_calls;

static inline unsigned long __uaccess_limit(void) { return host_addr_limit; }

static inline bool __access_ok(unsigned long addr, unsigned long size)
{
	return host_addr_limit == 0 || (addr + size >= addr && addr + size <= host_addr_limit);
}

template <typename T>
static inline bool access_ok(user_ptr<T> p, unsigned long size) { return __access_ok(p.uaddr(), size); }

/* The bytes from addr that can be touched before the first faulting one. */
inline unsigned long uaccess_ok_bytes(unsigned long addr, unsigned long n)
{
	uaccess_calls++;
	if (addr + n <= uaccess_fault_lo || addr >= uaccess_fault_hi)
		return n;
	return addr >= uaccess_fault_lo ? 0 : uaccess_fault_lo - addr;
}

template <typename T>
[[nodiscard]] inline unsigned long copy_from_user(void *to, user_ptr<T> from, unsigned long n)
{
	if (!access_ok(from, n)) {
		__builtin_memset(to, 0, n);
		return n;
	}
	unsigned long ok = uaccess_ok_bytes(from.uaddr(), n);
	__builtin_memcpy(to, reinterpret_cast<const void *>(from.uaddr()), ok);
	__builtin_memset(static_cast<char *>(to) + ok, 0, n - ok);
	return n - ok;
}

template <typename T>
[[nodiscard]] inline unsigned long __copy_from_user_inatomic(void *to, user_ptr<T> from, unsigned long n)
{
	unsigned long ok = uaccess_ok_bytes(from.uaddr(), n);
	__builtin_memcpy(to, reinterpret_cast<const void *>(from.uaddr()), ok);
	return n - ok;
}

template <typename T>
[[nodiscard]] inline unsigned long copy_to_user(user_ptr<T> to, const void *from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	unsigned long ok = uaccess_ok_bytes(to.uaddr(), n);
	__builtin_memcpy(reinterpret_cast<void *>(to.uaddr()), from, ok);
	return n - ok;
}

template <typename T>
[[nodiscard]] inline unsigned long clear_user(user_ptr<T> to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	unsigned long ok = uaccess_ok_bytes(to.uaddr(), n);
	__builtin_memset(reinterpret_cast<void *>(to.uaddr()), 0, ok);
	return n - ok;
}
