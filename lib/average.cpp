/*
 * Moving averages: internal = v the first time, then
 * (internal x (2^weight - 1) + v) / 2^weight, with v the sample scaled by
 * 2^factor.  A factor or weight that is not a power of two is reported and
 * rounded down to one, so the average stays defined.
 */
#include <vexor/average.h>

#include <vexor/bug.h>

namespace {

bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

unsigned long ilog2_ul(unsigned long n) { return 8 * sizeof(n) - 1 - static_cast<unsigned long>(__builtin_clzl(n | 1)); }

} // namespace

extern "C" {

void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight)
{
	WARN_ON(!is_power_of_2(weight) || !is_power_of_2(factor));
	avg->weight = ilog2_ul(weight);
	avg->factor = ilog2_ul(factor);
	avg->internal = 0;
}

struct ewma *ewma_add(struct ewma *avg, unsigned long val)
{
	unsigned long internal = *static_cast<volatile unsigned long *>(&avg->internal);
	unsigned long v = val << avg->factor;
	avg->internal = internal ? (((internal << avg->weight) - internal) + v) >> avg->weight : v;
	return avg;
}

} // extern "C"
