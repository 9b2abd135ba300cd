/*
 * Tests only: a user-space view of a small kernel object, for tests of
 * code that takes user addresses (a user_ptr holds nothing at or above
 * 0x80000000).  While a ktest_user_window lives, a wired, global TLB pair
 * maps USER_WINDOW_BASE onto the 8 KiB of physical memory around the
 * object, with the same low 13 address bits, so both views share their
 * cache colour.  The object must lie within one 8 KiB-aligned block.
 *
 * The entry is this CPU's: the test runs where it was made (the early
 * stage, or process 1 held on CPU 0) and nothing else maps the window.
 * One window at a time (they share the address); it nests with the
 * kernel's own wired mappings, last made first gone.
 */
#pragma once

#include <vexor/bug.h>
#include <vexor/irqflags.h>
#include <vexor/types.h>
#include <asm/mipsregs.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>

class ktest_user_window {
public:
	static constexpr unsigned long USER_WINDOW_BASE = 0x2a000000;

	ktest_user_window(const void *obj, unsigned long size)
	{
		unsigned long k = reinterpret_cast<unsigned long>(obj);
		/* A direct-mapped (KSEG0/KSEG1) address, within one block. */
		BUG_ON(k < 0x80000000UL || k >= 0xc0000000UL || ((k ^ (k + size - 1)) & ~0x1fffUL));
		BUG_ON(live_);
		live_ = true;
		unsigned long phys = (k & 0x1fffffffUL) & ~0x1fffUL;
		/* Cacheable non-coherent, dirty (writable), valid, global. */
		u32 lo0 = (u32)((phys >> 12) << 6) | (3 << 3) | 7;
		u32 lo1 = (u32)(((phys >> 12) + 1) << 6) | (3 << 3) | 7;

		unsigned long flags;
		local_irq_save(flags);
		u32 old_hi = read_c0_entryhi();
		u32 w = read_c0_wired();
		write_c0_wired(w + 1);
		write_c0_index(w);
		write_c0_entryhi((u32)USER_WINDOW_BASE);
		write_c0_entrylo0(lo0);
		write_c0_entrylo1(lo1);
		write_c0_pagemask(0);
		ehb();
		tlb_write_indexed();
		ehb();
		write_c0_entryhi(old_hi);
		ehb();
		local_irq_restore(flags);
	}

	~ktest_user_window()
	{
		unsigned long flags;
		local_irq_save(flags);
		u32 old_hi = read_c0_entryhi();
		u32 w = read_c0_wired() - 1;
		write_c0_wired(w);
		write_c0_index(w);
		write_c0_entryhi(UNIQUE_ENTRYHI(w));
		write_c0_entrylo0(0);
		write_c0_entrylo1(0);
		ehb();
		tlb_write_indexed();
		ehb();
		write_c0_entryhi(old_hi);
		ehb();
		local_irq_restore(flags);
		live_ = false;
	}

	ktest_user_window(const ktest_user_window &) = delete;
	ktest_user_window &operator=(const ktest_user_window &) = delete;

	/* The user address of a kernel address inside the window's block. */
	static unsigned long user_addr(const void *p)
	{
		return USER_WINDOW_BASE + (reinterpret_cast<unsigned long>(p) & 0x1fffUL);
	}
	template <typename T = void>
	static user_ptr<T> at(const void *p)
	{
		return user_ptr<T>(user_addr(p));
	}

private:
	static inline bool live_;
};
