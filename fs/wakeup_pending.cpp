/*
 * The least path of wake-up sources until the power-management core
 * lands: there is no suspend to block, so a source is only its name and
 * its activity, which event poll keeps up to date.  The owner's
 * definitions replace these at link time.
 */
#include <vexor/pm_wakeup.h>
#include <vexor/gfp.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" {

__attribute__((weak)) struct wakeup_source *wakeup_source_register(const char *name)
{
	auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	ws->name = kstrdup(name, GFP_KERNEL);
	if (!ws->name) {
		kfree(ws);
		return nullptr;
	}
	return ws;
}

__attribute__((weak)) void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	kfree(ws->name);
	kfree(ws);
}

__attribute__((weak)) void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	__atomic_store_n(&ws->active, true, __ATOMIC_RELAXED);
	__atomic_fetch_add(&ws->event_count, 1, __ATOMIC_RELAXED);
}

__attribute__((weak)) void __pm_relax(struct wakeup_source *ws)
{
	if (ws)
		__atomic_store_n(&ws->active, false, __ATOMIC_RELAXED);
}

} // extern "C"
