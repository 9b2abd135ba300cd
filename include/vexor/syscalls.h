/*
 * System-call handlers visible to the rest of the kernel.  Each takes its
 * arguments as plain words and returns a word, negative for an error; the
 * processor's entry code (and its table) turns that into the user-visible
 * result and error flag.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The entry of every call that this kernel does not provide: -ENOSYS. */
long sys_ni_syscall(void);

/* Identity, limits and information (kernel/sys.cpp); ids of -1 leave an id alone. */
long sys_getpid(void);
long sys_gettid(void);
long sys_getppid(void);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
long sys_setuid(unsigned int uid);
long sys_setreuid(unsigned int ruid, unsigned int euid);
long sys_setresuid(unsigned int ruid, unsigned int euid, unsigned int suid);
long sys_getresuid(unsigned long ruidp, unsigned long euidp, unsigned long suidp);
long sys_setfsuid(unsigned int uid);
long sys_setgid(unsigned int gid);
long sys_setregid(unsigned int rgid, unsigned int egid);
long sys_setresgid(unsigned int rgid, unsigned int egid, unsigned int sgid);
long sys_getresgid(unsigned long rgidp, unsigned long egidp, unsigned long sgidp);
long sys_setfsgid(unsigned int gid);
long sys_capget(unsigned long header, unsigned long dataptr);
long sys_capset(unsigned long header, unsigned long data);
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp(void);
long sys_getsid(int pid);
long sys_setsid(void);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_newuname(unsigned long name);
long sys_uname(unsigned long name);
long sys_olduname(unsigned long name);
long sys_sethostname(unsigned long name, unsigned long len);
long sys_setdomainname(unsigned long name, unsigned long len);
long sys_gethostname(unsigned long name, int len);
long sys_getrlimit(unsigned int resource, unsigned long rlim);
long sys_old_getrlimit(unsigned int resource, unsigned long rlim);
long sys_setrlimit(unsigned int resource, unsigned long rlim);
long sys_prlimit64(int pid, unsigned int resource, unsigned long new_rlim, unsigned long old_rlim);
long sys_getrusage(int who, unsigned long ru);
long sys_times(unsigned long tbuf);
long sys_sysinfo(unsigned long info);
long sys_umask(int mask);
long sys_getcpu(unsigned long cpup, unsigned long nodep, unsigned long cache);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

/* Handler addresses for numbers 4000 .. 4356 (o32). */
extern const unsigned long sys_call_table[];
/* By the same index: how many argument words of the call lie on the user stack (above four). */
extern const unsigned long sys_call_stack_words[];

#ifdef __cplusplus
}
#endif
