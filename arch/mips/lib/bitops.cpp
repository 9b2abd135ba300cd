/*
 * Bit operations for a processor without LL/SC: a plain read-modify-write
 * with local interrupts disabled.  Atomic only against the local CPU, which
 * is enough because a processor without LL/SC runs a single CPU.  The
 * inline operations of asm/bitops.h call these in their interrupt-masked
 * form (builds without LL/SC, and the tests of that form).
 */
#include <asm/bitops.h>
#include <vexor/irqflags.h>

namespace {

/* Applies fn to bit nr's word with interrupts off; returns the old word. */
template <typename Fn>
unsigned long with_word(unsigned long nr, volatile unsigned long *addr, Fn fn)
{
	volatile unsigned long *w = addr + (nr >> 5);
	unsigned long mask = 1UL << (nr & 31);
	unsigned long flags = arch_local_irq_save();
	unsigned long old = *w;
	*w = fn(old, mask);
	arch_local_irq_restore(flags);
	return old & mask;
}

unsigned long set(unsigned long w, unsigned long m) { return w | m; }
unsigned long clear(unsigned long w, unsigned long m) { return w & ~m; }
unsigned long change(unsigned long w, unsigned long m) { return w ^ m; }

} // namespace

extern "C" {

void __mips_set_bit(unsigned long nr, volatile unsigned long *addr) { with_word(nr, addr, set); }
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr) { with_word(nr, addr, clear); }
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr) { with_word(nr, addr, change); }

int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	return with_word(nr, addr, set) != 0;
}

int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return with_word(nr, addr, set) != 0;
}

int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	return with_word(nr, addr, clear) != 0;
}

int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	return with_word(nr, addr, change) != 0;
}

} // extern "C"
