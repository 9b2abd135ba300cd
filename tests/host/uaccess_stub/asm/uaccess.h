/*
 * Host stand-in for the user-copy routines: a user address is a host
 * address, and every byte at or above uaccess_fault_at faults, so a test
 * can make a copy stop part-way.  Returns the bytes not copied, as the
 * kernel's routines do.
 */
#pragma once

#include <stdint.h>

template <typename T = void>
class user_ptr {
public:
	constexpr user_ptr() : a_(0) {}
	constexpr explicit user_ptr(unsigned long a) : a_(a) {}
	constexpr unsigned long uaddr() const { return a_; }
	constexpr user_ptr operator+(unsigned long n) const { return user_ptr(a_ + n); }

private:
	unsigned long a_;
};

inline uintptr_t uaccess_fault_at = UINTPTR_MAX;

inline unsigned long uaccess_ok_bytes(unsigned long addr, unsigned long n)
{
	if (addr >= uaccess_fault_at)
		return 0;
	return addr + n <= uaccess_fault_at ? n : uaccess_fault_at - addr;
}

template <typename T>
[[nodiscard]] inline unsigned long copy_from_user(void *to, user_ptr<T> from, unsigned long n)
{
	unsigned long ok = uaccess_ok_bytes(from.uaddr(), n);
	__builtin_memcpy(to, reinterpret_cast<const void *>(from.uaddr()), ok);
	__builtin_memset(static_cast<char *>(to) + ok, 0, n - ok);
	return n - ok;
}

template <typename T>
[[nodiscard]] inline unsigned long copy_to_user(user_ptr<T> to, const void *from, unsigned long n)
{
	unsigned long ok = uaccess_ok_bytes(to.uaddr(), n);
	__builtin_memcpy(reinterpret_cast<void *>(to.uaddr()), from, ok);
	return n - ok;
}
