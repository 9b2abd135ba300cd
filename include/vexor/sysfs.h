/*
 * Attribute files of sysfs: a name and a mode; the kind of object that
 * owns the file supplies its show and store operations.
 * FIXME: only the attribute record so far; the file system comes later.
 */
#pragma once

#include <vexor/types.h>

struct attribute {
	const char *name;
	unsigned short mode;
};

#define __ATTR(_name, _mode, _show, _store)                                    \
	{ .attr = { .name = #_name, .mode = (_mode) }, .show = (_show), .store = (_store) }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
