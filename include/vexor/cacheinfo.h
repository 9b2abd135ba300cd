/*
 * What each CPU knows of its caches, and the "cache/indexN" directories
 * under the CPU devices that show it.  The architecture fills the leaves
 * through init_cache_level and populate_cache_leaves; an architecture
 * that describes no caches answers -ENOENT and no directory exists.
 */
#pragma once

#include <vexor/cpumask.h>
#include <vexor/types.h>

struct attribute_group;

enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 0x1,
	CACHE_TYPE_DATA = 0x2,
	CACHE_TYPE_UNIFIED = 0x4,
};

#define CACHE_WRITE_THROUGH 0x1u
#define CACHE_WRITE_BACK 0x2u
#define CACHE_WRITE_POLICY_MASK (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)
#define CACHE_READ_ALLOCATE 0x4u
#define CACHE_WRITE_ALLOCATE 0x8u
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)

/* One cache as one CPU sees it. */
struct cacheinfo {
	enum cache_type type;
	unsigned int level;
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity;
	unsigned int physical_line_partition;
	unsigned int size;
	struct cpumask shared_cpu_map;
	unsigned int attributes;
	void *of_node;
	bool disable_sysfs;
	void *priv;
};

/* A CPU's leaves; changed only by start-up and the CPU hotplug notifier. */
struct cpu_cacheinfo {
	unsigned int num_levels;
	unsigned int num_leaves;
	struct cacheinfo *info_list;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The CPU's record (never null). */
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

/* Architecture hooks: the number of levels and leaves, then the leaves; 0 or a negative error. */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
/* An extra attribute group for a leaf's directory, or null. */
const struct attribute_group *cache_get_priv_group(struct cacheinfo *leaf);
#ifdef CONFIG_KTEST
/* A test's own cache description, used by the hooks while set. */
extern int (*ktest_init_cache_level)(unsigned int cpu);
extern int (*ktest_populate_cache_leaves)(unsigned int cpu);
#endif

/*
 * Detects the CPU's leaves and shares them with the other online CPUs;
 * frees them again.  Called with the CPU maps locked.
 */
[[nodiscard]] int detect_cache_attributes(unsigned int cpu);
void free_cache_attributes(unsigned int cpu);
/* Creates the CPU's "cache" directory and its index directories; removes them.  CPU maps locked. */
[[nodiscard]] int cache_add_dev(unsigned int cpu);
void cache_remove_dev(unsigned int cpu);

#ifdef __cplusplus
}
#endif
