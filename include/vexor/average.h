/*
 * Exponentially weighted moving averages in fixed point: the internal
 * value is the average scaled by 2^factor, and each sample moves it
 * 1/2^weight of the way towards the new value.  Both are given as powers
 * of two and kept as their logarithms.
 */
#pragma once

struct ewma {
	unsigned long internal;
	unsigned long factor;	/* log2 of the scaling factor */
	unsigned long weight;	/* log2 of the weight */
};

#ifdef __cplusplus
extern "C" {
#endif

void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight);
struct ewma *ewma_add(struct ewma *avg, unsigned long val);

#ifdef __cplusplus
}
#endif

static inline unsigned long ewma_read(const struct ewma *avg) { return avg->internal >> avg->factor; }
