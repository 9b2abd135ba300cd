/*
 * The sysctl registry devpts registers its limits with, declared as its
 * owner will declare it; devpts_pending.cpp holds the least path until the
 * registry lands.
 */
#pragma once

struct ctl_table;
struct sysctl_table_header;

extern "C" {

/* Registers a nested table under /proc/sys: its header, or none. */
struct sysctl_table_header *register_sysctl_table(struct ctl_table *table);
/* Undoes register_sysctl_table; nothing for none. */
void unregister_sysctl_table(struct sysctl_table_header *header);

}
