/*
 * Cases of the unaligned-access emulation that hold wherever the access
 * comes from: the in-kernel tests run them on synthetic frames, and a user
 * program can run the same table with real misaligned loads and stores.
 * Plain data over a fixed memory pattern; no kernel headers needed.
 */
#pragma once

#include <stdint.h>

/* The memory every case starts from (a store case keeps the bytes it does not write). */
static const uint8_t unaligned_case_pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x95, 0xa6, 0x77, 0x88};

enum unaligned_case_op { UC_LH = 33, UC_LW = 35, UC_LHU = 37, UC_SH = 41, UC_SW = 43 };

struct unaligned_case {
	const char *name;
	unsigned int op;	/* major opcode */
	unsigned int offset;	/* into the pattern */
	uint32_t rt;		/* register value before (stores: the value stored) */
	uint32_t value;		/* loads: rt after */
	uint8_t mem[8];		/* stores: memory after */
};

static const struct unaligned_case unaligned_cases[] = {
	{"lw_off1", UC_LW, 1, 0, 0x95443322u, {0}},
	{"lw_off2", UC_LW, 2, 0, 0xa6954433u, {0}},
	{"lw_off3", UC_LW, 3, 0, 0x77a69544u, {0}},
	{"lh_off1", UC_LH, 1, 0, 0x00003322u, {0}},
	{"lh_off3_negative", UC_LH, 3, 0, 0xffff9544u, {0}},
	{"lhu_off3", UC_LHU, 3, 0xffffffffu, 0x00009544u, {0}},
	{"lhu_off5", UC_LHU, 5, 0, 0x000077a6u, {0}},
	{"sw_off1", UC_SW, 1, 0xdeadbeefu, 0, {0x11, 0xef, 0xbe, 0xad, 0xde, 0xa6, 0x77, 0x88}},
	{"sw_off3", UC_SW, 3, 0x01020304u, 0, {0x11, 0x22, 0x33, 0x04, 0x03, 0x02, 0x01, 0x88}},
	{"sh_off1", UC_SH, 1, 0x12345678u, 0, {0x11, 0x78, 0x56, 0x44, 0x95, 0xa6, 0x77, 0x88}},
	{"sh_off5", UC_SH, 5, 0xffffabcdu, 0, {0x11, 0x22, 0x33, 0x44, 0x95, 0xcd, 0xab, 0x88}},
};
