/*
 * Running a function while every other CPU is held still with interrupts
 * off, for changes that no CPU may observe half done.
 */
#pragma once

struct cpumask;

#ifdef __cplusplus
extern "C" {
#endif

/* fn's result; cpus: where fn may run (nullptr: any one CPU). */
int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *cpus);

#ifdef __cplusplus
}
#endif
