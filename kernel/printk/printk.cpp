/*
 * The kernel log ring and printk.  Messages are formatted into a static
 * buffer and stored as variable-length records in one ring (16 KiB until
 * boot moves it), each with a sequence number, timestamp, facility and
 * level.  Fragments of a line without a newline gather in the continuation
 * buffer until the line ends.  The ring is guarded by logbuf_lock, a raw
 * spin lock taken with interrupts off; console output happens afterwards,
 * by whoever gets the console lock (console.cpp); callers that hold
 * scheduler or timekeeping locks use printk_deferred, which leaves the
 * consoles to this CPU's next irq-work run.
 * Relies on: vscnprintf, the string functions, the console layer, the
 * local clock, the current task, per-CPU variables and irq-work.
 */
#define MODULE_PARAM_PREFIX "printk."

#include <vexor/printk.h>
#include <vexor/console.h>
#include <vexor/moduleparam.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/string.h>
#include <vexor/cmdline.h>
#include <vexor/init.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/bootmem.h>
#include <vexor/irq_work.h>
#include <vexor/jiffies.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/ratelimit.h>
#include <vexor/sched.h>
#include <vexor/sched_clock.h>
#include <vexor/smp.h>
#include <vexor/cpumask.h>
#include <vexor/debug_locks.h>
#include <vexor/wait.h>
#include <asm/delay.h>
#include <limits.h>
#include "internal.h"

extern "C" {

int console_printk[4] = { 7, 4, 1, 7 };
bool printk_time;
int oops_in_progress;
int printk_delay_msec;
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);
DECLARE_WAIT_QUEUE_HEAD(log_wait);

DEFINE_RAW_SPINLOCK(logbuf_lock);
__aligned(8) char __log_buf[__LOG_BUF_LEN];
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
u32 new_log_buf_len;
u64 log_first_seq, log_next_seq, clear_seq, syslog_seq;
u32 log_first_idx, log_next_idx, clear_idx, syslog_idx;

}

module_param_named(time, printk_time, bool, 0644);

namespace {

u64 log_clock() { return local_clock(); }

/* Interrupts are off wherever this is asked. */
unsigned int printk_this_cpu() { return raw_smp_processor_id(); }

typedef int (*printk_func_t)(const char *fmt, va_list args);
DEFINE_PER_CPU(printk_func_t, printk_func) = vprintk_default;

/* Bits of printk_pending: what this CPU's wake_up_klogd_work still owes. */
constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;
DEFINE_PER_CPU(int, printk_pending);

void wake_up_klogd_work_func(struct irq_work *)
{
	int pending = __this_cpu_xchg(printk_pending, 0);

	if (pending & PRINTK_PENDING_OUTPUT) {
		/* A console holder elsewhere prints these records for us. */
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

/* Lazy: the next tick is soon enough. */
DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {
	.flags = IRQ_WORK_LAZY,
	.llnode = {},
	.func = wake_up_klogd_work_func,
};

/* A console can be slowed down to read the boot by eye ("printk_delay"). */
void printk_delay()
{
	if (unlikely(printk_delay_msec)) {
		int m = printk_delay_msec;
		while (m--)
			udelay(1000);
	}
}

constexpr char trunc_msg[] = "<truncated>";

/* The continuation buffer, guarded by logbuf_lock. */
struct cont_buf {
	char buf[LOG_LINE_MAX];
	u32 len;        /* bytes gathered; 0 = unused */
	u32 cons;       /* bytes already printed on the consoles */
	struct task_struct *owner;
	u64 ts_nsec;
	u8 level;
	u8 facility;
	unsigned int flags; /* given when sealed */
	bool flushed;   /* sealed: stored, consoles still owe the rest */
};
constinit cont_buf cont = {};

unsigned int logbuf_cpu = UINT_MAX;
bool recursion_bug;
char textbuf[LOG_LINE_MAX];

u32 msg_used_size(u16 text_len, u16 dict_len, u32 *pad_len)
{
	u32 size = sizeof(struct log_record) + text_len + dict_len;
	*pad_len = (-size) & 7;
	return size + *pad_len;
}

u32 truncate_msg(u16 *text_len, u16 *trunc_msg_len, u16 *dict_len, u32 *pad_len)
{
	u32 max_text_len = log_buf_len / 4;
	if (*text_len > max_text_len)
		*text_len = (u16)max_text_len;
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	*dict_len = 0;
	return msg_used_size((u16)(*text_len + *trunc_msg_len), 0, pad_len);
}

/* Room for size bytes plus the wrap header behind them? */
bool logbuf_has_space(u32 msg_size, bool empty)
{
	u32 free;
	if (log_next_idx > log_first_idx || empty)
		free = max(log_buf_len - log_next_idx, log_first_idx);
	else
		free = log_first_idx - log_next_idx;
	return free >= msg_size + sizeof(struct log_record);
}

int log_make_free_space(u32 msg_size)
{
	while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
		/* Drop the oldest; readers notice by their own sequence numbers. */
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (logbuf_has_space(msg_size, log_first_seq == log_next_seq))
		return 0;
	return -ENOMEM;
}

void cont_flush(unsigned int flags)
{
	if (cont.flushed || !cont.len)
		return;
	if (cont.cons) {
		/* Part of the line is on the consoles: they print the rest from here. */
		log_store(cont.facility, cont.level, flags | LOG_NOCONS, cont.ts_nsec, nullptr, 0, cont.buf,
			  (u16)cont.len);
		cont.flags = flags;
		cont.flushed = true;
	} else {
		log_store(cont.facility, cont.level, flags, 0, nullptr, 0, cont.buf, (u16)cont.len);
		cont.len = 0;
	}
}

bool cont_add(int facility, int level, const char *text, size_t len)
{
	if (cont.len && cont.flushed)
		return false;

	/* Extended consoles want every fragment as a record of its own. */
	if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
		cont_flush(LOG_CONT);
		return false;
	}

	if (!cont.len) {
		cont.facility = (u8)facility;
		cont.level = (u8)level;
		cont.owner = current;
		cont.ts_nsec = log_clock();
		cont.flags = 0;
		cont.cons = 0;
		cont.flushed = false;
	}

	memcpy(cont.buf + cont.len, text, len);
	cont.len += (u32)len;

	if (cont.len > (sizeof(cont.buf) * 80) / 100)
		cont_flush(LOG_CONT);
	return true;
}

/*
 * During an oops the CPU may crash while holding the log or console lock:
 * break them, but at most once every 30 seconds.
 */
bool locks_zapped;
unsigned long oops_timestamp;

void zap_locks()
{
	if (locks_zapped && time_before(jiffies, oops_timestamp + 30 * HZ))
		return;
	locks_zapped = true;
	oops_timestamp = jiffies;

	debug_locks_off();
	raw_spin_lock_init(&logbuf_lock);
	sema_init(&console_sem, 1);
}

void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

} // namespace

extern "C" {

/* ---- walking the ring ---- */

struct log_record *log_from_idx(u32 idx)
{
	struct log_record *msg = (struct log_record *)(log_buf + idx);
	/* A zero length marks the wrap: the record is at offset 0. */
	if (!msg->len)
		return (struct log_record *)log_buf;
	return msg;
}

u32 log_next(u32 idx)
{
	struct log_record *msg = (struct log_record *)(log_buf + idx);
	if (!msg->len) {
		msg = (struct log_record *)log_buf;
		return msg->len;
	}
	return idx + msg->len;
}

u32 log_store(int facility, int level, unsigned int flags, u64 ts_nsec, const char *dict, u16 dict_len,
	      const char *text, u16 text_len)
{
	u32 size, pad_len;
	u16 trunc_msg_len = 0;

	size = msg_used_size(text_len, dict_len, &pad_len);
	if (log_make_free_space(size)) {
		size = truncate_msg(&text_len, &trunc_msg_len, &dict_len, &pad_len);
		if (log_make_free_space(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(struct log_record) > log_buf_len) {
		/* Not enough room before the end: leave the wrap marker. */
		memset(log_buf + log_next_idx, 0, sizeof(struct log_record));
		log_next_idx = 0;
	}

	struct log_record *msg = (struct log_record *)(log_buf + log_next_idx);
	memcpy(log_text(msg), text, text_len);
	msg->text_len = text_len;
	if (trunc_msg_len) {
		memcpy(log_text(msg) + text_len, trunc_msg, trunc_msg_len);
		msg->text_len += trunc_msg_len;
	}
	memcpy(log_dict(msg), dict, dict_len);
	msg->dict_len = dict_len;
	msg->facility = (u8)facility;
	msg->level = level & 7;
	msg->flags = flags & 0x1f;
	msg->ts_nsec = ts_nsec ? ts_nsec : log_clock();
	memset(log_dict(msg) + dict_len, 0, pad_len);
	msg->len = (u16)size;

	log_next_idx += msg->len;
	log_next_seq++;
	return msg->text_len;
}

/* ---- rendering ---- */

size_t print_time(u64 ts, char *buf)
{
	if (!printk_time)
		return 0;
	u32 rem_nsec;
	unsigned long secs = (unsigned long)div_u64_rem(ts, 1000000000u, &rem_nsec);
	if (!buf)
		return (size_t)snprintf(nullptr, 0, "[%5lu.000000] ", secs);
	return (size_t)sprintf(buf, "[%5lu.%06lu] ", secs, (unsigned long)(rem_nsec / 1000));
}

size_t print_prefix(const struct log_record *msg, bool syslog, char *buf)
{
	size_t len = 0;
	unsigned int prefix = (msg->facility << 3) | msg->level;

	if (syslog) {
		if (buf) {
			len += (size_t)sprintf(buf, "<%u>", prefix);
		} else {
			len += 3;
			if (prefix > 999)
				len += 3;
			else if (prefix > 99)
				len += 2;
			else if (prefix > 9)
				len++;
		}
	}
	len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
	return len;
}

size_t msg_print_text(const struct log_record *msg, unsigned int prev, bool syslog, char *buf, size_t size)
{
	const char *text = log_text(msg);
	size_t text_size = msg->text_len;
	bool prefix = true;
	bool newline = true;
	size_t len = 0;

	if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
		prefix = false;

	if (msg->flags & LOG_CONT) {
		if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
			prefix = false;
		if (!(msg->flags & LOG_NEWLINE))
			newline = false;
	}

	do {
		const char *next = (const char *)memchr(text, '\n', text_size);
		size_t text_len;

		if (next) {
			text_len = (size_t)(next - text);
			next++;
			text_size -= (size_t)(next - text);
		} else {
			text_len = text_size;
		}

		if (buf) {
			if (print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
				break;
			if (prefix)
				len += print_prefix(msg, syslog, buf + len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			if (next || newline)
				buf[len++] = '\n';
		} else {
			if (prefix)
				len += print_prefix(msg, syslog, nullptr);
			len += text_len;
			if (next || newline)
				len++;
		}

		prefix = true;
		text = next;
	} while (text);

	return len;
}

size_t msg_print_ext_header(char *buf, size_t size, const struct log_record *msg, u64 seq, unsigned int prev)
{
	u32 rem;
	u64 ts_usec = div_u64_rem(msg->ts_nsec, 1000, &rem);
	char cont_char = '-';

	if ((msg->flags & LOG_CONT) && !(prev & LOG_CONT))
		cont_char = 'c';
	else if ((msg->flags & LOG_CONT) || ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX)))
		cont_char = '+';

	return (size_t)scnprintf(buf, size, "%u,%llu,%llu,%c;", (unsigned int)((msg->facility << 3) | msg->level),
				 (unsigned long long)seq, (unsigned long long)ts_usec, cont_char);
}

size_t msg_print_ext_body(char *buf, size_t size, const char *dict, size_t dict_len, const char *text,
			  size_t text_len)
{
	char *p = buf, *e = buf + size;

	for (size_t i = 0; i < text_len; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, (size_t)(e - p), "\\x%02x", c);
		else
			append_char(&p, e, (char)c);
	}
	append_char(&p, e, '\n');

	if (dict_len) {
		bool line = true;
		for (size_t i = 0; i < dict_len; i++) {
			unsigned char c = (unsigned char)dict[i];
			if (line) {
				append_char(&p, e, ' ');
				line = false;
			}
			if (c == '\0') {
				append_char(&p, e, '\n');
				line = true;
				continue;
			}
			if (c < ' ' || c >= 127 || c == '\\') {
				p += scnprintf(p, (size_t)(e - p), "\\x%02x", c);
				continue;
			}
			append_char(&p, e, (char)c);
		}
		append_char(&p, e, '\n');
	}
	return (size_t)(p - buf);
}

size_t cont_print_text(char *text, size_t size, int *level)
{
	size_t textlen = 0;

	if (!cont.len)
		return 0;
	/* Older records go first, unless this line already started on the consoles. */
	if (console_seq < log_next_seq && !cont.cons)
		return 0;

	*level = cont.level;
	if (cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
		textlen += print_time(cont.ts_nsec, text);
		size -= textlen;
	}

	size_t len = cont.len - cont.cons;
	if (len > 0) {
		if (len + 1 > size)
			len = size - 1;
		memcpy(text + textlen, cont.buf + cont.cons, len);
		textlen += len;
		cont.cons = cont.len;
	}

	if (cont.flushed) {
		if (cont.flags & LOG_NEWLINE)
			text[textlen++] = '\n';
		/* Everything is out: the buffer is free again. */
		cont.len = 0;
	}
	return textlen;
}

/* ---- the store path ---- */

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args)
{
	char *text = textbuf;
	size_t text_len;
	unsigned int lflags = 0;
	unsigned long flags;
	int printed_len = 0;
	bool in_sched = false;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	printk_delay();

	local_irq_save(flags);
	unsigned int this_cpu = printk_this_cpu();

	if (unlikely(logbuf_cpu == this_cpu)) {
		/* printk inside the store path of this CPU: drop it, say so later. */
		if (!oops_in_progress) {
			recursion_bug = true;
			local_irq_restore(flags);
			return 0;
		}
		zap_locks();
	}

	raw_spin_lock(&logbuf_lock);
	logbuf_cpu = this_cpu;

	if (unlikely(recursion_bug)) {
		static const char recursion_msg[] = "BUG: recent printk recursion!";
		recursion_bug = false;
		printed_len += (int)log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg,
					      sizeof(recursion_msg) - 1);
	}

	text_len = (size_t)vscnprintf(text, sizeof(textbuf), fmt, args);

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags |= LOG_NEWLINE;
	}

	if (facility == 0) {
		int kern_level = printk_get_level(text);
		if (kern_level) {
			if (kern_level >= '0' && kern_level <= '7') {
				if (level == LOGLEVEL_DEFAULT)
					level = kern_level - '0';
				lflags |= LOG_PREFIX;
			} else if (kern_level == 'd') {
				lflags |= LOG_PREFIX;
			}
			text_len -= 2;
			text += 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (dict)
		lflags |= LOG_PREFIX | LOG_NEWLINE;

	if (!(lflags & LOG_NEWLINE)) {
		/* An open line: a new prefix or another task ends the old one. */
		if (cont.len && ((lflags & LOG_PREFIX) || cont.owner != current))
			cont_flush(LOG_NEWLINE);

		if (cont_add(facility, level, text, text_len))
			printed_len += (int)text_len;
		else
			printed_len += (int)log_store(facility, level, lflags | LOG_CONT, 0, dict, (u16)dictlen,
						      text, (u16)text_len);
	} else {
		bool stored = false;

		if (cont.len) {
			if (cont.owner == current && !(lflags & LOG_PREFIX))
				stored = cont_add(facility, level, text, text_len);
			cont_flush(LOG_NEWLINE);
		}

		if (stored)
			printed_len += (int)text_len;
		else
			printed_len += (int)log_store(facility, level, lflags, 0, dict, (u16)dictlen, text,
						      (u16)text_len);
	}

	logbuf_cpu = UINT_MAX;
	raw_spin_unlock(&logbuf_lock);
	local_irq_restore(flags);

	if (!in_sched && console_trylock_for_printk())
		console_unlock();

	return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
	return vprintk_default(fmt, args);
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	preempt_disable();
	int r = __this_cpu_read(printk_func)(fmt, args);
	preempt_enable();
	va_end(args);
	return r;
}

int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	preempt_disable();
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	this_cpu_or(printk_pending, PRINTK_PENDING_OUTPUT);
	irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	preempt_enable();
	va_end(args);
	return r;
}

void wake_up_klogd(void)
{
	preempt_disable();
	if (waitqueue_active(&log_wait)) {
		this_cpu_or(printk_pending, PRINTK_PENDING_WAKEUP);
		irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	}
	preempt_enable();
}

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

char *log_buf_addr_get(void)
{
	return log_buf;
}

u32 log_buf_len_get(void)
{
	return log_buf_len;
}

/* ---- sizing the ring at boot ---- */

void log_buf_switch(char *buf, u32 len)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	log_buf_len = len;
	log_buf = buf;
	new_log_buf_len = 0;
	/* Offsets stay valid: the static ring is copied to the start. */
	memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
	u32 free = __LOG_BUF_LEN - log_next_idx;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	pr_info("log_buf_len: %d bytes\n", (int)log_buf_len);
	pr_info("early log buf free: %d(%d%%)\n", (int)free, (int)((free * 100) / __LOG_BUF_LEN));
}

void __init setup_log_buf(int early)
{
	if (log_buf != __log_buf)
		return;

	if (!early && !new_log_buf_len) {
		unsigned int possible = cpumask_weight(cpu_possible_mask);
		unsigned int cpu_extra = (possible - 1) * 4096;
		if (cpu_extra > __LOG_BUF_LEN / 2) {
			pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 4096);
			pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", (int)cpu_extra);
			pr_info("log_buf_len min size: %d bytes\n", (int)__LOG_BUF_LEN);
			new_log_buf_len = __LOG_BUF_LEN + cpu_extra;
		}
	}

	if (!new_log_buf_len)
		return;

	char *new_log_buf;
	if (early)
		new_log_buf = (char *)__alloc_bootmem(new_log_buf_len, 8, 16u << 20);
	else
		new_log_buf = (char *)__alloc_bootmem_nopanic(new_log_buf_len, 8, 16u << 20);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
		return;
	}
	log_buf_switch(new_log_buf, new_log_buf_len);
}

} // extern "C"

namespace {

void __init log_buf_len_update(unsigned long long size)
{
	if (size > 0x80000000ull)
		return;
	u32 sz = (u32)size;
	if (sz) {
		/* Round up to a power of two. */
		u32 p = 1;
		while (p < sz)
			p <<= 1;
		sz = p;
	}
	if (sz > log_buf_len)
		new_log_buf_len = sz;
}

int __init log_buf_len_setup(char *str)
{
	unsigned long long size = memparse(str, &str);
	log_buf_len_update(size);
	return 0;
}

} // namespace

early_param("log_buf_len", log_buf_len_setup);
