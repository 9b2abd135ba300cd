/*
 * The TLB's coprocessor-0 registers and instructions, with the execution
 * hazard barrier that each CP0 write needs before the TLB instruction that
 * uses it and after each TLB write.  For the TLB code only.
 */
#pragma once

#include <asm/mipsregs.h>

static inline unsigned int read_c0_index() { return __read_32bit_c0_register(0, 0); }
static inline void write_c0_index(unsigned int v) { __write_32bit_c0_register(0, 0, v); }
static inline unsigned int read_c0_entrylo0() { return __read_32bit_c0_register(2, 0); }
static inline void write_c0_entrylo0(unsigned int v) { __write_32bit_c0_register(2, 0, v); }
static inline unsigned int read_c0_entrylo1() { return __read_32bit_c0_register(3, 0); }
static inline void write_c0_entrylo1(unsigned int v) { __write_32bit_c0_register(3, 0, v); }
static inline unsigned int read_c0_pagemask() { return __read_32bit_c0_register(5, 0); }
static inline void write_c0_pagemask(unsigned int v) { __write_32bit_c0_register(5, 0, v); }
static inline unsigned int read_c0_pagegrain() { return __read_32bit_c0_register(5, 1); }
static inline void write_c0_pagegrain(unsigned int v) { __write_32bit_c0_register(5, 1, v); }
static inline unsigned int read_c0_wired() { return __read_32bit_c0_register(6, 0); }
static inline void write_c0_wired(unsigned int v) { __write_32bit_c0_register(6, 0, v); }
static inline unsigned int read_c0_pwctl() { return __read_32bit_c0_register(6, 6); }
static inline void write_c0_pwctl(unsigned int v) { __write_32bit_c0_register(6, 6, v); }
static inline unsigned int read_c0_entryhi() { return __read_32bit_c0_register(10, 0); }
static inline void write_c0_entryhi(unsigned int v) { __write_32bit_c0_register(10, 0, v); }

static inline void tlb_probe() { __asm__ __volatile__("tlbp" ::: "memory"); }
static inline void tlb_read() { __asm__ __volatile__("tlbr" ::: "memory"); }
static inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi" ::: "memory"); }
static inline void tlb_write_random() { __asm__ __volatile__("tlbwr" ::: "memory"); }
/* TLBINVF: invalidates the entries of the set that Index selects. */
static inline void tlbinvf() { __asm__ __volatile__(".word 0x42000004" ::: "memory"); }

/* EntryHi of an entry that never matches: a page pair in KSEG0, distinct per index. */
#define UNIQUE_ENTRYHI(idx) (0x80000000u + ((unsigned int)(idx) << 13))
#define MIPS_ENTRYHI_EHINV (1u << 10)
