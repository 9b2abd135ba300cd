/* Device numbers: major in the upper 12 bits, minor in the lower 20. */
#pragma once

#include <vexor/types.h>

#define MINORBITS	20
#define MINORMASK	((1UL << MINORBITS) - 1)
#define MAJOR(dev)	((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev)	((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi)	(((dev_t)(ma) << MINORBITS) | (dev_t)(mi))
