/*
 * Kernel and module parameters: the kernel_param record of the "__param"
 * section, the parameter types (param_ops) and the declaration macros.
 * A file that declares built-in parameters of a component defines
 * MODULE_PARAM_PREFIX ("printk." and the like) before including this, so
 * its parameters are named "printk.time" on the command line.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

struct module;
struct kernel_param;

#define KERNEL_PARAM_OPS_FL_NOARG 1 /* may be given as a bare name */
#define KERNEL_PARAM_FL_UNSAFE    1 /* setting it taints the kernel */

/*
 * A parameter type.  set parses the text (which may end in one newline);
 * get writes at most 4096 bytes; free (optional) releases what set
 * allocated.  A missing get or set makes the sysfs file refuse that way.
 */
struct param_ops {
	unsigned int flags;
	int (*set)(const char *val, const struct kernel_param *kp);
	int (*get)(char *buffer, const struct kernel_param *kp);
	void (*free)(void *arg);
};

struct param_string {
	unsigned int maxlen;
	char *string;
};

struct param_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct param_string *str;
		const struct param_array *arr;
	};
};

#if !defined(VEXOR_HOST_TEST) || UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct kernel_param) == 20, "__param records are 20 bytes");
static_assert(sizeof(struct param_ops) == 16, "param_ops is 16 bytes");
static_assert(sizeof(struct param_array) == 20, "param_array is 20 bytes");
#endif

#ifdef __cplusplus
extern "C" {
#endif

extern const struct kernel_param __start___param[], __stop___param[];

extern const struct param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int,
	param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_charp,
	param_ops_bool, param_ops_bool_enable_only, param_ops_invbool, param_ops_bint,
	param_array_ops, param_ops_string;

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

/* null when all was parsed, the rest after a bare "--", or an error pointer. */
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);
void destroy_params(const struct kernel_param *params, unsigned int num);

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

#ifdef __cplusplus
}
#endif

#define __module_param_call(prefix, name_, ops_, arg_, perm_, level_, flags_)            \
	static const char __param_str_##name_[] = prefix #name_;                             \
	static const struct kernel_param __param_##name_ __used __section("__param")         \
		__aligned(sizeof(void *)) = {                                                    \
			.name = __param_str_##name_, .mod = nullptr, .ops = (ops_),                  \
			.perm = (perm_), .level = (level_), .flags = (flags_), .arg = (void *)(arg_) }

#define module_param_cb(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm) \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, KERNEL_PARAM_FL_UNSAFE)
#define module_param_named(name, value, type, perm) \
	module_param_cb(name, &param_ops_##type, &(value), perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
/* A core parameter: no component prefix. */
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &param_ops_##type, &(var), perm, -1, 0)

#define module_param_string(name, string, len, perm)                                      \
	static const struct param_string __param_string_##name = { .maxlen = (len), .string = (string) }; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string, &__param_string_##name, perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)                          \
	static const struct param_array __param_arr_##name = {                               \
		.max = ARRAY_SIZE(array), .elemsize = sizeof((array)[0]), .num = (nump),         \
		.ops = &param_ops_##type, .elem = (array) };                                     \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops, &__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
