/*
 * The time-adjustment record of adjtimex and clock_adjtime, as the MIPS
 * o32 ABI lays it out: 32-bit words, 128 bytes, and the mode bits.
 */
#pragma once

#include <vexor/time.h>

struct timex {
	u32 modes;
	s32 offset;	/* us, or ns with STA_NANO */
	s32 freq;	/* ppm << 16 */
	s32 maxerror;	/* us */
	s32 esterror;	/* us */
	s32 status;
	s32 constant;
	s32 precision;
	s32 tolerance;
	struct timeval time;	/* tv_usec holds ns with STA_NANO */
	s32 tick;	/* us */
	s32 ppsfreq;
	s32 jitter;
	s32 shift;
	s32 stabil;
	s32 jitcnt;
	s32 calcnt;
	s32 errcnt;
	s32 stbcnt;
	s32 tai;
	s32 reserved[11];
};

static_assert(sizeof(struct timex) == 128, "the o32 timex is 128 bytes");
static_assert(__builtin_offsetof(struct timex, time) == 36 && __builtin_offsetof(struct timex, tai) == 80,
	      "o32 timex field order");

#define ADJ_OFFSET		0x0001
#define ADJ_FREQUENCY		0x0002
#define ADJ_MAXERROR		0x0004
#define ADJ_ESTERROR		0x0008
#define ADJ_STATUS		0x0010
#define ADJ_TIMECONST		0x0020
#define ADJ_TAI			0x0080
#define ADJ_SETOFFSET		0x0100
#define ADJ_MICRO		0x1000
#define ADJ_NANO		0x2000
#define ADJ_TICK		0x4000
#define ADJ_OFFSET_SINGLESHOT	0x8001
#define ADJ_OFFSET_SS_READ	0xa001
