/*
 * The delay-slot emulation's return: the break (BRK_MEMU) that ends an
 * instruction the FPU emulator copied to the user stack to run it there.
 * Only the FPU emulator sets such a frame up, and it is not built yet, so
 * no frame is ever active: every such break is a plain one, which the trap
 * handler signals.  The emulator fills this in.
 */
#include <asm/ptrace.h>
#include "../kernel/traps_pending.h"

extern "C" int do_dsemulret(struct pt_regs *)
{
	return 0;
}
