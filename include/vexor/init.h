/*
 * Start-up registration: initcalls by level and the boot-option table.
 * Each record is placed by the linker into its own section; the start-up
 * sequence walks the sections in order.  Everything marked __init lies
 * between __init_begin and __init_end and is freed once start-up is over.
 */
#pragma once

#include <vexor/compiler.h>

#define __init      __section(".init.text") __cold
#define __initdata  __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit      __section(".exit.text") __cold

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*initcall_t)(void);

/* One entry of the boot-option table (__setup_start .. __setup_end). */
struct setup_option {
	const char *str;          /* "name=" for options with a value */
	int (*setup_func)(char *);
	int early;                /* handled in the early pass */
};

extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[],
	__initcall5_start[], __initcall6_start[], __initcall7_start[],
	__initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern const struct setup_option __setup_start[], __setup_end[];
extern char __init_begin[], __init_end[];

void parse_early_param(void);
void parse_early_options(char *cmdline);
int do_one_initcall(initcall_t fn);

#ifdef __cplusplus
}
#endif

#define __define_initcall(fn, id)                                           \
	static initcall_t __initcall_##fn##id __used                            \
		__section(".initcall" #id ".init") = fn

#define early_initcall(fn)      __define_initcall(fn, early)
#define pure_initcall(fn)       __define_initcall(fn, 0)
#define core_initcall(fn)       __define_initcall(fn, 1)
#define postcore_initcall(fn)   __define_initcall(fn, 2)
#define arch_initcall(fn)       __define_initcall(fn, 3)
#define subsys_initcall(fn)     __define_initcall(fn, 4)
#define fs_initcall(fn)         __define_initcall(fn, 5)
#define rootfs_initcall(fn)     __define_initcall(fn, rootfs)
#define device_initcall(fn)     __define_initcall(fn, 6)
#define late_initcall(fn)       __define_initcall(fn, 7)

/* The console start-up table: console_init runs it in link order, before the initcall levels. */
#define console_initcall(fn)                                                \
	static initcall_t __con_initcall_##fn __used                            \
		__section(".con_initcall.init") = fn

#define __setup_param(str, unique_id, fn, early)                            \
	static const char __setup_str_##unique_id[] __initconst                 \
		__aligned(1) = str;                                                 \
	static const struct setup_option __setup_##unique_id __used             \
		__section(".init.setup") __aligned(sizeof(long)) = {                \
			__setup_str_##unique_id, fn, early }

/* A boot option handled while start_kernel parses the command line. */
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
/* A boot option handled in the early pass inside the architecture set-up. */
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
