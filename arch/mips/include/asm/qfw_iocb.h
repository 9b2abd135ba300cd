/*
 * The I/O control block of the boot firmware's call interface: the record
 * the caller fills and the firmware answers in place.  All fields are
 * 64-bit little-endian words.  Shared by the kernel's wrappers and the
 * emulator board's firmware stand-in.
 */
#pragma once

#include <vexor/types.h>

#define QFW_SEAL 0x51465731u   /* "QFW1", in a3 at kernel entry */

enum qfw_function : u64 {
	QFW_CMD_FW_GETINFO = 0,
	QFW_CMD_FW_RESTART = 1,
	QFW_CMD_FW_CPUCTL = 3,
	QFW_CMD_FW_GETTIME = 4,
	QFW_CMD_FW_MEMENUM = 5,
	QFW_CMD_FW_FLUSHCACHE = 6,
	QFW_CMD_DEV_GETHANDLE = 9,
	QFW_CMD_DEV_OPEN = 11,
	QFW_CMD_DEV_INPSTAT = 12,
	QFW_CMD_DEV_READ = 13,
	QFW_CMD_DEV_WRITE = 14,
	QFW_CMD_DEV_IOCTL = 15,
	QFW_CMD_DEV_CLOSE = 16,
	QFW_CMD_DEV_GETINFO = 17,
	QFW_CMD_ENV_GET = 22,
	QFW_CMD_ENV_SET = 23,
	QFW_CMD_ENV_ENUM = 24,
};

/* Status values of the firmware (negative = error). */
#define QFW_OK              0
#define QFW_ERR_INV_COMMAND (-1)
#define QFW_ERR_ENVNOTFOUND (-6)
#define QFW_ERR_ENVRO       (-7)
#define QFW_ERR_DEVNOTFOUND (-8)
#define QFW_ERR_INV_PARAM   (-9)
#define QFW_ERR_NOMEM       (-10)
#define QFW_ERR_NOMORE      (-12)

/* Memory-enumeration types. */
#define QFW_MI_AVAILABLE 1   /* RAM the kernel may use */
#define QFW_MI_RESERVED  2   /* RAM the firmware occupies */

/* Flags of the flush and restart requests. */
#define QFW_FLUSH_DCACHE 1
#define QFW_FLUSH_ICACHE 2
#define QFW_RESTART_WARM 1

/* Standard handles. */
#define QFW_STDHANDLE_CONSOLE 0

struct qfw_buffer {
	u64 offset;
	u64 buffer;
	u64 length;
	u64 retlen;
	u64 ioctlcmd;   /* also the device flags of the device-information request */
};

struct qfw_inpstat {
	u64 status;
};

struct qfw_envbuf {
	u64 index;
	u64 name;
	u64 name_length;
	u64 value;
	u64 value_length;
};

struct qfw_cpuctl {
	u64 cpu;
	u64 command;   /* 0 stop, 1 start */
	u64 start_addr;
	u64 gp;
	u64 sp;
	u64 a1;
};

struct qfw_time {
	u64 ticks;
};

struct qfw_meminfo {
	u64 index;
	u64 type;
	u64 start;
	u64 size;
};

struct qfw_fwinfo {
	u64 word[10];
};

struct qfw_exitstat {
	u64 status;
};

struct qfw_iocb {
	u64 function;
	s64 status;
	s64 handle;
	u64 flags;
	u64 psize;
	union {
		qfw_buffer buffer;
		qfw_inpstat inpstat;
		qfw_envbuf envbuf;
		qfw_cpuctl cpuctl;
		qfw_time time;
		qfw_meminfo meminfo;
		qfw_fwinfo fwinfo;
		qfw_exitstat exitstat;
	} plist;
};

static_assert(sizeof(qfw_buffer) == 40);
static_assert(sizeof(qfw_envbuf) == 40);
static_assert(sizeof(qfw_cpuctl) == 48);
static_assert(sizeof(qfw_meminfo) == 32);
static_assert(sizeof(qfw_fwinfo) == 80);
static_assert(__builtin_offsetof(qfw_iocb, plist) == 40);
static_assert(sizeof(qfw_iocb) == 120);

/* The firmware's entry: called with its handle and the block's address. */
typedef int (*qfw_entry_t)(unsigned long handle, qfw_iocb *iocb);
