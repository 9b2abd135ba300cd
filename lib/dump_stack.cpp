/*
 * dump_stack: prints the current task's identification line and stack
 * trace.  dump_lock (-1 when free, else the dumping CPU) keeps the dumps of
 * two CPUs from interleaving; a dump nested in a dump on the same CPU (from
 * an interrupt) goes ahead without taking ownership, so it cannot deadlock
 * and leaves the lock to the outer dump.  Relies on the log's task line and
 * the processor's stack walker.
 */
#include <vexor/dump_stack.h>
#include <vexor/atomic.h>
#include <vexor/printk.h>
#include <vexor/panic.h>
#include <asm/traps.h>

namespace {

constinit atomic_t dump_lock = ATOMIC_INIT(-1);

/* This CPU's number, from thread_info (kept in gp in the kernel). */
int this_cpu()
{
	int cpu;
	__asm__("lw\t%0, 12($28)" : "=r"(cpu));
	return cpu;
}

} // namespace

extern "C" void dump_stack(void)
{
	int cpu = this_cpu();
	bool nested;
	for (;;) {
		int old = atomic_cmpxchg(&dump_lock, -1, cpu);
		if (old == -1 || old == cpu) {
			nested = old == cpu;
			break;
		}
		while (atomic_read(&dump_lock) != -1)
			barrier();
	}

	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);

	if (!nested)
		atomic_set(&dump_lock, -1);
}
