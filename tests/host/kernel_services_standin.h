/*
 * Host stand-ins for the kernel services that the idr and the radix tree
 * use: malloc-backed object caches with failure injection, an RCU callback
 * queue that the test drains (a grace period ends when the test says so),
 * one CPU's per-CPU areas, a settable preemption word, and warnings and
 * fatal traps that are recorded or abort.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct notifier;

namespace standin {

/* Allocations left before every further allocation fails (-1: never). */
extern long fail_after;
/* Objects handed out by the caches and kmalloc and not yet freed. */
extern long live_objects;
/* Callbacks queued by call_rcu_sched and not yet run. */
size_t rcu_pending();
/* Ends a grace period: runs every queued callback. */
void rcu_barrier();
/* The messages of the warnings raised so far. */
extern std::vector<std::string> warnings;
/* The preemption word that in_interrupt() tests. */
extern unsigned int preempt_word;
extern int preempt_depth;
/* The CPU-hotplug notifiers registered. */
extern std::vector<notifier *> cpu_notifiers;
/* Called with each object that goes back to a cache (null: no check). */
extern void (*on_cache_free)(const std::string &cache, void *obj);
/* Calls to kmem_cache_create, by name. */
extern std::vector<std::string> caches_created;

} // namespace standin
