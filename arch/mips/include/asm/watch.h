/*
 * Hardware watch registers: the probe that fills cpu_data's watch fields,
 * and loading, reading back and clearing a task's watch points.  A task's
 * watch points live in its thread state as the record below; the
 * thread-state owner passes it in (the current task's record).
 */
#pragma once

#include <vexor/types.h>

#define MIPS_WATCH_USABLE 4    /* watch points a task may have */

#define MIPS_WATCHLO_IRW 0x7        /* WatchLo enables: instruction, read, write */
#define MIPS_WATCHHI_M   0x80000000 /* more register pairs follow */
#define MIPS_WATCHHI_G   0x40000000 /* match every address-space identifier */
#define MIPS_WATCHHI_MASK 0xff8     /* settable address-mask bits */
#define MIPS_WATCHHI_IRW 0x7        /* WatchHi status: which condition fired */

struct cpuinfo_mips;

/* A task's watch points: address and enables, and mask bits with the fired status. */
struct mips3264_watch_reg_state {
	u32 watchlo[MIPS_WATCH_USABLE];
	u16 watchhi[MIPS_WATCH_USABLE];
};

#ifdef __cplusplus
extern "C" {
#endif

void mips_probe_watch_registers(struct cpuinfo_mips *c);
void mips_install_watch_registers(const struct mips3264_watch_reg_state *w);
void mips_read_watch_registers(struct mips3264_watch_reg_state *w);
void mips_clear_watch_registers(void);

#ifdef __cplusplus
}
#endif
