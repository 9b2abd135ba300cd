/*
 * What the kernel needs of program execution: the core-dump mode of an
 * address space, the "fs.suid_dumpable" setting, and running a program
 * file from a kernel thread (process 1 starting the first user program).
 * FIXME: declarations only, until exec, the VFS and the address-space
 * records exist; no task has an address space and no path names a file
 * before then.
 */
#pragma once

struct mm_struct;
struct filename;
struct siginfo;

#ifdef __cplusplus
extern "C" {
#endif

/* The dump mode given to an address space after a change of identity (0 to 2). */
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
/* A kernel copy of a path name, for do_execve. */
struct filename *getname_kernel(const char *filename);
/* 0 when the calling task now runs the program, else a negative error (-ENOENT: no such file). */
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);
/* Writes the current task's core for the fatal signal of info; sets 0x80 in the exit code when it did. */
void do_coredump(const struct siginfo *info);

#ifdef __cplusplus
}
#endif
