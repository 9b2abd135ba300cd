/*
 * Bringing the system down.  Every sequence tells the reboot notifiers
 * first, marks the system state, stops user-mode helpers and shuts the
 * devices down, then moves to the reboot CPU, shuts the core services
 * down, says what it does, lets the log dumpers save the log and ends in
 * the platform's restart, halt or power-off, which never returns.  The
 * panic path's emergency restart skips everything but the dumpers.
 *
 * The reboot call serialises on reboot_mutex; Ctrl-Alt-Del and the
 * orderly sequences (which first ask user space to do the shutdown) run
 * from the system workqueue.
 */
#include <vexor/reboot.h>

#include <vexor/capability.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/ctype.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/kmod.h>
#include <vexor/kmsg_dump.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/start.h>
#include <vexor/string.h>
#include <vexor/syscore_ops.h>
#include <vexor/user_namespace.h>
#include <vexor/workqueue.h>
#include <asm/uaccess.h>

extern "C" {

struct pid *cad_pid;
int C_A_D = 1;
char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
enum reboot_mode reboot_mode = REBOOT_COLD;
int reboot_cpu;
char reboot_type = 'a';
int reboot_force;
int reboot_default = 1;
void (*pm_power_off_prepare)(void);

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);

}

namespace {

constexpr char reboot_cmd[] = "/sbin/reboot";
/* Set by a forced orderly power-off; a later unforced request does not clear it. */
bool poweroff_force;
DEFINE_MUTEX(reboot_mutex);

constexpr size_t restart_command_max = 256;   /* with the terminating zero */

void kernel_restart_prepare(char *command)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, command);
	system_state = SYSTEM_RESTART;
	(void)usermodehelper_disable();
	device_shutdown();
}

void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF,
				     nullptr);
	system_state = state;
	(void)usermodehelper_disable();
	device_shutdown();
}

/* From here on only this CPU runs the sequence: no hotplug, no migration. */
void migrate_to_reboot_cpu()
{
	cpu_hotplug_disable();
	unsigned int cpu = (unsigned int)reboot_cpu;
	if (cpu >= NR_CPUS || !cpu_online(cpu))
		cpu = cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	(void)set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

void deferred_cad(struct work_item *)
{
	kernel_restart(nullptr);
}
DECLARE_WORK(cad_work, deferred_cad);

constexpr const char *helper_envp[] = { "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr };

/* Starts cmd as a user-mode helper and waits until it has been executed. */
int run_cmd(const char *cmd)
{
	char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
	if (!argv)
		return -ENOMEM;
	int ret = call_usermodehelper(argv[0], argv, const_cast<char **>(helper_envp), UMH_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

int __orderly_poweroff(bool force)
{
	int ret = run_cmd(poweroff_cmd);
	if (ret && force) {
		pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
		/*
		 * The file systems get a write-back queued, not waited for:
		 * the power-off may come before it ends, but at least it is
		 * under way.
		 */
		emergency_sync();
		kernel_power_off();
	}
	return ret;
}

void poweroff_work_func(struct work_item *)
{
	(void)__orderly_poweroff(__atomic_load_n(&poweroff_force, __ATOMIC_ACQUIRE));
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

void reboot_work_func(struct work_item *)
{
	int ret = run_cmd(reboot_cmd);
	if (ret) {
		pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}
DECLARE_WORK(reboot_work, reboot_work_func);

bool magic2_accepted(unsigned int magic2)
{
	return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
	       magic2 == REBOOT_MAGIC2C;
}

} // namespace

extern "C" int register_reboot_notifier(struct notifier *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

extern "C" int unregister_reboot_notifier(struct notifier *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

extern "C" int register_restart_handler(struct notifier *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

extern "C" int unregister_restart_handler(struct notifier *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

extern "C" void do_kernel_restart(char *command)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, command);
}

extern "C" void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_restart(nullptr);
}

extern "C" void kernel_restart(char *command)
{
	kernel_restart_prepare(command);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!command)
		pr_emerg("reboot: Restarting system\n");
	else
		pr_emerg("reboot: Restarting system with command '%s'\n", command);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(command);
}

extern "C" void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
}

extern "C" void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
}

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, unsigned long arg)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != REBOOT_MAGIC1 || !magic2_accepted((unsigned int)magic2))
		return -EINVAL;

	/* Without a way to switch the power off, halting is the nearest thing. */
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	long ret = 0;
	mutex_lock(&reboot_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
	case REBOOT_CMD_RESTART2: {
		char buffer[restart_command_max];
		if (strncpy_from_user(buffer, user_ptr<char>(arg), sizeof(buffer) - 1) < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
	}
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&reboot_mutex);
	return ret;
}

extern "C" void ctrl_alt_del(void)
{
	if (C_A_D)
		schedule_work(&cad_work);
	else
		(void)kill_pid(cad_pid, SIGINT, 1);
}

extern "C" void orderly_poweroff(bool force)
{
	if (force)
		__atomic_store_n(&poweroff_force, true, __ATOMIC_RELEASE);
	schedule_work(&poweroff_work);
}

extern "C" void orderly_reboot(void)
{
	schedule_work(&reboot_work);
}

/*
 * "reboot=": items separated by commas, each told by its first letter.
 * A reboot CPU's number is read from its own item only.
 */
extern "C" int reboot_setup(char *str)
{
	for (;;) {
		reboot_default = 0;
		switch (*str) {
		case 'w':
			reboot_mode = REBOOT_WARM;
			break;
		case 'c':
			reboot_mode = REBOOT_COLD;
			break;
		case 'h':
			reboot_mode = REBOOT_HARD;
			break;
		case 's': {
			const char *num = nullptr;
			if (isdigit((unsigned char)str[1]))
				num = str + 1;
			else if (str[1] == 'm' && str[2] == 'p' && isdigit((unsigned char)str[3]))
				num = str + 3;
			if (!num) {
				reboot_mode = REBOOT_SOFT;
				break;
			}
			char item[24];
			size_t n = 0;
			while (num[n] && num[n] != ',' && n < sizeof(item) - 1) {
				item[n] = num[n];
				n++;
			}
			item[n] = '\0';
			int cpu;
			int rc = (num[n] && num[n] != ',') ? -EINVAL : kstrtoint(item, 0, &cpu);
			if (rc)
				return rc;
			reboot_cpu = cpu;
			break;
		}
		case 'g':
			reboot_mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = *str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("reboot=", reboot_setup);
