/*
 * Bringing the system down: the restart, halt and power-off sequences
 * (notifiers, device and core shutdown, the platform's last step), the
 * panic path's emergency restart, orderly power-off and reboot through
 * user space, and Ctrl-Alt-Del.  cad_pid is the process told of
 * Ctrl-Alt-Del (process 1 once start-up has made it).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <uapi/reboot.h>

/* Events of reboot_notifier_list; the data is the restart command or none. */
#define SYS_DOWN	0x0001
#define SYS_RESTART	SYS_DOWN
#define SYS_HALT	0x0002
#define SYS_POWER_OFF	0x0003

#define POWEROFF_CMD_LEN 256

enum reboot_mode {
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

#ifdef __cplusplus
extern "C" {
#endif

struct pid;
struct notifier;

extern struct pid *cad_pid;
extern int C_A_D;
extern char poweroff_cmd[POWEROFF_CMD_LEN];
extern enum reboot_mode reboot_mode;
extern int reboot_cpu;
extern char reboot_type;
extern int reboot_force;
extern int reboot_default;

/* The platform's power-off hook (board set-up) and an optional preparation step. */
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

int register_reboot_notifier(struct notifier *nb);
[[nodiscard]] int unregister_reboot_notifier(struct notifier *nb);
int register_restart_handler(struct notifier *nb);
[[nodiscard]] int unregister_restart_handler(struct notifier *nb);
/* Runs the restart handlers with reboot_mode; the platform restart calls it. */
void do_kernel_restart(char *command);

/* May sleep; never return. */
[[noreturn]] void kernel_restart(char *command);
[[noreturn]] void kernel_halt(void);
[[noreturn]] void kernel_power_off(void);
/* The panic path: log dumpers, then the platform restart; nothing else. */
[[noreturn]] void emergency_restart(void);

/* Queue the orderly sequences on the system workqueue; return at once. */
void orderly_poweroff(bool force);
void orderly_reboot(void);
/* From the keyboard; may be called in interrupt context. */
void ctrl_alt_del(void);

/* The platform's last step (arch/mips/kernel/reset.cpp). */
[[noreturn]] void machine_restart(char *command);
[[noreturn]] void machine_halt(void);
[[noreturn]] void machine_power_off(void);

long sys_reboot(int magic1, int magic2, unsigned int cmd, unsigned long arg);

#ifdef __cplusplus
}
#endif
