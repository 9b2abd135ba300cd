/*
 * What the log ring, the console printer and the log readers share: the
 * record layout, the ring state (guarded by logbuf_lock), the walking and
 * rendering helpers.  Not for use outside kernel/printk.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/spinlock.h>
#include <vexor/semaphore.h>

/* One record of the ring; a byte-exact little-endian layout. */
struct log_record {
	u64 ts_nsec;
	u16 len;        /* whole record incl. padding; 0 = wrap to offset 0 */
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
} __aligned(8);
static_assert(sizeof(log_record) == 16, "log record header is 16 bytes");

enum log_flags {
	LOG_NOCONS = 1,  /* already printed as fragments: not to the consoles */
	LOG_NEWLINE = 2, /* the line is complete */
	LOG_PREFIX = 4,  /* began with its own level prefix */
	LOG_CONT = 8,    /* a fragment of an open line */
};

#define LOG_LINE_MAX   992  /* text bytes gathered per call, and in cont */
#define PREFIX_MAX     32
#define CONSOLE_LINE_MAX (LOG_LINE_MAX + PREFIX_MAX)
#define CONSOLE_EXT_LOG_MAX 8192
#define __LOG_BUF_LEN  16384u

static inline char *log_text(const struct log_record *msg)
{
	return (char *)msg + sizeof(struct log_record);
}

static inline char *log_dict(const struct log_record *msg)
{
	return (char *)msg + sizeof(struct log_record) + msg->text_len;
}

extern "C" {

/* All of these are guarded by logbuf_lock. */
extern raw_spinlock_t logbuf_lock;
extern char __log_buf[__LOG_BUF_LEN];
extern char *log_buf;
extern u32 log_buf_len;
extern u32 new_log_buf_len;
extern u64 log_first_seq, log_next_seq, clear_seq, syslog_seq;
extern u32 log_first_idx, log_next_idx, clear_idx, syslog_idx;

/* The log readers sleep here; wake_up_klogd wakes them. */
extern struct waitqueue_head log_wait;

/* Console state shared with the store path. */
extern struct semaphore console_sem;
extern int nr_ext_console_drivers;
extern u64 console_seq;
extern u32 console_idx;
extern unsigned int console_prev;

struct log_record *log_from_idx(u32 idx);
u32 log_next(u32 idx);
u32 log_store(int facility, int level, unsigned int flags, u64 ts_nsec, const char *dict, u16 dict_len,
	      const char *text, u16 text_len);
size_t print_time(u64 ts, char *buf);
size_t print_prefix(const struct log_record *msg, bool syslog, char *buf);
size_t msg_print_text(const struct log_record *msg, unsigned int prev, bool syslog, char *buf, size_t size);
size_t msg_print_ext_header(char *buf, size_t size, const struct log_record *msg, u64 seq, unsigned int prev);
size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
			  size_t text_len);

/* Called with logbuf_lock held: the continuation text the consoles still owe. */
size_t cont_print_text(char *text, size_t size, int *level);
/* Moves the ring into buf (len bytes, a power of two above the current size). */
void log_buf_switch(char *buf, u32 len);
/* After a console_trylock in the store path: may this CPU print? Else released. */
int console_trylock_for_printk(void);
}

/* Consoles named by "console=" or by board code, in order. */
#define MAX_CMDLINECONSOLES 8
struct console_cmdline {
	char name[16];
	int index;
	char *options;
};

extern "C" {
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int selected_console;
extern int preferred_console;
extern int keep_bootcon;
extern bool ignore_loglevel;
extern int console_suspended;
extern struct console *exclusive_console;
}
