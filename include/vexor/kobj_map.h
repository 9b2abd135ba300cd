/*
 * Device-number maps: the object behind a device number, for the
 * character-device registry and for disks.  Ranges are kept per major
 * (modulo 255), narrowest first, so the narrowest range that yields an
 * object wins; a default probe covering every number is tried last.
 */
#pragma once

#include <vexor/types.h>

struct kobject;
struct module;
struct mutex;
struct kobj_map;

/* The object for dev (index: dev's offset in its range), or null; called with the map's lock released. */
typedef struct kobject *kobj_probe_t(dev_t dev, int *index, void *data);
/* Called with the map's lock held: a negative value refuses the look-up, else 0 with the owner's reference taken. */
typedef int kobj_lock_t(dev_t dev, void *data);

#ifdef __cplusplus
extern "C" {
#endif

/* A map whose default probe is base_probe, guarded by the caller's mutex; null without memory. */
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock);
/* Registers [dev, dev + range): 0 or -ENOMEM (nothing registered). */
[[nodiscard]] int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
			   kobj_probe_t *probe, kobj_lock_t *lock, void *data);
/* Removes the range registered with exactly these bounds. */
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
/* The object for dev with *index set to its offset in the matched range, or null. */
struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);

#ifdef __cplusplus
}
#endif
