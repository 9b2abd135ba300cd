/*
 * Coprocessor-0 registers of the MIPS32 core: numbers, bits and accessors.
 * The SoC maker's own CP0 register 22 selects are reached through
 * asm/vmips.h, because the emulator board models them.
 */
#pragma once

#define CP0_INDEX    $0
#define CP0_RANDOM   $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT  $4
#define CP0_PAGEMASK $5
#define CP0_WIRED    $6
#define CP0_BADVADDR $8
#define CP0_COUNT    $9
#define CP0_ENTRYHI  $10
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_EPC      $14
#define CP0_PRID     $15
#define CP0_CONFIG   $16

#define ST0_IE   0x00000001
#define ST0_EXL  0x00000002
#define ST0_ERL  0x00000004
#define ST0_KSU  0x00000018
#define ST0_BEV  0x00400000
#define ST0_CU0  0x10000000
#define ST0_CU1  0x20000000
#define ST0_IM   0x0000ff00   /* interrupt mask, one bit per processor line */
#define CAUSEF_IP 0x0000ff00  /* pending processor lines */
#define CAUSEF_TI 0x40000000  /* timer interrupt pending (release 2) */

#ifndef __ASSEMBLY__
#include <vexor/types.h>

#define __read_32bit_c0_register(reg, sel)                          \
	({ unsigned int __v;                                            \
	   __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__v)); \
	   __v; })
#define __write_32bit_c0_register(reg, sel, value)                  \
	do { __asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel         \
	     :: "Jr"((unsigned int)(value))); } while (0)

static inline unsigned int read_c0_status() { return __read_32bit_c0_register(12, 0); }
static inline void write_c0_status(unsigned int v) { __write_32bit_c0_register(12, 0, v); }
static inline unsigned int read_c0_cause() { return __read_32bit_c0_register(13, 0); }
static inline unsigned int read_c0_count() { return __read_32bit_c0_register(9, 0); }
static inline unsigned int read_c0_ebase() { return __read_32bit_c0_register(15, 1); }
static inline unsigned int read_c0_config() { return __read_32bit_c0_register(16, 0); }
static inline unsigned int read_c0_config1() { return __read_32bit_c0_register(16, 1); }
static inline unsigned int read_c0_context() { return __read_32bit_c0_register(4, 0); }
static inline void write_c0_context(unsigned int v) { __write_32bit_c0_register(4, 0, v); }

/* The timer pair, the cause bits software may write, IntCtl. */
static inline unsigned int read_c0_compare() { return __read_32bit_c0_register(11, 0); }
static inline void write_c0_compare(unsigned int v) { __write_32bit_c0_register(11, 0, v); }
#ifdef CONFIG_BOARD_EMU
/* The emulator board's wake-up timer keeps time from Count and must see writes to it. */
extern "C" void emu_write_c0_count(u32 value);
static inline void write_c0_count(unsigned int v) { emu_write_c0_count(v); }
#else
static inline void write_c0_count(unsigned int v) { __write_32bit_c0_register(9, 0, v); }
#endif
static inline void write_c0_cause(unsigned int v) { __write_32bit_c0_register(13, 0, v); }
static inline unsigned int read_c0_intctl() { return __read_32bit_c0_register(12, 1); }

/* Execution hazard barrier (MIPS32 release 2). */
static inline void ehb() { __asm__ __volatile__("ehb" ::: "memory"); }
#endif
