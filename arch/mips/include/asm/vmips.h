/*
 * The SoC maker's core: the processor-identity register and the private
 * CP0 register 22 selects (core configuration, thread-interrupt routing,
 * thread control, thread-local register, clock control, core register
 * block base).  On the emulator board QEMU's CPU has none of them, so the
 * accessors reach the board's model instead of the coprocessor.
 */
#pragma once

#include <asm/mipsregs.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef CONFIG_BOARD_EMU
unsigned int emu_read_c0_prid(void);
unsigned int emu_read_c0_config1(void);
unsigned int emu_read_c0_22(unsigned int sel);
void emu_write_c0_22(unsigned int sel, unsigned int value);
/* Raises software interrupt cpu in that CPU (the core routes software interrupt n to CPU n). */
void emu_raise_sw_irq(unsigned int cpu);
/* The model's release of hardware thread 1 from reset (thread control bit 0). */
void emu_release_thread1(void);
/* IPI actions each CPU's handler has yet to take (smp-vmips.cpp). */
extern u32 vmips_ipi_action_mask[];
/* Raises this CPU's software interrupt again if its action word waits without it. */
void emu_ipi_rescue(unsigned int cpu);
/* How many times emu_ipi_rescue found the interrupt lost. */
unsigned int emu_lost_ipis(void);
/* Sends cpu a software interrupt with no action, so that it looks at its own timer (smp-vmips.cpp). */
void emu_ipi_nudge(unsigned int cpu);
/* Whether cpu's software-interrupt bit is set in its Cause (emu/smp.cpp). */
bool emu_sw_irq_pending(unsigned int cpu);
/* From the other CPU: raises cpu's software interrupt again if its action word waits without it. */
void emu_ipi_rescue_other(unsigned int cpu);
/* The sender's note, under the IPI lock, that cpu's action word was empty and is set now. */
void emu_ipi_sent(unsigned int cpu);
/* The timer driver's reports: this CPU's Compare set `ticks` ahead, and its timer interrupt taken. */
void emu_timer_armed(u32 compare, u32 ticks);
void emu_timer_answered(void);
/* Re-arms this CPU's timer if its event is overdue with nothing pending; nudges the other CPU if its event or an IPI to it is. */
void emu_timer_watch(unsigned int cpu);
/* Looks at this CPU's own timer alone (its IPI handler). */
void emu_timer_check(unsigned int cpu);
/* Before an idle wait: an early wake to look at the other CPU's deadline; whether a timer interrupt was that. */
void emu_idle_look(unsigned int cpu);
bool emu_idle_look_taken(unsigned int cpu);
/* How many timer events emu_timer_check found lost. */
unsigned int emu_lost_timer_events(void);
#endif

#ifdef __cplusplus
}
#endif

static inline unsigned int read_c0_prid()
{
#ifdef CONFIG_BOARD_EMU
	return emu_read_c0_prid();
#else
	return __read_32bit_c0_register(15, 0);
#endif
}

/* Config1: on the emulator board QEMU's core has an FPU; the box's has none. */
static inline unsigned int read_c0_core_config1()
{
#ifdef CONFIG_BOARD_EMU
	return emu_read_c0_config1();
#else
	return __read_32bit_c0_register(16, 1);
#endif
}

#ifdef CONFIG_BOARD_EMU
/*
 * Called by this CPU (cpu) from its timer interrupt and before it waits in
 * idle, interrupts off: a software interrupt QEMU lost is raised again
 * (emu_ipi_rescue), and so is a timer event (emu_timer_watch).
 */
static inline void emu_ipi_watch(unsigned int cpu)
{
	if (__builtin_expect(__atomic_load_n(&vmips_ipi_action_mask[cpu], __ATOMIC_RELAXED) != 0, 0))
		emu_ipi_rescue(cpu);
	emu_timer_watch(cpu);
}
#endif

#define __vmips_c0_22_case(op, sel, ...) case sel: op(22, sel, ##__VA_ARGS__); break

/* CP0 register 22, select sel (0..7). */
static inline unsigned int read_c0_vmips(unsigned int sel)
{
#ifdef CONFIG_BOARD_EMU
	return emu_read_c0_22(sel);
#else
	unsigned int v = 0;
	switch (sel) {
	case 0: v = __read_32bit_c0_register(22, 0); break;
	case 1: v = __read_32bit_c0_register(22, 1); break;
	case 2: v = __read_32bit_c0_register(22, 2); break;
	case 3: v = __read_32bit_c0_register(22, 3); break;
	case 4: v = __read_32bit_c0_register(22, 4); break;
	case 5: v = __read_32bit_c0_register(22, 5); break;
	case 6: v = __read_32bit_c0_register(22, 6); break;
	case 7: v = __read_32bit_c0_register(22, 7); break;
	}
	return v;
#endif
}

static inline void write_c0_vmips(unsigned int sel, unsigned int value)
{
#ifdef CONFIG_BOARD_EMU
	emu_write_c0_22(sel, value);
#else
	switch (sel) {
	__vmips_c0_22_case(__write_32bit_c0_register, 0, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 1, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 2, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 3, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 4, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 5, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 6, value);
	__vmips_c0_22_case(__write_32bit_c0_register, 7, value);
	}
#endif
}
