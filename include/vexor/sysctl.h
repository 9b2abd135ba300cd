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
#include <vexor/rbtree.h>
#include <vexor/rcupdate.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>

struct completion;
struct ctl_table;
struct sysctl_dir;
struct sysctl_root;
struct sysctl_set;
struct sysctl_table_header;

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

/* One entry's place in its directory's tree (node i belongs to table entry i). */
struct sysctl_node {
	struct rb_node node;
	struct sysctl_table_header *header;
};

/*
 * One registration.  All counters and unregister_wait are under
 * sysctl_lock.  in_use: callers using the entries; ref_count: inodes and
 * the registration, the record is freed a grace period after it drops to
 * 0; registrations: 1 for itself, one per dependent subdirectory or link
 * header, one per path walk in progress.  unregister_wait: none, the
 * completion unregistration waits on, or an error pointer once gone.
 */
struct sysctl_table_header {
	union {
		struct {
			struct ctl_table *table;
			int in_use;
			int ref_count;
			int registrations;
		};
		struct rcu_head rcu;
	};
	struct completion *unregister_wait;
	struct ctl_table *caller_table;	/* the caller's table, or one the registry made and frees */
	struct sysctl_root *root;
	struct sysctl_set *set;
	struct sysctl_dir *parent;
	struct sysctl_node *nodes;
};

/* A directory: its own one-entry table, and the tree of every entry in it from all headers. */
struct sysctl_dir {
	struct sysctl_table_header header;
	struct rb_root root;
};

struct sysctl_set {
	int (*is_seen)(struct sysctl_set *set);	/* none: visible to everyone */
	struct sysctl_dir dir;
};

struct sysctl_root {
	struct sysctl_set default_set;
	/* The set a caller sees; none: the default set. */
	struct sysctl_set *(*lookup)(struct sysctl_root *root);
	/* An entry's mode for the caller; none: the entry's own. */
	int (*permissions)(struct sysctl_table_header *head, struct ctl_table *table);
};

/* One component of a registration path; an entry without a name ends the path. */
struct ctl_path {
	const char *procname;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct sysctl_root sysctl_table_root;
/* Registered as a directory's table, it makes the directory permanently empty. */
extern struct ctl_table sysctl_mount_point[];

/*
 * Registration: the header, or none after the messages and a stack dump.
 * register_sysctl takes a flat table and a "/"-separated directory path;
 * the others take nested tables (directory entries with child tables)
 * below an array of path components.  unregister_sysctl_table undoes any
 * of them (none: nothing) and waits until no caller uses the entries.
 */
struct sysctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct sysctl_table_header *register_sysctl_table(struct ctl_table *table);
struct sysctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct sysctl_table_header *__register_sysctl_table(struct sysctl_set *set, const char *path,
						     struct ctl_table *table);
struct sysctl_table_header *__register_sysctl_paths(struct sysctl_set *set, const struct ctl_path *path,
						     struct ctl_table *table);
void unregister_sysctl_table(struct sysctl_table_header *header);
void setup_sysctl_set(struct sysctl_set *set, struct sysctl_root *root, int (*is_seen)(struct sysctl_set *));
void retire_sysctl_set(struct sysctl_set *set);
void register_sysctl_root(struct sysctl_root *root);
/* Announces a change of a pollable entry: its pollers see readable-with-error once. */
void proc_sys_poll_notify(struct ctl_table_poll *poll);
/* Registers the base table (start-up of /proc/sys). */
int sysctl_init(void);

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
