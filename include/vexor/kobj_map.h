/*
 * Device-number maps: registered ranges of device numbers and the object
 * behind each, found narrowest range first.  The caller's mutex guards
 * the map.
 */
#pragma once

#include <vexor/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

/* Returns the object for the number (index: its offset in the range), or none to try a wider range. */
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
			   kobj_probe_t *probe, int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);

#ifdef __cplusplus
}
#endif
