/*
 * Tests only: real user addresses backed by kernel memory, for tests of
 * code that takes user addresses (a user_ptr holds nothing at or above
 * 0x80000000) while there are no user address spaces to give them.
 *
 * ktest_user_pages maps pages of direct-mapped kernel memory at a user
 * address through wired, global TLB pairs; the other half of a pair, and
 * the optional hole pages after the mapping, are present but invalid, so
 * an access there takes a real TLB fault.
 *
 * ktest_user_window is the common case: the 8 KiB block around a small
 * kernel object at USER_WINDOW_BASE, with the same low 13 address bits,
 * so both views share their cache colour.  One window at a time (they
 * share the address).
 *
 * ktest_fault_window adds what the fault-recovery tests need: a user
 * mapping with a hole after it, the address limit opened to kernel
 * addresses (set_limit() closes it), and private exception vectors that
 * do what the page-fault path does for a kernel access to a bad user
 * address: look the faulting instruction (EPC, or EPC + 4 in a branch
 * delay slot) up in the exception table, store the fault address in the
 * current task's bad-user-address word, count the fault and resume at the
 * recovery code.  The word is the real task record's, found from C++ and
 * not from the assembly's offset, so a fix-up that reads it at a wrong
 * offset gets a wrong count.  A fault with no fix-up (or not a TLB fault)
 * is noted in ktest_fault_unhandled and spins: the runner's time-out
 * reports it.
 *
 * The entries are this CPU's: the test runs where it was made (the early
 * stage, or process 1 held on CPU 0).  Mappings nest with each other and
 * with the kernel's own wired mappings, last made first gone; everything
 * is put back by the destructors.
 */
#pragma once

#include <vexor/bug.h>
#include <vexor/irqflags.h>
#include <vexor/types.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>

extern "C" {
/* Kept by the fault vectors of ktest_fault_window. */
extern unsigned int ktest_fault_count;
extern unsigned long ktest_fault_unhandled;
}

class ktest_user_pages {
public:
	static constexpr unsigned long PAGE = 4096;

	/*
	 * npages pages at kpages (page-aligned, direct-mapped, contiguous) seen
	 * at uaddr (page-aligned, below 0x80000000), followed by hole_pages
	 * pages that fault.
	 */
	ktest_user_pages(unsigned long uaddr, const void *kpages, unsigned long npages,
			 unsigned long hole_pages = 0)
	{
		unsigned long k = reinterpret_cast<unsigned long>(kpages);
		unsigned long end = uaddr + (npages + hole_pages) * PAGE;
		BUG_ON(k < 0x80000000UL || k >= 0xc0000000UL || (k & (PAGE - 1)));
		BUG_ON((uaddr & (PAGE - 1)) || end > 0x80000000UL || end <= uaddr);
		unsigned long phys = k & 0x1fffffffUL;
		unsigned long map_end = uaddr + npages * PAGE;
		for (unsigned long pair = uaddr & ~(2 * PAGE - 1); pair < end; pair += 2 * PAGE) {
			u32 lo[2];
			for (int half = 0; half < 2; half++) {
				unsigned long va = pair + half * PAGE;
				if (va >= uaddr && va < map_end) {
					unsigned long pa = phys + (va - uaddr);
					/* Cacheable non-coherent, dirty (writable), valid, global. */
					lo[half] = (u32)((pa >> 12) << 6) | (3 << 3) | 7;
				} else {
					lo[half] = 1;	/* global (both halves must say so), not valid */
				}
			}
			wire_pair((u32)pair, lo[0], lo[1]);
			pairs_++;
		}
	}

	~ktest_user_pages()
	{
		while (pairs_--)
			unwire_pair();
	}

	ktest_user_pages(const ktest_user_pages &) = delete;
	ktest_user_pages &operator=(const ktest_user_pages &) = delete;

private:
	static void write_pair(u32 index, u32 hi, u32 lo0, u32 lo1)
	{
		write_c0_index(index);
		write_c0_entryhi(hi);
		write_c0_entrylo0(lo0);
		write_c0_entrylo1(lo1);
		write_c0_pagemask(0);
		ehb();
		tlb_write_indexed();
		ehb();
	}

	static void wire_pair(u32 hi, u32 lo0, u32 lo1)
	{
		unsigned long flags;
		local_irq_save(flags);
		u32 old_hi = read_c0_entryhi();
		u32 old_mask = read_c0_pagemask();
		write_c0_entryhi(hi);
		ehb();
		tlb_probe();
		ehb();
		int hit = (int)read_c0_index();
		/* A stale entry for the address would make the pair a duplicate. */
		if (hit >= 0)
			write_pair(hit, UNIQUE_ENTRYHI(hit), 0, 0);
		u32 w = read_c0_wired();
		write_c0_wired(w + 1);
		write_pair(w, hi, lo0, lo1);
		write_c0_entryhi(old_hi);
		write_c0_pagemask(old_mask);
		ehb();
		local_irq_restore(flags);
	}

	static void unwire_pair()
	{
		unsigned long flags;
		local_irq_save(flags);
		u32 old_hi = read_c0_entryhi();
		u32 old_mask = read_c0_pagemask();
		u32 w = read_c0_wired() - 1;
		write_c0_wired(w);
		write_pair(w, UNIQUE_ENTRYHI(w), 0, 0);
		write_c0_entryhi(old_hi);
		write_c0_pagemask(old_mask);
		ehb();
		local_irq_restore(flags);
	}

	unsigned long pairs_ = 0;
};

class ktest_user_window {
public:
	static constexpr unsigned long USER_WINDOW_BASE = 0x2a000000;

	/* The object must lie within one 8 KiB-aligned block. */
	ktest_user_window(const void *obj, unsigned long size)
		: pages_(USER_WINDOW_BASE, block_of(obj, size), 2)
	{
	}

	~ktest_user_window() { live_ = false; }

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
	static const void *block_of(const void *obj, unsigned long size)
	{
		unsigned long k = reinterpret_cast<unsigned long>(obj);
		BUG_ON(k < 0x80000000UL || k >= 0xc0000000UL || ((k ^ (k + size - 1)) & ~0x1fffUL));
		BUG_ON(live_);
		live_ = true;
		return reinterpret_cast<const void *>(k & ~0x1fffUL);
	}

	static inline bool live_;
	ktest_user_pages pages_;
};

/* Installs the fault-recording vectors; the destructor puts the old ones back. */
class ktest_fault_vectors {
public:
	ktest_fault_vectors();
	~ktest_fault_vectors();

	ktest_fault_vectors(const ktest_fault_vectors &) = delete;
	ktest_fault_vectors &operator=(const ktest_fault_vectors &) = delete;

private:
	unsigned long irq_flags_;
	u32 ebase_, saved_buaddr_;
};

class ktest_fault_window {
public:
	/* npages pages at kpages seen at uaddr, and one page after them that faults. */
	ktest_fault_window(unsigned long uaddr, const void *kpages, unsigned long npages)
		: pages_(uaddr, kpages, npages, 1)
	{
		saved_limit_ = current_thread_info()->addr_limit;
		current_thread_info()->addr_limit = 0;
	}

	~ktest_fault_window() { current_thread_info()->addr_limit = saved_limit_; }

	ktest_fault_window(const ktest_fault_window &) = delete;
	ktest_fault_window &operator=(const ktest_fault_window &) = delete;

	void set_limit(unsigned long limit) { current_thread_info()->addr_limit = limit; }

private:
	ktest_fault_vectors vectors_;
	ktest_user_pages pages_;
	unsigned long saved_limit_;
};
