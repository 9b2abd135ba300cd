/*
 * The loaded-module list as the fatal reports print it.  No module loader
 * is built yet, so the list is empty and the line names none; the loader
 * fills this file in.
 */
#include <vexor/printk.h>

extern "C" void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:\n");
}
