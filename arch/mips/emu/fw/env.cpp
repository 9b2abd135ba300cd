/*
 * Environment of the firmware stand-in: a small fixed table of NAME=VALUE
 * pairs, preset with the board's defaults.  Names are case-sensitive, as
 * the box's firmware keeps them.
 */
#include "fw.h"

namespace {

constexpr unsigned int max_vars = 64;
constexpr unsigned int max_name = 64;
constexpr unsigned int max_value = 4096;

struct env_var {
	char name[max_name];
	char value[max_value];
	bool used;
};

env_var vars[max_vars];
bool defaults_done;

struct default_var {
	const char *name;
	const char *value;
};

/* What the board's firmware holds when nobody has changed it. */
constexpr default_var board_defaults[] = {
	{ "BOOT_FLAGS", "console=ttyS0,115200" },
	{ "QFW_BOARDNAME", "VTL6614EMU" },
	{ "ETH0_HWADDR", "52:54:00:12:34:56" },
	{ "ETH0_PHY", "INT" },
	{ "ETH0_PHYADDR", "1" },
	{ "ETH0_MDIO_MODE", "1" },
	{ "ETH0_SPEED", "100" },
	{ "DRAM1_SIZE", "0" },
	{ "FLASH_TYPE", "NAND" },
	{ "FLASH_SIZE", "128" },
	{ "HWTYPENUM", "0x6614" },
};

void copy_bounded(char *dst, unsigned int size, const char *src, unsigned long len)
{
	if (len >= size)
		len = size - 1;
	for (unsigned long i = 0; i < len; i++)
		dst[i] = src[i];
	dst[len] = 0;
}

env_var *find(const char *name, unsigned long len)
{
	for (env_var &v : vars)
		if (v.used && fw_strlen(v.name) == len && fw_strncmp(v.name, name, len) == 0)
			return &v;
	return nullptr;
}

int set_raw(const char *name, unsigned long name_len, const char *value, unsigned long value_len)
{
	if (name_len == 0 || name_len >= max_name)
		return QFW_ERR_INV_PARAM;
	env_var *v = find(name, name_len);
	if (!v) {
		for (env_var &e : vars)
			if (!e.used) {
				v = &e;
				break;
			}
		if (!v)
			return QFW_ERR_NOMEM;
		copy_bounded(v->name, max_name, name, name_len);
		v->used = true;
	}
	copy_bounded(v->value, max_value, value, value_len);
	return QFW_OK;
}

void ensure_defaults()
{
	if (defaults_done)
		return;
	defaults_done = true;
	for (const default_var &d : board_defaults)
		set_raw(d.name, fw_strlen(d.name), d.value, fw_strlen(d.value));
}

} // namespace

const char *fw_env_get(const char *name, unsigned long name_len)
{
	ensure_defaults();
	env_var *v = find(name, name_len);
	return v ? v->value : nullptr;
}

int fw_env_set(const char *name, unsigned long name_len, const char *value, unsigned long value_len)
{
	ensure_defaults();
	return set_raw(name, name_len, value, value_len);
}

int fw_env_enum(unsigned int index, const char **name, const char **value)
{
	ensure_defaults();
	unsigned int seen = 0;
	for (env_var &v : vars) {
		if (!v.used)
			continue;
		if (seen++ == index) {
			*name = v.name;
			*value = v.value;
			return QFW_OK;
		}
	}
	return QFW_ERR_NOMORE;
}
