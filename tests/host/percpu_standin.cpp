/*
 * Host stand-in of the per-CPU areas.  Host builds put static per-CPU
 * variables in the section "vexor_percpu" (vexor/percpu.h), which the
 * linker brackets with __start_/__stop_ symbols.  CPU 0 uses the variables
 * in place (offset 0); CPU 1 gets a copy of the whole section, made before
 * main, at one fixed offset.  Dynamic per-CPU memory is carved from an
 * arena inside the same section, so its CPU 1 copy lies at that offset
 * too.  Nothing is ever freed.
 */
#include <cstdlib>
#include <cstring>

#include <vexor/cpumask.h>
#include <vexor/percpu.h>

extern "C" char __start_vexor_percpu[], __stop_vexor_percpu[];

namespace {

constexpr size_t arena_size = 1 << 20;
__attribute__((section("vexor_percpu"), used, aligned(64))) unsigned char arena[arena_size];
size_t arena_used;
/* CPU c's copy of the section (kept here so that the leak checker sees it in use). */
unsigned char *cpu_copy[NR_CPUS];

/* The section holds the sanitizer's red zones between variables: copy it without checks. */
__attribute__((no_sanitize("address"))) void copy_section(unsigned char *to)
{
	for (char *p = __start_vexor_percpu; p < __stop_vexor_percpu; p++)
		*to++ = static_cast<unsigned char>(*p);
}

__attribute__((constructor)) void setup_host_percpu()
{
	size_t len = static_cast<size_t>(__stop_vexor_percpu - __start_vexor_percpu);
	for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
		auto *copy = static_cast<unsigned char *>(std::malloc(len));
		copy_section(copy);
		cpu_copy[cpu] = copy;
		__per_cpu_offset[cpu] = reinterpret_cast<unsigned long>(copy) -
					reinterpret_cast<unsigned long>(__start_vexor_percpu);
	}
}

} // namespace

extern "C" {

unsigned long __per_cpu_offset[NR_CPUS];

void *__alloc_percpu(size_t size, size_t align)
{
	if (!size)
		return nullptr;
	if (align < 1)
		align = 1;
	size_t start = (arena_used + align - 1) & ~(align - 1);
	if (start + size > arena_size)
		return nullptr;
	arena_used = start + size;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		std::memset(per_cpu_ptr(&arena[start], cpu), 0, size);
	return &arena[start];
}

void free_percpu(void *)
{
}

} // extern "C"
