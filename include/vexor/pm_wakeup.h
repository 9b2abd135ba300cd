/*
 * Wake-up sources: named records that keep the system from suspending
 * while one of them is active.  Event files that hold readiness for user
 * space (event poll) activate one while an event is pending.
 */
#pragma once

#include <vexor/types.h>

/* Key: (a) atomic. */
struct wakeup_source {
	const char *name;		/* owned copy */
	bool active;			/* (a) */
	unsigned long event_count;	/* (a) activations */
};

#ifdef __cplusplus
extern "C" {
#endif

/* A new, inactive source with a copy of name, or null when memory ran out. */
struct wakeup_source *wakeup_source_register(const char *name);
/* Deactivates and frees ws (null is allowed); no one may use it afterwards. */
void wakeup_source_unregister(struct wakeup_source *ws);
/* Marks ws active (null is allowed); any context. */
void __pm_stay_awake(struct wakeup_source *ws);
/* Marks ws inactive (null is allowed); any context. */
void __pm_relax(struct wakeup_source *ws);

#ifdef __cplusplus
}
#endif
