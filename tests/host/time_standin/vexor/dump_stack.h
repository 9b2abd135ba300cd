/* Host stand-in: the stack dump is recorded by the test services. */
#pragma once

extern "C" void dump_stack(void);
