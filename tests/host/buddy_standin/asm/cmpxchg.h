/*
 * Host stand-in for compare-and-exchange on 32-bit objects.
 */
#pragma once

template <typename T> static inline T cmpxchg(volatile T *ptr, T old, T new_)
{
	static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit objects only");
	__atomic_compare_exchange_n(ptr, &old, new_, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
