/*
 * Services the object allocator is written against that are not in the
 * tree yet: cross-CPU calls with a condition and the all-CPU
 * synchronisation point, the CPU-hotplug read lock and
 * the notifier event of a cancelled CPU start.  Declared with their
 * owners' names; each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FIXME: cross-CPU function calls. */
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), void (*func)(void *info), void *info, bool wait,
		      gfp_t gfp_flags);
void kick_all_cpus_sync(void);

/* FIXME: CPU hotplug. */
void get_online_cpus(void);
void put_online_cpus(void);

#ifdef __cplusplus
}
#endif

#ifndef CPU_UP_CANCELED
#define CPU_UP_CANCELED 0x0004ul
#endif
