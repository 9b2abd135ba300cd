/*
 * The emergency restart behind panic_timeout.
 * FIXME: the log dumpers (kmsg_dump with the emergency reason) and the
 * platform restart with its board hook come with the reboot code; until
 * then the emulator board's power-off ends the run; elsewhere it returns
 * and the caller stops.
 */
#include <vexor/reboot.h>
#ifdef CONFIG_BOARD_EMU
#include <asm/setup.h>
#endif

extern "C" {
struct pid *cad_pid;
}

extern "C" void emergency_restart(void)
{
#ifdef CONFIG_BOARD_EMU
	vtrl_emu_power_off(0);
#endif
}
