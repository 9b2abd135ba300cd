/* The scheduling attributes of the sched_setattr/sched_getattr calls, as user programs see them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* flags: the only attribute flag. */
#define SCHED_FLAG_RESET_ON_FORK	0x01

/* The first version, little-endian; size 0 from the user means this size. */
#define SCHED_ATTR_SIZE_VER0	48

struct sched_attr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;		/* normal and batch */
	uint32_t sched_priority;	/* FIFO and round-robin */
	uint64_t sched_runtime;		/* deadline, ns */
	uint64_t sched_deadline;	/* ns */
	uint64_t sched_period;		/* ns; 0: equal to the deadline */
};

static_assert(sizeof(struct sched_attr) == 48);
static_assert(offsetof(struct sched_attr, sched_flags) == 8);
static_assert(offsetof(struct sched_attr, sched_nice) == 16);
static_assert(offsetof(struct sched_attr, sched_priority) == 20);
static_assert(offsetof(struct sched_attr, sched_runtime) == 24);
static_assert(offsetof(struct sched_attr, sched_deadline) == 32);
static_assert(offsetof(struct sched_attr, sched_period) == 40);
