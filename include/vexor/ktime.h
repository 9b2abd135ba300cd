/*
 * Kernel time values: signed 64-bit nanoseconds.
 */
#pragma once

#include <vexor/types.h>

typedef s64 ktime_t;
