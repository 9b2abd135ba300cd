/* The timer tests' scheduler stand-in, plus the idle wake-up the cross-CPU calls use. */
#pragma once
#include "../../time_standin/vexor/sched.h"

extern "C" void wake_up_if_idle(int cpu);
