/* Host stand-in: what the softirq code takes from the interrupt core's header. */
#pragma once

#include <vexor/softirq.h>

extern "C" bool force_irqthreads;
