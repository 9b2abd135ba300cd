/*
 * Boot-firmware call interface: one wrapper per request.  Each wrapper
 * builds an I/O control block on its own stack, hands it to the firmware's
 * entry and reads the answer back from the block.  Before qfw_init no entry
 * is known, the block stays unanswered and its status reads 0.
 */
#include <asm/qfw.h>

namespace {

u64 fw_handle;
u64 fw_entry;

/* 32-bit arguments reach the firmware sign-extended to its 64-bit form. */
inline u64 sx(long v) { return (u64)(s64)v; }
inline u64 sx(const void *p) { return (u64)(s64)(long)(uintptr_t)p; }

u64 strlen_zx(const char *s)
{
	u64 n = 0;
	while (s[n])
		n++;
	return n;
}

/* A zero-filled block for `function` with a parameter list of `psize` bytes. */
qfw_iocb make_iocb(qfw_function function, u64 psize)
{
	qfw_iocb cb;
	__builtin_memset(&cb, 0, sizeof(cb));
	cb.function = function;
	cb.psize = psize;
	return cb;
}

inline int status_of(const qfw_iocb &cb) { return (int)(u32)cb.status; }

} // namespace

extern "C" int qfw_init(u64 handle, u64 entry)
{
	fw_handle = handle;
	fw_entry = entry;
	return 0;
}

extern "C" int qfw_iocb_dispatch(qfw_iocb *iocb)
{
	if (!fw_entry)
		return -1;
	qfw_entry_t entry = (qfw_entry_t)(uintptr_t)fw_entry;
	return entry((unsigned long)(u32)fw_handle, iocb);
}

extern "C" int qfw_getenv(const char *name, char *dest, int dest_size)
{
	qfw_iocb cb = make_iocb(QFW_CMD_ENV_GET, sizeof(qfw_envbuf));
	cb.plist.envbuf.index = 0;
	cb.plist.envbuf.name = sx(name);
	cb.plist.envbuf.name_length = strlen_zx(name);
	cb.plist.envbuf.value = sx(dest);
	cb.plist.envbuf.value_length = sx(dest_size);
	*dest = 0;
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_setenv(const char *name, const char *value)
{
	qfw_iocb cb = make_iocb(QFW_CMD_ENV_SET, sizeof(qfw_envbuf));
	cb.plist.envbuf.index = 0;
	cb.plist.envbuf.name = sx(name);
	cb.plist.envbuf.name_length = strlen_zx(name);
	cb.plist.envbuf.value = sx(value);
	cb.plist.envbuf.value_length = strlen_zx(value);
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

/* Enumeration has its own request code: sending the set request, as a
 * shared code would, could change the environment it means to list. */
extern "C" int qfw_enumenv(int index, char *name, int name_size, char *value, int value_size)
{
	qfw_iocb cb = make_iocb(QFW_CMD_ENV_ENUM, sizeof(qfw_envbuf));
	cb.plist.envbuf.index = sx(index);
	cb.plist.envbuf.name = sx(name);
	cb.plist.envbuf.name_length = sx(name_size);
	cb.plist.envbuf.value = sx(value);
	cb.plist.envbuf.value_length = sx(value_size);
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_enummem(int index, int flags, u64 *start, u64 *size, u64 *type)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_MEMENUM, sizeof(qfw_meminfo));
	cb.flags = sx(flags);
	cb.plist.meminfo.index = sx(index);
	(void)qfw_iocb_dispatch(&cb);
	if (cb.status < 0)
		return status_of(cb);
	*start = cb.plist.meminfo.start;
	*size = cb.plist.meminfo.size;
	*type = cb.plist.meminfo.type;
	return 0;
}

extern "C" int qfw_getfwinfo(u64 *info)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_GETINFO, sizeof(qfw_fwinfo));
	(void)qfw_iocb_dispatch(&cb);
	if (cb.status < 0)
		return status_of(cb);
	for (int i = 0; i < 7; i++)
		info[i] = cb.plist.fwinfo.word[i];
	return 0;
}

extern "C" s64 qfw_getticks(void)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_GETTIME, sizeof(qfw_time));
	cb.plist.time.ticks = 0;
	(void)qfw_iocb_dispatch(&cb);
	return (s64)cb.plist.time.ticks;
}

extern "C" int qfw_exit(int warm, int status)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_RESTART, sizeof(qfw_exitstat));
	cb.flags = warm ? QFW_RESTART_WARM : 0;
	cb.plist.exitstat.status = sx(status);
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_flushcache(int flags)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_FLUSHCACHE, 0);
	cb.flags = sx(flags);
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_getstdhandle(int which)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_GETHANDLE, 0);
	cb.flags = sx(which);
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.handle;
}

extern "C" int qfw_open(const char *name)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_OPEN, sizeof(qfw_buffer));
	cb.plist.buffer.offset = 0;
	cb.plist.buffer.buffer = sx(name);
	cb.plist.buffer.length = strlen_zx(name);
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.handle;
}

extern "C" int qfw_close(int handle)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_CLOSE, 0);
	cb.handle = handle;
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_inpstat(int handle)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_INPSTAT, sizeof(struct qfw_inpstat));
	cb.handle = handle;
	cb.plist.inpstat.status = 0;
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.plist.inpstat.status;
}

extern "C" int qfw_readblk(int handle, s64 offset, void *buffer, int length)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_READ, sizeof(qfw_buffer));
	cb.handle = handle;
	cb.plist.buffer.offset = (u64)offset;
	cb.plist.buffer.buffer = sx(buffer);
	cb.plist.buffer.length = sx(length);
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.plist.buffer.retlen;
}

extern "C" int qfw_read(int handle, void *buffer, int length)
{
	return qfw_readblk(handle, 0, buffer, length);
}

extern "C" int qfw_writeblk(int handle, s64 offset, const void *buffer, int length)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_WRITE, sizeof(qfw_buffer));
	cb.handle = handle;
	cb.plist.buffer.offset = (u64)offset;
	cb.plist.buffer.buffer = sx(buffer);
	cb.plist.buffer.length = sx(length);
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.plist.buffer.retlen;
}

extern "C" int qfw_write(int handle, const void *buffer, int length)
{
	return qfw_writeblk(handle, 0, buffer, length);
}

extern "C" int qfw_ioctl(int handle, unsigned int command, void *buffer, int length,
			 int *retlen, s64 offset)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_IOCTL, sizeof(qfw_buffer));
	cb.handle = handle;
	cb.plist.buffer.offset = (u64)offset;
	cb.plist.buffer.buffer = sx(buffer);
	cb.plist.buffer.length = sx(length);
	cb.plist.buffer.ioctlcmd = sx((long)command);
	(void)qfw_iocb_dispatch(&cb);
	if (retlen)
		*retlen = (int)cb.plist.buffer.retlen;
	return status_of(cb);
}

extern "C" int qfw_getdevinfo(const char *name)
{
	qfw_iocb cb = make_iocb(QFW_CMD_DEV_GETINFO, sizeof(qfw_buffer));
	cb.plist.buffer.offset = 0;
	cb.plist.buffer.buffer = sx(name);
	cb.plist.buffer.length = strlen_zx(name);
	(void)qfw_iocb_dispatch(&cb);
	return cb.status < 0 ? status_of(cb) : (int)cb.plist.buffer.ioctlcmd;
}

extern "C" int qfw_cpu_start(int cpu, void (*start)(void), long sp, long gp, long a1)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_CPUCTL, sizeof(qfw_cpuctl));
	cb.plist.cpuctl.cpu = sx(cpu);
	cb.plist.cpuctl.command = 1;
	cb.plist.cpuctl.start_addr = sx((const void *)start);
	cb.plist.cpuctl.gp = sx(gp);
	cb.plist.cpuctl.sp = sx(sp);
	cb.plist.cpuctl.a1 = sx(a1);
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}

extern "C" int qfw_cpu_stop(int cpu)
{
	qfw_iocb cb = make_iocb(QFW_CMD_FW_CPUCTL, sizeof(qfw_cpuctl));
	cb.plist.cpuctl.cpu = sx(cpu);
	cb.plist.cpuctl.command = 0;
	(void)qfw_iocb_dispatch(&cb);
	return status_of(cb);
}
