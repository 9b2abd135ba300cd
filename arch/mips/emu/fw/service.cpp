/*
 * The firmware's call entry: answers one I/O control block per call.
 * Pointers arrive as the sign-extended 64-bit form of a 32-bit address;
 * the low word is the address.  Devices: "console" (handle 1), malta's
 * first UART.
 */
#include "fw.h"
#include "layout.h"

namespace {

constexpr s64 console_handle = 1;
constexpr u64 console_devflags = 0x1;   /* a serial device */

inline void *ptr(u64 v) { return (void *)(uintptr_t)(u32)v; }

int env_get(qfw_envbuf &e)
{
	const char *v = fw_env_get((const char *)ptr(e.name), (unsigned long)e.name_length);
	if (!v)
		return QFW_ERR_ENVNOTFOUND;
	char *dst = (char *)ptr(e.value);
	long size = (long)(s64)e.value_length;
	if (size <= 0)
		return QFW_ERR_INV_PARAM;
	unsigned long len = fw_strlen(v);
	if ((long)len >= size)
		len = size - 1;
	for (unsigned long i = 0; i < len; i++)
		dst[i] = v[i];
	dst[len] = 0;
	return QFW_OK;
}

void copy_out(char *dst, long size, const char *src)
{
	if (size <= 0)
		return;
	long i = 0;
	for (; i < size - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

int env_enum(qfw_envbuf &e)
{
	const char *name, *value;
	int rc = fw_env_enum((unsigned int)e.index, &name, &value);
	if (rc)
		return rc;
	copy_out((char *)ptr(e.name), (long)(s64)e.name_length, name);
	copy_out((char *)ptr(e.value), (long)(s64)e.value_length, value);
	return QFW_OK;
}

bool is_console(const qfw_buffer &b)
{
	const char *name = (const char *)ptr(b.buffer);
	return b.length == 7 && fw_strncmp(name, "console", 7) == 0;
}

int console_write(qfw_buffer &b)
{
	const char *p = (const char *)ptr(b.buffer);
	for (u64 i = 0; i < b.length; i++)
		fw_putc(p[i]);
	b.retlen = b.length;
	return QFW_OK;
}

int console_read(qfw_buffer &b)
{
	char *p = (char *)ptr(b.buffer);
	u64 n = 0;
	while (n < b.length) {
		int c = fw_getc();
		if (c < 0)
			break;
		p[n++] = (char)c;
	}
	b.retlen = n;
	return QFW_OK;
}

/* The stand-in's own memory: its image, data and stack, whole pages. */
u32 fw_mem_size()
{
	return (u32)(uintptr_t)__fw_end - FW_KSEG0(FW_PHYS_BASE);
}

/* RAM below the stand-in, the stand-in itself, then RAM above it. */
int mem_enum(qfw_meminfo &m)
{
	unsigned long ram = fw_ram_size > 0x10000000 ? 0x10000000 : fw_ram_size;
	unsigned long fw_end = FW_PHYS_BASE + fw_mem_size();
	switch (m.index) {
	case 0:
		m.type = QFW_MI_AVAILABLE;
		m.start = 0;
		m.size = FW_PHYS_BASE;
		return QFW_OK;
	case 1:
		m.type = QFW_MI_RESERVED;
		m.start = FW_PHYS_BASE;
		m.size = fw_mem_size();
		return QFW_OK;
	case 2:
		if (ram <= fw_end)
			return QFW_ERR_NOMORE;
		m.type = QFW_MI_AVAILABLE;
		m.start = fw_end;
		m.size = ram - fw_end;
		return QFW_OK;
	default:
		return QFW_ERR_NOMORE;
	}
}

int cpu_control(qfw_cpuctl &c)
{
	if (c.cpu == 0 || c.cpu >= 4)
		return QFW_ERR_INV_PARAM;
	volatile u32 *box = (volatile u32 *)(((uintptr_t)&fw_mailbox[c.cpu * 4]) | 0x20000000);
	if (c.command == 0) {
		box[0] = 0;
		return QFW_OK;
	}
	if (c.command != 1)
		return QFW_ERR_INV_PARAM;
	box[1] = (u32)c.gp;
	box[2] = (u32)c.sp;
	box[3] = (u32)c.a1;
	__asm__ __volatile__("sync" ::: "memory");
	box[0] = (u32)c.start_addr;
	if (c.cpu == 1)
		fw_start_vpe1();
	return QFW_OK;
}

void fw_info(qfw_fwinfo &f)
{
	for (u64 &w : f.word)
		w = 0;
	f.word[0] = 0x0100;                  /* firmware version 1.0 */
	f.word[1] = fw_ram_size >> 10;       /* total memory in KiB */
	f.word[2] = 0;                       /* flags */
	f.word[3] = 0x6614;                  /* board id */
	f.word[4] = FW_PHYS_BASE;            /* firmware memory: start */
	f.word[5] = fw_mem_size();           /* and size, which the kernel must keep */
	f.word[6] = 2;                       /* CPUs */
}

int dispatch(qfw_iocb &cb)
{
	switch (cb.function) {
	case QFW_CMD_FW_GETINFO:
		fw_info(cb.plist.fwinfo);
		return QFW_OK;
	case QFW_CMD_FW_RESTART:
		if (cb.flags & QFW_RESTART_WARM) {
			*(volatile u32 *)0xbf000500 = 0x42;   /* board reset */
			for (;;)
				;
		}
		fw_semihost_exit((int)(s64)cb.plist.exitstat.status);
	case QFW_CMD_FW_CPUCTL:
		return cpu_control(cb.plist.cpuctl);
	case QFW_CMD_FW_GETTIME: {
		u32 count;
		__asm__ __volatile__("mfc0 %0, $9" : "=r"(count));
		cb.plist.time.ticks = count;
		return QFW_OK;
	}
	case QFW_CMD_FW_MEMENUM:
		return mem_enum(cb.plist.meminfo);
	case QFW_CMD_FW_FLUSHCACHE:
		__asm__ __volatile__("sync" ::: "memory");
		return QFW_OK;
	case QFW_CMD_DEV_GETHANDLE:
		if (cb.flags != QFW_STDHANDLE_CONSOLE)
			return QFW_ERR_DEVNOTFOUND;
		cb.handle = console_handle;
		return QFW_OK;
	case QFW_CMD_DEV_OPEN:
		if (!is_console(cb.plist.buffer))
			return QFW_ERR_DEVNOTFOUND;
		cb.handle = console_handle;
		return QFW_OK;
	case QFW_CMD_DEV_GETINFO:
		if (!is_console(cb.plist.buffer))
			return QFW_ERR_DEVNOTFOUND;
		cb.plist.buffer.ioctlcmd = console_devflags;
		return QFW_OK;
	case QFW_CMD_DEV_INPSTAT:
		if (cb.handle != console_handle)
			return QFW_ERR_INV_PARAM;
		cb.plist.inpstat.status = fw_input_ready() ? 1 : 0;
		return QFW_OK;
	case QFW_CMD_DEV_READ:
		if (cb.handle != console_handle)
			return QFW_ERR_INV_PARAM;
		return console_read(cb.plist.buffer);
	case QFW_CMD_DEV_WRITE:
		if (cb.handle != console_handle)
			return QFW_ERR_INV_PARAM;
		return console_write(cb.plist.buffer);
	case QFW_CMD_DEV_IOCTL:
		if (cb.handle != console_handle)
			return QFW_ERR_INV_PARAM;
		cb.plist.buffer.retlen = 0;
		return QFW_ERR_INV_COMMAND;
	case QFW_CMD_DEV_CLOSE:
		return cb.handle == console_handle ? QFW_OK : QFW_ERR_INV_PARAM;
	case QFW_CMD_ENV_GET:
		return env_get(cb.plist.envbuf);
	case QFW_CMD_ENV_SET: {
		qfw_envbuf &e = cb.plist.envbuf;
		return fw_env_set((const char *)ptr(e.name), (unsigned long)e.name_length,
				  (const char *)ptr(e.value), (unsigned long)e.value_length);
	}
	case QFW_CMD_ENV_ENUM:
		return env_enum(cb.plist.envbuf);
	default:
		return QFW_ERR_INV_COMMAND;
	}
}

} // namespace

extern "C" int fw_service(unsigned long handle, qfw_iocb *iocb)
{
	if (handle != FW_KSEG0(FW_PHYS_BASE)) {
		iocb->status = QFW_ERR_INV_PARAM;
		return QFW_ERR_INV_PARAM;
	}
	int rc = dispatch(*iocb);
	iocb->status = rc;
	return rc;
}
