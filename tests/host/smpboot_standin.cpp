/*
 * Host stand-in for the per-CPU thread framework, for tests of code that
 * registers its threads at start-up but never runs them: registration
 * succeeds and nothing is created.
 */
#include <vexor/smpboot.h>

extern "C" __attribute__((weak)) int smpboot_register_percpu_thread(struct smp_hotplug_thread *)
{
	return 0;
}
