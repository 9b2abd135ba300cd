/*
 * Host stand-ins for the kernel services of kernel_services_standin.h,
 * built into the host tests of the idr and the radix tree.
 */
#include "kernel_services_standin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>

#include <vexor/cpumask.h>
#include <vexor/slab.h>
#include <vexor/rcupdate.h>

namespace standin {
long fail_after = -1;
long live_objects;
std::vector<std::string> warnings;
unsigned int preempt_word;
int preempt_depth;
std::vector<notifier *> cpu_notifiers;
std::vector<std::string> caches_created;
void (*on_cache_free)(const std::string &cache, void *obj);

namespace {
std::vector<rcu_head *> rcu_queue;

bool may_allocate()
{
	if (fail_after == 0)
		return false;
	if (fail_after > 0)
		fail_after--;
	return true;
}
} // namespace

size_t rcu_pending()
{
	return rcu_queue.size();
}

void rcu_barrier()
{
	while (!rcu_queue.empty()) {
		std::vector<rcu_head *> batch;
		batch.swap(rcu_queue);
		for (rcu_head *head : batch)
			head->func(head);
	}
}
} // namespace standin

struct kmem_cache {
	std::string name;
	size_t size;
	void (*ctor)(void *);
	std::vector<void *> free_objects; /* constructed, ready for reuse */
};

extern "C" {

/* Weak: tests that have several CPUs link the per-CPU stand-in, which defines it. */
__attribute__((weak)) unsigned long __per_cpu_offset[NR_CPUS];

unsigned int raw_smp_processor_id(void)
{
	return 0;
}

unsigned int preempt_count(void)
{
	return standin::preempt_word + static_cast<unsigned int>(standin::preempt_depth);
}

void preempt_disable(void)
{
	standin::preempt_depth++;
}

void preempt_enable(void)
{
	standin::preempt_depth--;
}

int _cond_resched(void)
{
	return 0;
}

int register_cpu_notifier(struct notifier *nb)
{
	standin::cpu_notifiers.push_back(nb);
	return 0;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *obj))
{
	standin::caches_created.push_back(name);
	return new kmem_cache{name, size, ctor, {}};
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	if (!standin::may_allocate())
		return nullptr;
	void *obj;
	if (!cache->free_objects.empty()) {
		obj = cache->free_objects.back();
		cache->free_objects.pop_back();
		ASAN_UNPOISON_MEMORY_REGION(obj, cache->size);
	} else {
		obj = malloc(cache->size);
		/* Fresh memory is garbage until the constructor runs. */
		memset(obj, 0xa5, cache->size);
		if (cache->ctor)
			cache->ctor(obj);
	}
	if (flags & __GFP_ZERO)
		memset(obj, 0, cache->size);
	standin::live_objects++;
	return obj;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	standin::live_objects--;
	if (standin::on_cache_free)
		standin::on_cache_free(cache->name, obj);
	/* Kept constructed for reuse, but touching it now is a use after free. */
	ASAN_POISON_MEMORY_REGION(obj, cache->size);
	cache->free_objects.push_back(obj);
}

void *kmalloc(size_t size, gfp_t flags)
{
	if (!standin::may_allocate())
		return nullptr;
	void *obj = malloc(size);
	memset(obj, (flags & __GFP_ZERO) ? 0 : 0xa5, size);
	standin::live_objects++;
	return obj;
}

void kfree(const void *ptr)
{
	if (!ptr)
		return;
	standin::live_objects--;
	free(const_cast<void *>(ptr));
}

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	standin::rcu_queue.push_back(head);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	standin::warnings.push_back(buf);
}

void warn_slowpath_null(const char *file, int line)
{
	standin::warnings.push_back(std::string("WARNING at ") + file + ":" + std::to_string(line));
}

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

} // extern "C"
