/*
 * Host stand-ins for the buddy allocator's neighbours (buddy_services.h).
 */
#include "buddy_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vexor/gfp.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/oom.h>
#include <vexor/panic.h>
#include <vexor/swap.h>

#include "../../mm/buddy_pending.h"

namespace buddy_host {

std::vector<std::string> log;
std::vector<std::string> bad_reasons;
std::vector<unsigned long> bad_flags;
int warnings, taints, reclaim_calls, oom_calls, kswapd_wakeups, congestion_waits, failure_reports;
std::function<unsigned long()> on_reclaim;
std::function<bool()> on_oom;

void reset()
{
	reset_task();
	log.clear();
	bad_reasons.clear();
	bad_flags.clear();
	warnings = taints = reclaim_calls = oom_calls = kswapd_wakeups = congestion_waits = failure_reports = 0;
	on_reclaim = nullptr;
	on_oom = nullptr;
}

size_t log_count(const std::string &needle)
{
	size_t n = 0;
	for (const auto &l : log)
		n += l.find(needle) != std::string::npos;
	return n;
}

} // namespace buddy_host

using namespace buddy_host;

extern "C" {

volatile unsigned long jiffies;
DEFINE_MUTEX(oom_lock);
DEFINE_MUTEX(pm_mutex);
unsigned long __per_cpu_offset[NR_CPUS];

unsigned int raw_smp_processor_id(void) { return 0; }
unsigned int preempt_count(void) { return 0; }
int _cond_resched(void) { return 0; }

long schedule_timeout_uninterruptible(long timeout)
{
	jiffies = jiffies + static_cast<unsigned long>(timeout);
	return 0;
}

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
	bad_reasons.push_back(reason);
	bad_flags.push_back(badflags);
}

void print_modules(void) {}
void dump_stack(void) {}

int ___ratelimit(struct ratelimit_state *rs, const char *func) { return 1; }

void show_mem(unsigned int filter) { failure_reports++; }

long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
	congestion_waits++;
	return 0;
}

bool zone_dirty_ok(struct zone *zone) { return true; }

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask)
{
	reclaim_calls++;
	return on_reclaim ? on_reclaim() : 0;
}

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) { kswapd_wakeups++; }

bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask, bool force_kill)
{
	oom_calls++;
	return on_oom ? on_oom() : false;
}

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (flag == TAINT_BAD_PAGE)
		taints++;
}

int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	log.push_back(buf);
	return 0;
}

void warn_slowpath_null(const char *file, int line) { warnings++; }

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) { warnings++; }

void clear_page(void *to) { memset(to, 0, 4096); }

}

extern "C" {
struct mem_section mem_section[NR_MEM_SECTIONS];
}

/* The rest of the tuning layer's neighbours: one CPU, nothing to drain or stop. */
#include <vexor/start.h>
#include "../../mm/page_alloc_pending.h"

extern "C" {

enum system_states system_state = SYSTEM_RUNNING;

void *vx_memset(void *s, int c, size_t n) { return memset(s, c, n); }
void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

void on_each_cpu_mask(const struct cpumask *mask, void (*func)(void *info), void *info, bool wait) { func(info); }
int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *cpus) { return fn(data); }
void *__alloc_percpu(size_t size, size_t align) { return calloc(1, size); }
void free_percpu(void *ptr) { free(ptr); }
void lru_add_drain_cpu(int cpu) {}
int register_cpu_notifier(struct notifier *nb) { return 0; }

}
