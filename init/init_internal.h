/* Start-up state shared by init/ and its tests. */
#pragma once

#include <vexor/init.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

#ifdef __cplusplus
extern "C" {
#endif

extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later, *panic_param;
extern char *saved_command_line;
extern int reset_devices;
extern bool initcall_debug;
extern bool early_boot_irqs_disabled;

int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);
void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_one_initcall(initcall_t fn);
void do_pre_smp_initcalls(void);
void do_initcalls(void);

#ifdef __cplusplus
}
#endif
