/*
 * The number of the CPU that runs the caller.
 * FIXME: declaration only, for code written ahead of the SMP layer.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

unsigned int raw_smp_processor_id(void);

#ifdef __cplusplus
}
#endif

#define smp_processor_id() raw_smp_processor_id()
