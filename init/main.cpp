/*
 * start_kernel: the start-up sequence on the boot CPU, with interrupts off,
 * in the fixed order of its steps.  Steps whose subsystem does not exist
 * yet are absent; each subsystem adds its call here when it lands.
 */
#include <vexor/start.h>
#include <vexor/ktest.h>
#include <vexor/bench.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/qfw.h>

extern "C" {
enum system_states system_state = SYSTEM_BOOTING;
}

extern "C" void start_kernel(void)
{
	char *command_line = nullptr;

	/* 1. Interrupts off. */
	write_c0_status(read_c0_status() & ~ST0_IE);

	/* 4. Architecture set-up: firmware, early console, command line. */
	setup_arch(&command_line);

	/* 3. The banner; without the log buffer it goes to the early console. */
	early_console_write(nullptr, vexor_banner, COMMAND_LINE_SIZE);

#ifdef CONFIG_BENCH
	bench_run_all();
#endif
	ktest_run_stage(KTEST_STAGE_EARLY);
	ktest_finish();

	/* Nothing further exists yet: hand the machine back to the firmware. */
	qfw_exit(0, 0);
	for (;;)
		;
}
