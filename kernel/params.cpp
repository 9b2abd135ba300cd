/*
 * Kernel and module parameters: the parser of parameter strings (the
 * command line and a module's parameter string) and the standard parameter
 * types with their text forms.  Words are split in place; "-" and "_" in
 * names count as the same; a bare "--" ends the parse.  Setting any
 * parameter holds its owner's parameter lock.
 * Relies on: the number parsers, the string functions, printk.
 */
#include <vexor/moduleparam.h>
#include <vexor/printk.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/mutex.h>
#include <vexor/irqflags.h>
#include <vexor/bug.h>
#include <vexor/panic.h>

namespace {

constexpr size_t PARAM_PAGE_SIZE = 4096;
constexpr size_t MAX_CHARP_LEN = 1024;

/* FIXME: one lock per module once modules exist; built-in parameters use param_lock. */
DEFINE_MUTEX(param_lock);

struct mutex *kparam_mutex(struct module *) { return &param_lock; }

/* Array hooks run only under their owner's lock. */
void check_kparam_locked(struct module *mod)
{
	if (!mutex_is_locked(kparam_mutex(mod))) {
		BUG();
	}
}

char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

void param_check_unsafe(const struct kernel_param *kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_UNSAFE_PARAM, LOCKDEP_STILL_OK);
	}
}

int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params, unsigned int num_params,
	      s16 min_level, s16 max_level, void *arg, parse_unknown_fn handle_unknown)
{
	for (unsigned int i = 0; i < num_params; i++) {
		if (!parameq(param, params[i].name))
			continue;
		if (params[i].level < min_level || params[i].level > max_level)
			return 0;
		if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		kernel_param_lock(params[i].mod);
		param_check_unsafe(&params[i]);
		int err = params[i].ops->set(val, &params[i]);
		kernel_param_unlock(params[i].mod);
		return err;
	}

	if (handle_unknown)
		return handle_unknown(param, val, doing, arg);
	return -ENOENT;
}

/* Splits off the next word: name, value (or null) and where the rest starts. */
char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		/* Don't include quotes in the value. */
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

/* A one-byte boolean: only the first character counts. */
int parse_bool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case '0':
		*res = false;
		return 0;
	}
	return -EINVAL;
}

int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct param_array *arr = kp->arr;
	unsigned int temp_num;
	unsigned int *num = arr->num ? arr->num : &temp_num;
	struct kernel_param p = *kp;
	p.arg = arr->elem;

	*num = 0;
	/* An empty value is one empty element. */
	char save;
	do {
		if (*num == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
			return -EINVAL;
		}
		size_t len = strcspn(val, ",");
		save = val[len];
		const_cast<char *>(val)[len] = '\0';
		check_kparam_locked(p.mod);
		int ret = arr->ops->set(val, &p);
		if (ret != 0)
			return ret;
		p.arg = static_cast<char *>(p.arg) + arr->elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');
	return 0;
}

int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct param_array *arr = kp->arr;
	struct kernel_param p = *kp;
	int off = 0;
	unsigned int n = arr->num ? *arr->num : arr->max;

	for (unsigned int i = 0; i < n; i++) {
		if (i)
			buffer[off++] = ',';
		p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
		check_kparam_locked(p.mod);
		int ret = arr->ops->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}

void param_array_free(void *arg)
{
	const struct param_array *arr = static_cast<const struct param_array *>(arg);
	if (!arr->ops->free)
		return;
	unsigned int n = arr->num ? *arr->num : arr->max;
	for (unsigned int i = 0; i < n; i++)
		arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

} // namespace

extern "C" {

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

void kernel_param_lock(struct module *mod) __acquires(kparam_mutex(mod))
{
	mutex_lock(kparam_mutex(mod));
}

void kernel_param_unlock(struct module *mod) __releases(kparam_mutex(mod))
{
	mutex_unlock(kparam_mutex(mod));
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned int num,
		 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown)
{
	char *param, *val;

	args = skip_spaces(args);
	while (*args) {
		args = next_arg(args, &param, &val);
		/* Stop at a bare "--": the rest belongs to someone else. */
		if (!val && strcmp(param, "--") == 0)
			return args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			return ERR_PTR<char>(ret);
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			return ERR_PTR<char>(ret);
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			return ERR_PTR<char>(ret);
		}
	}
	return nullptr;
}

void destroy_params(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++)
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
}

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                                  \
	int param_set_##name(const char *val, const struct kernel_param *kp)                 \
	{                                                                                     \
		return strtolfn(val, 0, (type *)kp->arg);                                         \
	}                                                                                     \
	int param_get_##name(char *buffer, const struct kernel_param *kp)                    \
	{                                                                                     \
		return scnprintf(buffer, PARAM_PAGE_SIZE, format, *((type *)kp->arg));           \
	}                                                                                     \
	const struct param_ops param_ops_##name = {                                           \
		.flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr };

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)

/*
 * FIXME: once the object caches exist, values get a heap copy listed on
 * kmalloced_params; until then a string parameter points into the text it
 * was parsed from (the command line), which is never freed.
 */
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (strlen(val) > MAX_CHARP_LEN) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	*(const char **)kp->arg = val;
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_PAGE_SIZE, "%s", *((char **)kp->arg));
}

/* Frees only what the kernel allocated; nothing is allocated yet. */
void param_free_charp(void *)
{
}

const struct param_ops param_ops_charp = {
	.flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp };

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	/* A bare name means set. */
	if (!val)
		val = "1";
	return parse_bool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct param_ops param_ops_bool = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool, .get = param_get_bool, .free = nullptr };

int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool new_value;
	bool orig_value = *(bool *)kp->arg;
	struct kernel_param dummy_kp = *kp;
	dummy_kp.arg = &new_value;

	int err = param_set_bool(val, &dummy_kp);
	if (err)
		return err;
	/* Once on, it stays on. */
	if (!new_value && orig_value)
		return -EROFS;
	if (new_value)
		err = param_set_bool(val, kp);
	return err;
}

const struct param_ops param_ops_bool_enable_only = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bool_enable_only, .get = param_get_bool,
	.free = nullptr };

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	bool boolval;
	struct kernel_param dummy = *kp;
	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const struct param_ops param_ops_invbool = {
	.flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr };

int param_set_bint(const char *val, const struct kernel_param *kp)
{
	bool v;
	struct kernel_param boolkp = *kp;
	boolkp.arg = &v;
	int ret = param_set_bool(val, &boolkp);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

const struct param_ops param_ops_bint = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_bint, .get = param_get_int, .free = nullptr };

const struct param_ops param_array_ops = {
	.flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free };

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct param_string *kps = kp->str;
	if (strlen(val) + 1 > kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct param_string *kps = kp->str;
	return (int)strlcpy(buffer, kps->string, kps->maxlen);
}

const struct param_ops param_ops_string = {
	.flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr };

} // extern "C"
