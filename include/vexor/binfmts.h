/*
 * Program execution (fs/exec.cpp): the program-load request that carries
 * one exec from the opened file through the argument copy to the format
 * handler, the registry of format handlers (scripts first, then ELF),
 * the steps with which a handler replaces the process image, and the
 * core-dump mode of an address space.
 */
#pragma once

#include <vexor/capability.h>
#include <vexor/list.h>
#include <vexor/types.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct siginfo;
struct vm_area_struct;
struct coredump_params;

/* The bytes of a file that handlers see to recognise their format. */
#define BINPRM_BUF_SIZE		128
/* Largest argument or environment string, with its NUL. */
#define MAX_ARG_STRLEN		(32 * 4096)
/* Largest number of argument or environment pointers. */
#define MAX_ARG_STRINGS		0x7fffffff
/* Handler calls nested inside one request at most (scripts naming scripts). */
#define BINPRM_MAX_RECURSION	5

/* flags */
#define BINPRM_FLAGS_CREDS_PREPARED	0x1
#define BINPRM_FLAGS_ELEVATED_CAPS	0x2

/* unsafe: LSM_UNSAFE_* of <vexor/capability.h> */

/* interp_flags */
#define BINPRM_FLAGS_ENFORCE_NONDUMP	0x1
#define BINPRM_FLAGS_EXECFD		0x2
#define BINPRM_FLAGS_PATH_INACCESSIBLE	0x4

/* Personality bits dropped when the identity changes. */
#define PER_CLEAR_ON_SETID		0x740000

/*
 * One exec, allocated zeroed per call and freed by free_bprm on every
 * path.  The request owns mm until flush_old_exec installs it; mm == null
 * marks the point of no return, after which a failure kills the task.
 * p is a user address in mm, the lowest string byte copied so far.
 */
struct binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;	/* the argument area in mm */
	unsigned long vma_pages;	/* pages of it charged to mm's anonymous counter */
	struct mm_struct *mm;
	unsigned long p;
	unsigned int flags;		/* BINPRM_FLAGS_CREDS_PREPARED ... */
	bool cred_guard_held;		/* signal->cred_guard_mutex held until the credentials are installed */
	unsigned int recursion_depth;
	struct file *file;		/* writes denied; null while a script switches files */
	struct cred *cred;		/* prepared, not yet committed */
	unsigned int unsafe;		/* LSM_UNSAFE_* */
	unsigned int per_clear;		/* personality bits to clear at commit */
	int argc, envc;
	const char *filename;		/* the name the program was started under */
	const char *interp;		/* the file really run: filename, or a private copy */
	unsigned int interp_flags;	/* BINPRM_FLAGS_ENFORCE_NONDUMP ... */
	unsigned int interp_data;	/* the descriptor for AT_EXECFD */
	unsigned long loader, exec;	/* user addresses in the stack; exec: the copied file name */
	/* Kept by the execution path for its own bookkeeping. */
	char *filename_buf;		/* the built "/dev/fd/N[/name]", when there is one */
	unsigned long arg_start;	/* lowest argument string in the finished area */
};

/*
 * A format handler, filled statically by its owner.  load_binary returns
 * 0 when the request now runs, -ENOEXEC when the file is not of its
 * format (the search goes on), another error otherwise.  load_shlib and
 * core_dump may be null.
 */
struct binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct binprm *bprm);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The dump mode given to an address space after a change of identity (0 to 2). */
extern int suid_dumpable;
/* The two low bits of mm->flags; a value above 2 only warns. */
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);
/* A kernel copy of a path name, for do_execve. */
struct filename *getname_kernel(const char *filename);
/* 0 when the calling task now runs the program, else a negative error; argv and envp are kernel arrays. */
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
/* Writes the current task's core for the fatal signal of info; sets 0x80 in the exit code when it did. */
void do_coredump(const struct siginfo *info);

void __register_binfmt(struct binfmt *fmt, int insert);
void unregister_binfmt(struct binfmt *fmt);
static inline void register_binfmt(struct binfmt *fmt) { __register_binfmt(fmt, 0); }

struct file *open_exec(const char *name);
/* Denies writes to the file's inode: -ETXTBSY while it is open for writing. */
[[nodiscard]] int deny_write_access(struct file *file);
void allow_write_access(struct file *file);
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
[[nodiscard]] long read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
[[nodiscard]] int prepare_binprm(struct binprm *bprm);
[[nodiscard]] int search_binary_handler(struct binprm *bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm);
[[nodiscard]] int remove_arg_zero(struct binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, struct binprm *bprm);
void set_binfmt(struct binfmt *new_fmt);

[[nodiscard]] int flush_old_exec(struct binprm *bprm);
void setup_new_exec(struct binprm *bprm);
[[nodiscard]] int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct binprm *bprm);
void would_dump(struct binprm *bprm, struct file *file);

/*
 * The request machinery without the path walk, for the loaders' tests:
 * a fresh request for an opened file (its writes already denied, its
 * reference passed in, both undone by free_bprm), with its new address space and argument area;
 * free_bprm undoes it.  bprm_exec_common copies the strings and runs the
 * handlers as an exec does, for a file not yet checked (regular, not
 * no-exec, writes denied: -EACCES, -ETXTBSY); it consumes the reference.
 */
struct binprm *bprm_alloc_for_file(struct file *file, const char *name);
void free_bprm(struct binprm *bprm);
/* The strings of a kernel array into the argument area, last first: 0 or a negative error. */
[[nodiscard]] int bprm_copy_kernel_strings(struct binprm *bprm, const char *const *argv, const char *const *envp);
[[nodiscard]] int bprm_exec_file(struct file *file, const char *name, const char *const *argv,
				 const char *const *envp);

#ifdef __cplusplus
}
#endif
