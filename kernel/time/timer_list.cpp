/*
 * The timer listing (/proc/timer_list) and the sleep-time histogram
 * (debugfs "sleep_time"): the text of both, written to an output buffer or,
 * with none, to the kernel log.  The files themselves are made when /proc
 * and debugfs exist; until then timer_list_show_all and
 * tk_debug_show_sleep_time produce what they will show, in the order the
 * file's iterator walks: header, every online CPU's timer bases and nohz
 * state, every online CPU's tick device.
 */
#include <vexor/timer_list.h>

#include <vexor/bitops.h>
#include <vexor/clockchips.h>
#include <vexor/cpumask.h>
#include <vexor/hrtimer.h>
#include <vexor/jiffies.h>
#include <vexor/kallsyms.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

#include <stdarg.h>

namespace {

__printf(2, 3) void SEQ_printf(struct timer_list_out *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m && m->len < m->size)
		m->len += static_cast<size_t>(vscnprintf(m->buf + m->len, m->size - m->len, fmt, args));
	else if (!m)
		vprintk(fmt, args);
	va_end(args);
}

void print_name_offset(struct timer_list_out *m, const void *sym)
{
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(reinterpret_cast<unsigned long>(sym), symname) < 0)
		SEQ_printf(m, "<%pK>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

void print_timer(struct timer_list_out *m, const struct hrtimer *taddr, const struct hrtimer *timer, int idx,
		 ktime_t now)
{
	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_printf(m, ", ");
	print_name_offset(m, reinterpret_cast<const void *>(timer->function));
	SEQ_printf(m, ", S:%02x", timer->state);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
		   static_cast<unsigned long long>(hrtimer_get_softexpires(timer)),
		   static_cast<unsigned long long>(hrtimer_get_expires(timer)),
		   static_cast<long long>(hrtimer_get_softexpires(timer) - now),
		   static_cast<long long>(hrtimer_get_expires(timer) - now));
}

/* One timer at a time under the lock, printed from a copy: the lock cannot be held while printing. */
void print_active_timers(struct timer_list_out *m, struct hrtimer_clock_base *base, ktime_t now)
{
	for (int next = 0;; next++) {
		struct hrtimer tmp;
		const struct hrtimer *timer = nullptr;
		unsigned long flags;
		raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
		struct timerqueue_entry *curr = base->head.next;
		for (int i = 0; curr && i < next; i++)
			curr = timerqueue_iterate_next(curr);
		if (curr) {
			timer = container_of(curr, struct hrtimer, node);
			tmp = *timer;
		}
		raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		if (!timer)
			return;
		print_timer(m, timer, &tmp, next, now);
	}
}

void print_base(struct timer_list_out *m, struct hrtimer_clock_base *base, ktime_t now)
{
	SEQ_printf(m, "  .base:       %pK\n", base);
	SEQ_printf(m, "  .index:      %d\n", base->index);
	SEQ_printf(m, "  .resolution: %u nsecs\n", 1000000u);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, reinterpret_cast<const void *>(base->get_time));
	SEQ_printf(m, "\n");
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now + base->offset);
}

void print_cpu(struct timer_list_out *m, int cpu, ktime_t now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	SEQ_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, &cpu_base->clock_base[i], now);
	}
	const struct tick_sched *ts = tick_get_tick_sched(cpu);
	auto p = [m](const char *name, unsigned long long v) { SEQ_printf(m, "  .%-15s: %llu\n", name, v); };
	auto pns = [m](const char *name, unsigned long long v) { SEQ_printf(m, "  .%-15s: %llu nsecs\n", name, v); };
	p("nohz_mode", static_cast<unsigned long long>(ts->nohz_mode));
	pns("last_tick", static_cast<unsigned long long>(ts->last_tick));
	p("tick_stopped", static_cast<unsigned long long>(ts->tick_stopped));
	p("idle_jiffies", ts->idle_jiffies);
	p("idle_calls", ts->idle_calls);
	p("idle_sleeps", ts->idle_sleeps);
	pns("idle_entrytime", static_cast<unsigned long long>(ts->idle_entrytime));
	pns("idle_waketime", static_cast<unsigned long long>(ts->idle_waketime));
	pns("idle_exittime", static_cast<unsigned long long>(ts->idle_exittime));
	pns("idle_sleeptime", static_cast<unsigned long long>(ts->idle_sleeptime));
	pns("iowait_sleeptime", static_cast<unsigned long long>(ts->iowait_sleeptime));
	p("last_jiffies", ts->last_jiffies);
	p("next_timer", ts->next_timer);
	pns("idle_expires", static_cast<unsigned long long>(ts->idle_expires));
	SEQ_printf(m, "jiffies: %llu\n", static_cast<unsigned long long>(get_jiffies_64()));
	SEQ_printf(m, "\n");
}

void print_tickdevice(struct timer_list_out *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->event_device;
	SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
	SEQ_printf(m, "Per CPU device: %d\n", cpu);
	SEQ_printf(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		SEQ_printf(m, "\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->max_delta_ns));
	SEQ_printf(m, " min_delta_ns:   %llu\n", static_cast<unsigned long long>(dev->min_delta_ns));
	SEQ_printf(m, " mult:           %u\n", dev->mult);
	SEQ_printf(m, " shift:          %u\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", dev->mode);
	SEQ_printf(m, " next_event:     %lld nsecs\n", static_cast<long long>(dev->next_event));
	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, reinterpret_cast<const void *>(dev->set_next_event));
	SEQ_printf(m, "\n");
	auto op = [m](const char *label, const void *fn) {
		if (!fn)
			return;
		SEQ_printf(m, "%s", label);
		print_name_offset(m, fn);
		SEQ_printf(m, "\n");
	};
	if (dev->set_mode) {
		op(" set_mode:       ", reinterpret_cast<const void *>(dev->set_mode));
	} else {
		op(" shutdown: ", reinterpret_cast<const void *>(dev->set_state_shutdown));
		op(" periodic: ", reinterpret_cast<const void *>(dev->set_state_periodic));
		op(" oneshot:  ", reinterpret_cast<const void *>(dev->set_state_oneshot));
		op(" oneshot stopped: ", reinterpret_cast<const void *>(dev->set_state_oneshot_stopped));
		op(" resume:   ", reinterpret_cast<const void *>(dev->tick_resume));
	}
	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, reinterpret_cast<const void *>(dev->event_handler));
	SEQ_printf(m, "\n");
	SEQ_printf(m, " retries:        %lu\n", dev->retries);
	SEQ_printf(m, "\n");
}

void timer_list_header(struct timer_list_out *m, ktime_t now)
{
	SEQ_printf(m, "Timer List Version: v0.8\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %lld nsecs\n", static_cast<long long>(now));
	SEQ_printf(m, "\n");
}

unsigned int sleep_time_bin[32];

} // namespace

extern "C" {

/* One step: the next online CPU, then the second pass, then the end (false). */
bool timer_list_next(struct timer_list_iter *iter)
{
	iter->cpu = static_cast<int>(cpumask_next(iter->cpu, cpu_online_mask));
	if (iter->cpu >= static_cast<int>(nr_cpu_ids)) {
		if (iter->second_pass)
			return false;
		iter->second_pass = true;
		iter->cpu = -1;
	}
	return true;
}

bool timer_list_start(struct timer_list_iter *iter, long pos)
{
	if (!pos)
		iter->now = ktime_get();
	iter->cpu = -1;
	iter->second_pass = false;
	for (long i = 0; i < pos; i++)
		if (!timer_list_next(iter))
			return false;
	return true;
}

void timer_list_show(struct timer_list_out *m, const struct timer_list_iter *iter)
{
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu != -1)
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	/* The second pass's header position is the broadcast device, which this system has not. */
}

void timer_list_show_all(struct timer_list_out *m)
{
	struct timer_list_iter iter;
	for (bool more = timer_list_start(&iter, 0); more; more = timer_list_next(&iter))
		timer_list_show(m, &iter);
}

void sysrq_timer_list_show(void)
{
	timer_list_show_all(nullptr);
}

void tk_debug_account_sleep_time(struct timespec64 *t)
{
	const u32 sec = static_cast<u32>(t->tv_sec);
	/* 32 significant bits would be a 33rd bin: such sleeps share the last one. */
	const unsigned int bin = sec ? 32 - static_cast<unsigned int>(__builtin_clz(sec)) : 0;
	sleep_time_bin[bin < 32 ? bin : 31]++;
}

void tk_debug_show_sleep_time(struct timer_list_out *m)
{
	SEQ_printf(m, "      time (secs)        count\n");
	SEQ_printf(m, "------------------------------\n");
	for (unsigned int bin = 0; bin < 32; bin++) {
		if (!sleep_time_bin[bin])
			continue;
		SEQ_printf(m, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin, sleep_time_bin[bin]);
	}
}

} // extern "C"
