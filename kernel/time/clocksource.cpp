/*
 * The clock-source framework: computes each registered counter's
 * conversion factors and limits, keeps the sources ordered by rating,
 * picks the best (or the one named by "clocksource=") once booting has
 * reached the filesystem level, and asks timekeeping to switch to it.
 * Also the jiffies clock source that keeps time until then.  Relies on
 * timekeeping_notify and the tick layer's one-shot state.
 */
#include <vexor/clocksource.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/math64.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

namespace {

DEFINE_MUTEX(clocksource_mutex);
LIST_HEAD(clocksource_list);
int finished_booting;
char override_name[32];

u64 jiffies_read(struct clocksource *)
{
	return jiffies_64;
}

/* Insert after the last source whose rating is at least cs's. */
void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	for (struct list_head *pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		struct clocksource *tmp = container_of(pos, struct clocksource, list);
		if (tmp->rating < cs->rating)
			break;
		entry = pos;
	}
	list_add(&cs->list, entry);
}

bool linked(const struct clocksource *cs)
{
	return cs->list.next && cs->list.next != &cs->list;
}

void clocksource_select_locked(bool skip_current)
{
	const bool oneshot = tick_oneshot_mode_active();
	if (!finished_booting || list_empty(&clocksource_list))
		return;

	struct clocksource *best = nullptr;
	for (struct list_head *pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		struct clocksource *cs = container_of(pos, struct clocksource, list);
		if (skip_current && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		best = cs;
		break;
	}
	if (!best)
		return;

	for (struct list_head *pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		struct clocksource *cs = container_of(pos, struct clocksource, list);
		if (skip_current && cs == curr_clocksource)
			continue;
		if (!override_name[0] || strcmp(cs->name, override_name) != 0)
			continue;
		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
			pr_warn("clocksource: Override clocksource %s is not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
				cs->name);
			override_name[0] = '\0';
		} else {
			best = cs;
		}
		break;
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

int __init clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	clocksource_select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

int __init init_jiffies_clocksource(void)
{
	return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

int __init boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource(const_cast<char *>("acpi_pm"));
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

struct clocksource refined_jiffies;

} // namespace

extern "C" {

struct clocksource *curr_clocksource;

struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = (u32)NSEC_PER_MSEC << 8,
	.shift = 8,
	.max_idle_ns = 0,
	.maxadj = 0,
	.max_cycles = 10,
	.name = "jiffies",
	.list = { nullptr, nullptr },
	.rating = 1,
	.enable = nullptr,
	.disable = nullptr,
	.flags = 0,
	.suspend = nullptr,
	.resume = nullptr,
	.owner = nullptr,
};

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	/* Bits of headroom left once maxsec seconds of input are counted. */
	u64 tmp = ((u64)maxsec * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = ((u64)to << sft) + from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles)
{
	u64 max = div64_u64(~0ULL, (u64)mult + maxadj);
	if (max > mask)
		max = mask;
	u64 max_nsecs = (max * (u64)(mult - maxadj)) >> shift;
	if (max_cycles)
		*max_cycles = max;
	/* Half the span, so that a late read still lands before the overflow. */
	return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		u64 sec = div_u64(div_u64(cs->mask, freq), scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > 0xffffffffULL)
			sec = 600;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale),
				       (u32)(sec * scale));
	}
	cs->maxadj = (u32)div_u64((u64)cs->mult * 11, 100);
	while (freq && ((u64)cs->mult + cs->maxadj > 0xffffffffULL || cs->mult < cs->maxadj)) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = (u32)div_u64((u64)cs->mult * 11, 100);
	}
	WARN_ONCE((u64)cs->mult + cs->maxadj > 0xffffffffULL,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		(unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_update_freq_scale(cs, scale, freq);
	mutex_lock(&clocksource_mutex);
	clocksource_enqueue(cs);
	if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	clocksource_select_locked(false);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;
	mutex_lock(&clocksource_mutex);
	if (linked(cs)) {
		if (cs == curr_clocksource) {
			clocksource_select_locked(true);
			if (cs == curr_clocksource)
				ret = -EBUSY;
		}
		if (!ret)
			list_del_init(&cs->list);
	}
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	mutex_lock(&clocksource_mutex);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	clocksource_select_locked(false);
	mutex_unlock(&clocksource_mutex);
}

void clocksource_suspend(void)
{
	for (struct list_head *pos = clocksource_list.prev; pos != &clocksource_list; pos = pos->prev) {
		struct clocksource *cs = container_of(pos, struct clocksource, list);
		if (cs->suspend)
			cs->suspend(cs);
	}
}

void clocksource_resume(void)
{
	for (struct list_head *pos = clocksource_list.next; pos != &clocksource_list; pos = pos->next) {
		struct clocksource *cs = container_of(pos, struct clocksource, list);
		if (cs->resume)
			cs->resume(cs);
	}
}

struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

void clocksource_mark_unstable(struct clocksource *)
{
}

void clocksource_touch_watchdog(void)
{
}

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = { nullptr, nullptr };

	u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
	u64 hz = div64_u64(((u64)cycles_per_second << 8) + cycles_per_tick / 2, cycles_per_tick);
	u64 nsec_per_tick = div64_u64(((u64)NSEC_PER_SEC << 8) + hz / 2, hz);
	refined_jiffies.mult = (u32)(nsec_per_tick << 8);
	return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

} // extern "C"
