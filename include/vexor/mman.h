/*
 * The address-space layout policy that the mapping calls and the program
 * loaders share.
 */
#pragma once

/* Personality flag: no address-space randomisation for this task. */
#define ADDR_NO_RANDOMIZE 0x0040000u

#ifdef __cplusplus
extern "C" {
#endif

/* 0: no randomisation ("norandmaps"); 1 (the default): stacks and mappings are randomised. */
extern int randomize_va_space;

#ifdef __cplusplus
}
#endif
