/*
 * sysctl entries and their value handlers.  Every file under /proc/sys is
 * a ctl_table entry; the registry finds the entry and calls its handler,
 * which turns the text user space reads or writes into the kernel
 * variable behind it.  Tables are arrays of entries ending with an entry
 * whose procname is none.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/atomic.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>

struct ctl_table;

/*
 * A value handler.  Called by the registry for a read (write == 0) or a
 * write of *lenp bytes at user address buffer, the file being at *ppos.
 * On return *lenp is the number of bytes produced (read) or consumed
 * (write) and *ppos has advanced by it; the result is 0 or a negative
 * error number.  Runs in the reading or writing task and may sleep (page
 * allocation, user copies); the variable has no lock of its own, so a
 * concurrent reader may see a vector half updated.  Never called with a
 * missing handler: the registry refuses such an entry.
 */
typedef int proc_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			 loff_t *ppos);

/* Change announcement of a pollable entry: an event counter and its waiters. */
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

struct ctl_table {
	const char *procname;		/* file or directory name; none ends a table */
	void *data;			/* the variable */
	int maxlen;			/* bytes of the variable (bits for a large bitmap) */
	u16 mode;			/* permission bits */
	struct ctl_table *child;	/* sub-table of a directory entry */
	proc_handler *proc_handler;	/* none for a directory */
	struct ctl_table_poll *poll;	/* none unless changes can be polled */
	void *extra1;			/* handler-specific; lower bound of the minmax forms */
	void *extra2;			/* handler-specific; upper bound of the minmax forms */
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * What a write at a non-zero file position does: -1 writes from position 0,
 * 0 does the same after a warning once per boot, 1 ignores the write
 * (numeric files) or continues the string at the position.
 */
extern int sysctl_writes_strict;

[[nodiscard]] proc_handler proc_dostring;
[[nodiscard]] proc_handler proc_dointvec;
[[nodiscard]] proc_handler proc_dointvec_minmax;
[[nodiscard]] proc_handler proc_dointvec_minmax_sysadmin;
[[nodiscard]] proc_handler proc_dointvec_jiffies;
[[nodiscard]] proc_handler proc_dointvec_userhz_jiffies;
[[nodiscard]] proc_handler proc_dointvec_ms_jiffies;
[[nodiscard]] proc_handler proc_doulongvec_minmax;
[[nodiscard]] proc_handler proc_doulongvec_ms_jiffies_minmax;
[[nodiscard]] proc_handler proc_do_large_bitmap;
[[nodiscard]] proc_handler proc_taint;
[[nodiscard]] proc_handler proc_do_cad_pid;
[[nodiscard]] proc_handler proc_do_uts_string;

/* Field of the name record: 0 ostype, 1 osrelease, 2 version, 3 hostname, 4 domainname. */
enum uts_proc {
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};
/* Wakes the pollers of a name row after a change made elsewhere (sethostname). */
void uts_proc_notify(enum uts_proc proc);

/*
 * The tables the registry registers at start-up: the base table with the
 * directories "kernel", "vm", "fs", "debug" and "dev", and the name rows
 * (directory "kernel" holding "ostype" ... "domainname").  Both are
 * nested tables for path-based registration.
 */
extern struct ctl_table sysctl_base_table[];
extern struct ctl_table uts_root_table[];

/* Core-dump extension defaults: no extra program headers or data. */
int elf_core_extra_phdrs(void);
size_t elf_core_extra_data_size(void);

#ifdef __cplusplus
}
#endif
