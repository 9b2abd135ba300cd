/*
 * The records of the limit, usage, times and system-information calls,
 * as user programs see them (o32: 32-bit longs).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Limit numbers of this processor family not named elsewhere (vexor/signal.h, vexor/mman.h, kernel/sched). */
#define RLIMIT_FSIZE		1
#define RLIMIT_CORE		4
#define RLIMIT_RSS		7
#define RLIMIT_LOCKS		10
#define RLIMIT_MSGQUEUE		12

/* getrusage: whose usage. */
#define RUSAGE_SELF		0
#define RUSAGE_CHILDREN		(-1)
#define RUSAGE_THREAD		1

/* getpriority/setpriority: what who names. */
#define PRIO_PROCESS		0
#define PRIO_PGRP		1
#define PRIO_USER		2

struct user_rlimit {
	uint32_t rlim_cur;
	uint32_t rlim_max;
};

/* prlimit64's form: all bits set is unlimited. */
struct rlimit64 {
	uint64_t rlim_cur;
	uint64_t rlim_max;
};
#define RLIM64_INFINITY		(~0ULL)

struct user_timeval {
	int32_t tv_sec;
	int32_t tv_usec;
};

struct rusage {
	struct user_timeval ru_utime;
	struct user_timeval ru_stime;
	int32_t ru_maxrss;	/* KiB */
	int32_t ru_ixrss;
	int32_t ru_idrss;
	int32_t ru_isrss;
	int32_t ru_minflt;
	int32_t ru_majflt;
	int32_t ru_nswap;
	int32_t ru_inblock;
	int32_t ru_oublock;
	int32_t ru_msgsnd;
	int32_t ru_msgrcv;
	int32_t ru_nsignals;
	int32_t ru_nvcsw;
	int32_t ru_nivcsw;
};

/* Clock ticks (USER_HZ). */
struct tms {
	int32_t tms_utime;
	int32_t tms_stime;
	int32_t tms_cutime;
	int32_t tms_cstime;
};

struct sysinfo {
	int32_t uptime;		/* seconds since boot */
	uint32_t loads[3];	/* 1, 5 and 15 minutes, 16 fraction bits */
	uint32_t totalram;
	uint32_t freeram;
	uint32_t sharedram;
	uint32_t bufferram;
	uint32_t totalswap;
	uint32_t freeswap;
	uint16_t procs;		/* threads */
	uint16_t pad;
	uint32_t totalhigh;
	uint32_t freehigh;
	uint32_t mem_unit;	/* bytes per unit of the memory figures */
	char _f[8];
};

static_assert(sizeof(struct user_rlimit) == 8);
static_assert(sizeof(struct rlimit64) == 16);
static_assert(sizeof(struct rusage) == 72);
static_assert(offsetof(struct rusage, ru_maxrss) == 16);
static_assert(offsetof(struct rusage, ru_nivcsw) == 68);
static_assert(sizeof(struct tms) == 16);
static_assert(sizeof(struct sysinfo) == 64);
static_assert(offsetof(struct sysinfo, procs) == 40);
static_assert(offsetof(struct sysinfo, totalhigh) == 44);
static_assert(offsetof(struct sysinfo, mem_unit) == 52);

/* The oldest uname record: five fields of 8 characters and a NUL. */
struct oldold_utsname {
	char sysname[9];
	char nodename[9];
	char release[9];
	char version[9];
	char machine[9];
};
static_assert(sizeof(struct oldold_utsname) == 45);
