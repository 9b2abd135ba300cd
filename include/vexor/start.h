/*
 * The start-up spine: entry points and the state start_kernel shares with
 * the architecture set-up.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#define COMMAND_LINE_SIZE 4096

#ifdef __cplusplus
extern "C" {
#endif

extern const char vexor_banner[];
extern char boot_command_line[COMMAND_LINE_SIZE];
extern u32 fw_arg0, fw_arg1, fw_arg2, fw_arg3;
extern unsigned long kernelsp[2];

[[noreturn]] void start_kernel(void);
void setup_arch(char **cmdline_p);

#ifdef __cplusplus
}
#endif
