/*
 * The syslog call: one shared, consuming cursor (syslog_seq/syslog_idx,
 * with the flags of the last record and the bytes of the current record a
 * short read has already returned), reads of everything since the clear
 * point, and the console log-level switches.  /proc/kmsg is the same
 * calls from source 1, whose open was checked.  The cursors move under
 * logbuf_lock; copies to user space happen without it, and a cursor whose
 * records were overwritten meanwhile catches up by its sequence number.
 */
#include <vexor/syslog.h>

#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>
#include "internal.h"

extern "C" {

int dmesg_restrict;
int saved_console_loglevel = -1;
/* Guarded by logbuf_lock, like the ring. */
unsigned int syslog_prev;
size_t syslog_partial;

}

namespace {

constexpr size_t line_buffer_size = LOG_LINE_MAX + PREFIX_MAX;   /* 1024 */

bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

/* Called with logbuf_lock held: a cursor whose records were overwritten goes to the first one. */
void syslog_catch_up() __requires(logbuf_lock)
{
	if (syslog_seq < log_first_seq) {
		syslog_seq = log_first_seq;
		syslog_idx = log_first_idx;
		syslog_prev = 0;
		syslog_partial = 0;
	}
}

int syslog_print(user_ptr<char> buf, int size)
{
	char *text = (char *)kmalloc(line_buffer_size, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	int len = 0;
	while (size > 0) {
		raw_spin_lock_irq(&logbuf_lock);
		syslog_catch_up();
		if (syslog_seq == log_next_seq) {
			raw_spin_unlock_irq(&logbuf_lock);
			break;
		}
		size_t skip = syslog_partial;
		const struct log_record *msg = log_from_idx(syslog_idx);
		size_t n = msg_print_text(msg, syslog_prev, true, text, line_buffer_size);
		if (n - syslog_partial <= (size_t)size) {
			/* The rest of the record fits: the cursor moves on. */
			n -= syslog_partial;
			syslog_idx = log_next(syslog_idx);
			syslog_seq++;
			syslog_prev = msg->flags;
			syslog_partial = 0;
		} else if (!len) {
			/* A record longer than the buffer: its first part now, the rest next time. */
			n = (size_t)size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		raw_spin_unlock_irq(&logbuf_lock);

		if (!n)
			break;
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += (int)n;
		size -= (int)n;
		buf = buf + n;
	}

	kfree(text);
	return len;
}

int syslog_print_all(user_ptr<char> buf, int size, bool clear)
{
	char *text = (char *)kmalloc(line_buffer_size, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	int len = 0;
	raw_spin_lock_irq(&logbuf_lock);
	if (size > 0) {
		if (clear_seq < log_first_seq) {
			clear_seq = log_first_seq;
			clear_idx = log_first_idx;
		}

		/* Everything from the clear point, then the oldest dropped until the rest fits. */
		u64 seq = clear_seq;
		u32 idx = clear_idx;
		unsigned int prev = 0;
		size_t total = 0;
		while (seq < log_next_seq) {
			const struct log_record *msg = log_from_idx(idx);
			total += msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}
		seq = clear_seq;
		idx = clear_idx;
		prev = 0;
		while (total > (size_t)size && seq < log_next_seq) {
			const struct log_record *msg = log_from_idx(idx);
			total -= msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}

		const u64 end_seq = log_next_seq;
		while (len >= 0 && seq < end_seq) {
			const struct log_record *msg = log_from_idx(idx);
			size_t textlen = msg_print_text(msg, prev, true, text, line_buffer_size);
			idx = log_next(idx);
			seq++;
			prev = msg->flags;
			/*
			 * Records overwritten while the lock was dropped send the
			 * walk back to the first one, whose lengths were not
			 * counted: the caller's buffer still bounds the copy.
			 */
			if (textlen > (size_t)(size - len))
				break;
			raw_spin_unlock_irq(&logbuf_lock);
			if (copy_to_user(buf + (unsigned long)len, text, textlen))
				len = -EFAULT;
			else
				len += (int)textlen;
			raw_spin_lock_irq(&logbuf_lock);

			if (seq < log_first_seq) {
				seq = log_first_seq;
				idx = log_first_idx;
				prev = 0;
			}
		}
	}

	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
	raw_spin_unlock_irq(&logbuf_lock);

	kfree(text);
	return len;
}

} // namespace

extern "C" int check_syslog_permissions(int type, int source)
{
	/* The open of /proc/kmsg was checked; what follows on that file is not. */
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (!syslog_action_restricted(type))
		return 0;
	if (capable(CAP_SYSLOG))
		return 0;
	if (capable(CAP_SYS_ADMIN)) {
		static bool warned;
		if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
			pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
				"(deprecated).\n", current->comm, current->pid);
		return 0;
	}
	return -EPERM;
}

extern "C" int do_syslog(int type, user_ptr<char> buf, int len, int source)
{
	int error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (buf == user_ptr<char>() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, (unsigned long)len))
			return -EFAULT;
		if (type != SYSLOG_ACTION_READ)
			return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
		error = wait_event_interruptible(log_wait, syslog_seq != log_next_seq);
		if (error)
			return error;
		return syslog_print(buf, len);
	case SYSLOG_ACTION_CLEAR:
		return syslog_print_all(user_ptr<char>(), 0, true);
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == -1)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != -1) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		saved_console_loglevel = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		raw_spin_lock_irq(&logbuf_lock);
		syslog_catch_up();
		if (source == SYSLOG_FROM_PROC) {
			error = (int)(u32)(log_next_seq - syslog_seq);
		} else {
			u64 seq = syslog_seq;
			u32 idx = syslog_idx;
			unsigned int prev = syslog_prev;
			size_t total = 0;
			while (seq < log_next_seq) {
				const struct log_record *msg = log_from_idx(idx);
				total += msg_print_text(msg, prev, true, nullptr, 0);
				prev = msg->flags;
				idx = log_next(idx);
				seq++;
			}
			error = (int)(total - syslog_partial);
		}
		raw_spin_unlock_irq(&logbuf_lock);
		return error;
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len;
	default:
		return -EINVAL;
	}
}

extern "C" long SyS_syslog(int type, unsigned long buf, int len)
{
	return do_syslog(type, user_ptr<char>(buf), len, SYSLOG_FROM_READER);
}

extern "C" long sys_syslog(int type, unsigned long buf, int len) __attribute__((alias("SyS_syslog")));
