/*
 * The timer listing (/proc/timer_list) and the sleep-time histogram: the
 * text of both, written to a sequence file or, with none, to the kernel
 * log.  The listing's iterator walks header, every online CPU's timer
 * bases and nohz state, then every online CPU's tick device.  The
 * histogram's debugfs file is made when debugfs exists; until then
 * tk_debug_show_sleep_time produces what it will show.
 */
#include <vexor/timer_list.h>

#include <vexor/bitops.h>
#include <vexor/clockchips.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/hrtimer.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kallsyms.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

#include <stdarg.h>

namespace {

__printf(2, 3) void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m)
		(void)seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

void print_name_offset(struct seq_file *m, const void *sym)
{
	char symname[KSYM_NAME_LEN];
	if (lookup_symbol_name(reinterpret_cast<unsigned long>(sym), symname) < 0)
		SEQ_printf(m, "<%pK>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

void print_timer(struct seq_file *m, const struct hrtimer *taddr, const struct hrtimer *timer, int idx,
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
void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, ktime_t now)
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

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, ktime_t now)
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

void print_cpu(struct seq_file *m, int cpu, ktime_t now)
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

void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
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

void timer_list_header(struct seq_file *m, ktime_t now)
{
	SEQ_printf(m, "Timer List Version: v0.8\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %lld nsecs\n", static_cast<long long>(now));
	SEQ_printf(m, "\n");
}

unsigned int sleep_time_bin[32];

/* One step: the next online CPU, past the last the second pass, past that the end (null). */
struct timer_list_iter *move_iter(struct timer_list_iter *iter, loff_t offset)
{
	for (; offset; offset--) {
		iter->cpu = static_cast<int>(cpumask_next(iter->cpu, cpu_online_mask));
		if (iter->cpu >= static_cast<int>(nr_cpu_ids)) {
			if (iter->second_pass)
				return nullptr;
			iter->second_pass = true;
			iter->cpu = -1;
		}
	}
	return iter;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
	auto *iter = static_cast<struct timer_list_iter *>(file->private_data);
	if (!*offset)
		iter->now = ktime_get();
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
	++*offset;
	return move_iter(static_cast<struct timer_list_iter *>(file->private_data), 1);
}

void timer_list_stop(struct seq_file *, void *) {}

int timer_list_show(struct seq_file *m, void *v)
{
	const auto *iter = static_cast<const struct timer_list_iter *>(v);
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu != -1)
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	/* The second pass's header position is the broadcast device, which this system has not. */
	return 0;
}

constexpr seq_operations timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

int timer_list_open(struct inode *, struct file *filp)
{
	return seq_open_private(filp, &timer_list_sops, sizeof(struct timer_list_iter));
}

constexpr file_operations timer_list_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = timer_list_open,
	.release = seq_release_private,
};

int __init init_timer_list_procfs(void)
{
	if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);

} // namespace

extern "C" {

/* The whole listing in the file's order, for the kernel log (m null) or one buffer. */
void timer_list_show_all(struct seq_file *m)
{
	struct seq_file holder = {};
	struct timer_list_iter iter;
	holder.private_data = &iter;
	loff_t pos = 0;
	for (void *v = timer_list_start(&holder, &pos); v; v = timer_list_next(&holder, v, &pos))
		(void)timer_list_show(m, v);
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

void tk_debug_show_sleep_time(struct seq_file *m)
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
