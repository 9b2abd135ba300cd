/*
 * This processor's caches are not described to the driver model: the
 * hooks answer that there is nothing to show, so no CPU gets a "cache"
 * directory.  The test image lets a test describe caches of its own.
 */
#include <vexor/cacheinfo.h>
#include <vexor/errno.h>

extern "C" {

#ifdef CONFIG_KTEST
int (*ktest_init_cache_level)(unsigned int cpu);
int (*ktest_populate_cache_leaves)(unsigned int cpu);
#endif

int init_cache_level(unsigned int cpu)
{
#ifdef CONFIG_KTEST
	if (ktest_init_cache_level)
		return ktest_init_cache_level(cpu);
#endif
	(void)cpu;
	return -ENOENT;
}

int populate_cache_leaves(unsigned int cpu)
{
#ifdef CONFIG_KTEST
	if (ktest_populate_cache_leaves)
		return ktest_populate_cache_leaves(cpu);
#endif
	(void)cpu;
	return -ENOENT;
}

const struct attribute_group *cache_get_priv_group(struct cacheinfo *)
{
	return nullptr;
}

} // extern "C"
