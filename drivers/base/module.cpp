/*
 * Links between a driver's directory and its module's: "module" in the
 * driver directory and "<bus>:<driver>" in the module's "drivers"
 * directory.
 * FIXME: module directories (/sys/module) come with the module loader and
 * the built-in parameter directories; until then no driver has a module
 * directory to link to, and both calls have nothing to do.
 */
#include "base.h"

void module_add_driver(struct module *, struct device_driver *) {}
void module_remove_driver(struct device_driver *) {}
