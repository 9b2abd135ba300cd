/*
 * Host stand-ins for the services the buddy allocator calls: the current
 * task, the tick counter, page reclaim, the out-of-memory killer, the
 * kernel log and warnings.  Each records what it was asked so that tests
 * can check the allocator's calls.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace buddy_host {

/* The current task (buddy_task.cpp): reset to priority 120, name "test". */
void reset_task();
void set_task_prio(int prio);
extern std::vector<std::string> log;          /* printk output, one entry per call */
extern std::vector<std::string> bad_reasons;  /* dump_page_badflags reasons */
extern std::vector<unsigned long> bad_flags;
extern int warnings;                          /* warn_slowpath_* calls */
extern int taints;                            /* add_taint(TAINT_BAD_PAGE) calls */
extern int reclaim_calls, oom_calls, kswapd_wakeups, congestion_waits, failure_reports;
/* Called by try_to_free_pages / out_of_memory; the default reclaims nothing and kills nothing. */
extern std::function<unsigned long()> on_reclaim;
extern std::function<bool()> on_oom;

void reset();
size_t log_count(const std::string &needle);

} // namespace buddy_host
