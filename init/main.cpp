/*
 * The start-up sequence: start_kernel runs on the boot CPU with interrupts
 * off and sets up every subsystem in a fixed order; the boot-option table,
 * the early-option pass and the hand-over of unknown words to the first
 * user program live here too, as does the running of the initcalls.
 * A subsystem not in the tree yet has no call here; each one adds its
 * call at its place in the order.
 */
#include <vexor/writeback.h>
#include <vexor/start.h>
#include <vexor/idr.h>
#include <vexor/init.h>
#include <vexor/tty.h>
#include <vexor/radix-tree.h>
#include <vexor/random.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/cmdline.h>
#include <vexor/moduleparam.h>
#include <vexor/errno.h>
#include <vexor/panic.h>
#include <vexor/bug.h>
#include <vexor/extable.h>
#include <vexor/irqflags.h>
#include <vexor/irqdesc.h>
#include <vexor/preempt.h>
#include <vexor/cpu.h>
#include <vexor/mm_init.h>
#include <vexor/idr.h>
#include <vexor/percpu.h>
#include <vexor/slab.h>
#include <vexor/vmalloc.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/shmem_fs.h>
#include <vexor/pid.h>
#include <vexor/cred.h>
#include <vexor/fork.h>
#include <vexor/signal.h>
#include <vexor/fs.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/softirq.h>
#include <vexor/timer.h>
#include <vexor/hrtimer.h>
#include <vexor/ktest.h>
#include <vexor/bench.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/qfw.h>
#include <asm/smp.h>
#include <asm/delay.h>
#include <asm/cpu-info.h>
#include <asm/traps.h>
#include <asm/pgtable.h>
#include <asm/irq.h>
#include <asm/time.h>
#include "init_internal.h"
#include "do_mounts.h"
#include <vexor/rcupdate.h>
#include <vexor/async.h>
#include <vexor/binfmts.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/fs_struct.h>
#include <vexor/completion.h>
#include <vexor/kthread.h>
#include <vexor/kmod.h>
#include <vexor/pid_namespace.h>
#include <vexor/reboot.h>
#include <vexor/smp.h>
#include <vexor/smpboot.h>
#include <vexor/rmap.h>
#include <vexor/sched_clock.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>
#include <vexor/proc_fs.h>
#include <vexor/interrupt.h>

extern "C" {
enum system_states system_state = SYSTEM_BOOTING;
int reset_devices;
bool early_boot_irqs_disabled;
bool initcall_debug;

const char *argv_init[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char *envp_init[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=vexor", nullptr };
const char *execute_command;
const char *ramdisk_execute_command;
const char *panic_later;
const char *panic_param;
char *saved_command_line;
}

core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

/* The command-line copies each pass works on (the parser writes into them). */
char saved_command_line_buf[COMMAND_LINE_SIZE];
char initcall_command_line[COMMAND_LINE_SIZE];
char static_command_line[COMMAND_LINE_SIZE];
char __initdata early_cmdline[COMMAND_LINE_SIZE];
bool __initdata early_params_done;

/* Blacklisted initcall names, copied out of the command line. */
struct initcall_blacklist_entry {
	initcall_blacklist_entry *next;
	const char *name;
};
constexpr unsigned int max_blacklist = 64;
initcall_blacklist_entry blacklist_pool[max_blacklist];
unsigned int blacklist_used;
char blacklist_names[COMMAND_LINE_SIZE];
unsigned int blacklist_names_used;
initcall_blacklist_entry *blacklisted_initcalls;

const char *const initcall_level_names[] = {
	"early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

initcall_t *const initcall_levels[] = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

/* Clears the argument slots after slot 0: "init=" and "rdinit=" drop what came before. */
void clear_init_args()
{
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
}

int __init init_setup(char *str)
{
	execute_command = str;
	clear_init_args();
	return 1;
}
__setup("init=", init_setup);

int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	clear_init_args();
	return 1;
}
__setup("rdinit=", rdinit_setup);

int __init set_reset_devices(char *)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

int __init initcall_blacklist(char *str)
{
	char *name;
	while ((name = strsep(&str, ",")) != nullptr) {
		pr_debug("blacklisting initcall %s\n", name);
		size_t len = strlen(name) + 1;
		if (blacklist_used == max_blacklist || blacklist_names_used + len > sizeof(blacklist_names)) {
			pr_err("initcall_blacklist: too many entries, %s not blacklisted\n", name);
			break;
		}
		char *copy = blacklist_names + blacklist_names_used;
		memcpy(copy, name, len);
		blacklist_names_used += len;
		initcall_blacklist_entry *e = &blacklist_pool[blacklist_used++];
		e->name = copy;
		e->next = blacklisted_initcalls;
		blacklisted_initcalls = e;
	}
	return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

int __init loglevel(char *str)
{
	int newlevel;
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

int __init quiet_kernel(char *)
{
	console_loglevel = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

int __init debug_kernel(char *)
{
	console_loglevel = 10;
	return 0;
}
early_param("debug", debug_kernel);

int __init do_early_param(char *param, char *val, const char *, void *)
{
	for (const setup_option *p = __setup_start; p < __setup_end; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

/*
 * Table options: a word matches an entry when it starts with the entry's
 * name.  Returns whether the word was consumed.
 */
bool __init obsolete_checksetup(char *line)
{
	bool had_early_param = false;
	for (const setup_option *p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

} // namespace

/* Makes the split name and value one word "name=value" again. */
extern "C" int repair_env_string(char *param, char *val, const char *, void *)
{
	if (val) {
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
		}
	}
	return 0;
}

/* The words after "--" are arguments of the first user program. */
extern "C" int set_init_arg(char *param, char *val, const char *doing, void *)
{
	if (panic_later)
		return 0;
	repair_env_string(param, val, doing, nullptr);
	unsigned int i;
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

/* Every word that is not a kernel parameter. */
extern "C" int unknown_bootoption(char *param, char *val, const char *doing, void *)
{
	repair_env_string(param, val, doing, nullptr);

	if (obsolete_checksetup(param))
		return 0;

	/* A parameter of a module that is not built in. */
	if (strchr(param, '.') && (!val || strchr(param, '.') < val))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], val - param))
				break;
		}
		envp_init[i] = param;
	} else {
		unsigned int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		argv_init[i] = param;
	}
	return 0;
}

extern "C" void parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

extern "C" void parse_early_param(void)
{
	if (early_params_done)
		return;
	strlcpy(early_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(early_cmdline);
	early_params_done = true;
}

extern "C" int do_one_initcall(initcall_t fn)
{
	char name[128];
	snprintf(name, sizeof(name), "%pf", (void *)fn);
	for (initcall_blacklist_entry *e = blacklisted_initcalls; e; e = e->next) {
		if (!strcmp(name, e->name)) {
			pr_debug("initcall %s blacklisted\n", name);
			return -EPERM;
		}
	}

	unsigned int count = preempt_count();
	int ret = fn();

	char msgbuf[64] = "";
	if (preempt_count() != count) {
		strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		current_thread_info()->preempt_count = (int)count;
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pF returned with %s\n", (void *)fn, msgbuf);
	return ret;
}

namespace {

void __init do_initcall_level(int level)
{
	strcpy(initcall_command_line, saved_command_line);
	parse_args(initcall_level_names[level], initcall_command_line, __start___param,
		   (unsigned int)(__stop___param - __start___param), (s16)level, (s16)level, nullptr,
		   repair_env_string);
	for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(*fn);
}

} // namespace

extern "C" void do_initcalls(void)
{
	for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
		do_initcall_level(level);
}

extern "C" void do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

namespace {

/* Process 1 must not create kernel threads before kthreadd exists. */
DECLARE_COMPLETION(kthreadd_done);

int run_init_process(const char *init_filename)
{
	argv_init[0] = init_filename;
	struct filename *name = getname_kernel(init_filename);
	if (IS_ERR(name))
		return PTR_ERR(name);
	return do_execve(name, argv_init, envp_init);
}

int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

void __init kernel_init_freeable(void)
{
	/* Once kthreadd runs: every allocation mode and every CPU allowed. */
	wait_for_completion(&kthreadd_done);
	gfp_allowed_mask = __GFP_BITS_MASK;
	/* Cannot fail: the mask holds the running CPU. */
	(void)set_cpus_allowed_ptr(current, cpu_all_mask);
	cad_pid = get_task_pid(current, PIDTYPE_PID);

	/* The other CPUs, after the early initcalls, then the scheduling domains over all of them. */
	smp_prepare_cpus(setup_max_cpus);
	do_pre_smp_initcalls();
	smp_init();
	sched_init_smp();

	init_irq_proc();
	usermodehelper_init();
	usermodehelper_enable();
	/* Its failure is kept in shm_mnt: shared memory then fails, the rest of the system runs. */
	(void)shmem_init();

	do_initcalls();
	/* After the initcalls, so that the entropy pools have had their input. */
	random_int_secret_init();

	/* The first program's descriptors 0, 1 and 2: the console, even when it cannot be opened. */
	struct file *console = filp_open("/dev/console", O_RDWR, 0);
	if (IS_ERR(console)) {
		pr_err("Warning: unable to open an initial console.\n");
	} else {
		int fd = get_unused_fd_flags(0);
		if (fd < 0)
			fput(console);
		else
			fd_install((unsigned int)fd, console);
	}
	(void)sys_dup(0);
	(void)sys_dup(0);
	/* FIXME: the default modules. */

	/*
	 * The initcalls filled rootfs.  Without a first program in it ("/init"
	 * unless "rdinit=" names another), the root comes from the device the
	 * options name.
	 */
	if (!ramdisk_execute_command)
		ramdisk_execute_command = "/init";
	struct path init_path;
	if (!current->fs->root.mnt || kern_path(ramdisk_execute_command, LK_FOLLOW, &init_path)) {
		ramdisk_execute_command = nullptr;
		prepare_namespace();
	} else {
		path_put(&init_path);
	}
}

int kernel_init(void *)
{
	kernel_init_freeable();
	async_synchronize_full();

#ifdef CONFIG_BENCH
	bench_run_late();
#endif
	/* Tests that need threads, sleeping and the initcalls run here, before the start-up code goes. */
	ktest_run_stage(KTEST_STAGE_LATE);
	ktest_finish();

	free_initmem();
	system_state = SYSTEM_RUNNING;
	/* Files the start-up code released (the unpacked archive's among them) are closed before any exec. */
	flush_delayed_fput();

	if (ramdisk_execute_command) {
		int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Vexor Documentation/init.txt for guidance.");
}

} // namespace

extern "C" void rest_init(void)
{
	rcu_scheduler_starting();
	smpboot_thread_init();
	kernel_thread(kernel_init, nullptr, CLONE_FS);
	long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns((int)pid, &init_pid_ns);
	rcu_read_unlock();
	complete(&kthreadd_done);

	/* The boot task becomes this CPU's idle loop for good. */
	init_idle_bootup_task(current);
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

extern "C" void start_kernel(void)
{
	char *command_line = nullptr;

	/* The marker lets stack overruns of the boot task be noticed. */
	*end_of_stack(&init_task) = STACK_END_MAGIC;
	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	printk(KERN_NOTICE "%s", vexor_banner);
	setup_arch(&command_line);

	/* The command-line copies: the whole line for later readers, and one for the parsers to cut up. */
	strlcpy(saved_command_line_buf, boot_command_line, sizeof(saved_command_line_buf));
	saved_command_line = saved_command_line_buf;
	strlcpy(static_command_line, command_line, sizeof(static_command_line));

	/* The CPU ids and per-CPU areas, then the zone lists of the page allocator. */
	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	build_all_zonelists(nullptr, nullptr);
	page_alloc_init();

	/* The early options, then the kernel parameters; the words after "--" go to the first program. */
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_param();
	char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
					(unsigned int)(__stop___param - __start___param), -1, -1,
					nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

	/* The log buffer, the exception table and the traps, the allocators, then the scheduler. */
	setup_log_buf(0);
	pidhash_init();
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mem_init();
	kmem_cache_init();
	percpu_init_late();
	vmalloc_init();
	sched_init();

	if (!irqs_disabled()) {
		pr_warn("Interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}

	/* Interrupts, timers and time, and cross-CPU calls, set up with interrupts still off. */
	idr_init_cache();
	rcu_init();
	radix_tree_init();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	sched_clock_postinit();
	call_function_init();

#ifdef CONFIG_BENCH
	bench_run_all();
#endif
	ktest_run_stage(KTEST_STAGE_EARLY);

	/* Interrupts on from here. */
	if (!irqs_disabled())
		pr_warn("Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();

	/* The serial console takes over the log from here. */
	console_init();

	/* Too many words for the first program's arguments or environment, found while parsing, stop the boot here. */
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	/* The page allocator's per-CPU lists, the scheduler clock and the delay loop. */
	setup_per_cpu_pageset();
	sched_clock_init();
	calibrate_delay();

	/* Process ids, credentials and the caches of process creation. */
	pidmap_init();
	anon_vma_init();
	cred_init();
	fork_init();
	proc_caches_init();
	signals_init();
	vfs_caches_init();
	/* The writeback domain and the dirtying rate limit. */
	page_writeback_init();
	/* /proc, before the first process: its pid namespace mounts it. */
	proc_root_init();

	/* The boot CPU's delay-loop value, and the processor's errata checks. */
	cpu_data[smp_processor_id()].udelay_val = (u32)loops_per_jiffy;
	check_bugs32();

	/* The first threads; this one becomes CPU 0's idle task. */
	rest_init();
}
