/*
 * Test fixture of the printk tests: swaps a small ring of the test's own
 * (and an empty console list) in place of the live ones, and puts the live
 * state back when it goes out of scope.
 */
#pragma once

#include <vexor/console.h>
#include <vexor/string.h>
#include "internal.h"

struct test_ring {
	char *saved_buf;
	u32 saved_len;
	u64 first_seq, next_seq, saved_console_seq, saved_syslog_seq;
	u32 first_idx, next_idx, saved_console_idx, saved_syslog_idx;
	unsigned int saved_console_prev;
	struct console *saved_drivers;
	struct console_cmdline saved_cmdline[MAX_CMDLINECONSOLES];
	int saved_selected, saved_preferred, saved_on_cmdline, saved_ext;

	test_ring(char *buf, u32 len)
	{
		unsigned long flags;
		console_lock();
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		saved_buf = log_buf;
		saved_len = log_buf_len;
		first_seq = log_first_seq;
		next_seq = log_next_seq;
		first_idx = log_first_idx;
		next_idx = log_next_idx;
		saved_console_seq = console_seq;
		saved_console_idx = console_idx;
		saved_console_prev = console_prev;
		saved_syslog_seq = syslog_seq;
		saved_syslog_idx = syslog_idx;
		memset(buf, 0xa5, len);
		log_buf = buf;
		log_buf_len = len;
		log_first_seq = log_next_seq = console_seq = syslog_seq = 0;
		log_first_idx = log_next_idx = console_idx = syslog_idx = 0;
		console_prev = 0;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		saved_drivers = console_drivers;
		console_drivers = nullptr;
		memcpy(saved_cmdline, console_cmdline, sizeof(saved_cmdline));
		memset(console_cmdline, 0, sizeof(console_cmdline));
		saved_selected = selected_console;
		saved_preferred = preferred_console;
		saved_on_cmdline = console_set_on_cmdline;
		saved_ext = nr_ext_console_drivers;
		selected_console = preferred_console = -1;
		nr_ext_console_drivers = 0;
		console_unlock();
	}

	~test_ring()
	{
		unsigned long flags;
		console_lock();
		console_drivers = saved_drivers;
		memcpy(console_cmdline, saved_cmdline, sizeof(saved_cmdline));
		selected_console = saved_selected;
		preferred_console = saved_preferred;
		console_set_on_cmdline = saved_on_cmdline;
		nr_ext_console_drivers = saved_ext;
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		log_buf = saved_buf;
		log_buf_len = saved_len;
		log_first_seq = first_seq;
		log_next_seq = next_seq;
		log_first_idx = first_idx;
		log_next_idx = next_idx;
		console_seq = saved_console_seq;
		console_idx = saved_console_idx;
		console_prev = saved_console_prev;
		syslog_seq = saved_syslog_seq;
		syslog_idx = saved_syslog_idx;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		console_unlock();
	}

	/* The record stored last. */
	static struct log_record *last()
	{
		u32 idx = log_first_idx;
		for (u64 seq = log_first_seq; seq + 1 < log_next_seq; seq++)
			idx = log_next(idx);
		return log_from_idx(idx);
	}
};

/* Text of a record as a zero-terminated string, for comparisons. */
static inline const char *record_text(const struct log_record *msg, char *buf, size_t size)
{
	size_t n = msg->text_len < size - 1 ? msg->text_len : size - 1;
	memcpy(buf, log_text(msg), n);
	buf[n] = 0;
	return buf;
}
