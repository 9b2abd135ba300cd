// The first user program of `make run`: mounts the system's file systems,
// puts the busybox applets in place and keeps a shell with job control on
// the serial console.  busybox's poweroff, reboot and halt (without -f)
// ask process 1 by signal; this program then ends the system.
#include "vxuser.h"
#include <uapi/ioctls.h>

namespace {

constexpr const char *shell_tty = "/dev/ttyS0";
constexpr unsigned RB_AUTOBOOT = 0x01234567, RB_HALT_SYSTEM = 0xcdef0123;

char *const shell_env[] = {(char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", (char *)"HOME=/", (char *)"TERM=vt100",
			   nullptr};

volatile int end_request;	/* the signal that asked for the end, or 0 */

void on_end_signal(int sig)
{
	end_request = sig;
}

long sys(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0)
{
	return vx_syscall(nr, a0, a1, a2, a3, a4, 0);
}

struct mount_point {
	const char *source, *dir, *type;
	unsigned long flags;
	const char *data;
};

/* What the box's programs expect to find; a file system this kernel lacks is reported and left out. */
constexpr mount_point mounts[] = {
	{"proc", "/proc", "proc", 0, nullptr},
	{"sysfs", "/sys", "sysfs", 0, nullptr},
	{"devtmpfs", "/dev", "devtmpfs", 0, nullptr},
	{"devpts", "/dev/pts", "devpts", 0, "mode=620"},
	{"tmpfs", "/tmp", "tmpfs", 0, "mode=1777"},
};

void mount_all()
{
	for (const mount_point &m : mounts) {
		(void)sys(__NR_mkdir, (long)m.dir, 0755);
		long r = sys(__NR_mount, (long)m.source, (long)m.dir, (long)m.type, (long)m.flags, (long)m.data);
		if (r < 0)
			vx_printf("init: cannot mount %s on %s: error %ld\n", m.type, m.dir, -r);
	}
}

/* Runs a program to its end; its wait status, or a negative error. */
long run(char *const argv[])
{
	long pid = vx_fork();
	if (pid == 0) {
		vx_execve(argv[0], argv, shell_env);
		vx_exit(127);
	}
	if (pid < 0)
		return pid;
	int status = 0;
	long r;
	while ((r = vx_waitpid((pid_t)pid, &status, 0)) == -EINTR)
		;
	return r < 0 ? r : status;
}

/* A shell in a session of its own, with the serial line as its controlling terminal. */
long start_shell()
{
	long pid = vx_fork();
	if (pid != 0)
		return pid;
	for (int s = 1; s <= _NSIG; s++)
		if (s != SIGKILL && s != SIGSTOP)
			vx_signal(s, SIG_DFL, 0);
	sys(__NR_setsid);
	long fd = vx_open(shell_tty, O_RDWR, 0);
	if (fd < 0) {
		vx_printf("init: cannot open %s: error %ld\n", shell_tty, -fd);
		vx_exit(1);
	}
	sys(__NR_ioctl, fd, TIOCSCTTY, 1);
	for (int i = 0; i < 3; i++)
		vx_dup2((int)fd, i);
	if (fd > 2)
		vx_close((int)fd);
	char *const argv[] = {(char *)"-sh", nullptr};
	vx_execve("/bin/sh", argv, shell_env);
	vx_printf("init: cannot run /bin/sh\n");
	vx_exit(127);
}

[[noreturn]] void end_system(int sig)
{
	sys(__NR_sync);
	unsigned cmd = sig == SIGUSR2 ? RB_POWER_OFF : sig == SIGUSR1 ? RB_HALT_SYSTEM : RB_AUTOBOOT;
	long r = vx_reboot(RB_MAGIC1, RB_MAGIC2, cmd, nullptr);
	vx_printf("init: cannot end the system: error %ld\n", -r);
	for (;;)
		vx_pause();
}

} // namespace

int main(int, char **, char **)
{
	vx_printf("Vexor: first user program running as process %ld\n", vx_getpid());
	vx_signal(SIGUSR1, on_end_signal, 0);
	vx_signal(SIGUSR2, on_end_signal, 0);
	vx_signal(SIGTERM, on_end_signal, 0);
	vx_signal(SIGINT, SIG_IGN, 0);
	mount_all();

	char *const install[] = {(char *)"/bin/busybox", (char *)"--install", (char *)"-s", nullptr};
	if (run(install) != 0)
		vx_printf("init: busybox --install failed\n");

	for (;;) {
		long shell = start_shell();
		if (shell < 0) {
			vx_printf("init: cannot start a shell: error %ld\n", -shell);
			end_system(SIGUSR1);
		}
		/* Orphans are reaped here too; a new shell follows the old one. */
		for (;;) {
			int status;
			long r = vx_waitpid(-1, &status, 0);
			if (end_request)
				end_system(end_request);
			if (r == shell || r == -ECHILD)
				break;
		}
	}
}
