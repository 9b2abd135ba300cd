/*
 * The start-up spine: entry points and the state start_kernel shares with
 * the architecture set-up.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#define COMMAND_LINE_SIZE 4096

/* Where start-up stands; 0 while only the boot thread runs. */
enum system_states {
	SYSTEM_BOOTING = 0,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
};

#ifdef __cplusplus
extern "C" {
#endif

extern enum system_states system_state;

extern const char vexor_banner[];
/* The /proc/version format: sysname, release and version strings in that order. */
extern const char vexor_proc_banner[];
/* The boot command line as given, kept for /proc/cmdline. */
extern char *saved_command_line;
extern char boot_command_line[COMMAND_LINE_SIZE];
extern u32 fw_arg0, fw_arg1, fw_arg2, fw_arg3;
extern unsigned long kernelsp[2];

[[noreturn]] void start_kernel(void);
/* Creates processes 1 and 2; the boot task then becomes CPU 0's idle loop. */
[[noreturn]] void rest_init(void);
void setup_arch(char **cmdline_p);

#ifdef __cplusplus
}
#endif
