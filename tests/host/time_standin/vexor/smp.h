/* Host stand-in: each host thread says which CPU it pretends to be. */
#pragma once

extern "C" unsigned int raw_smp_processor_id(void);
#define smp_processor_id() raw_smp_processor_id()
