/*
 * Log dumpers.  kmsg_dump hands every registered dumper whose maximum
 * reason allows it the range from the clear point to the newest record;
 * the callback reads it with kmsg_dump_get_line (oldest first) or
 * kmsg_dump_get_buffer (the newest block that fits, then older ones).
 * The list is walked under RCU, since a dump may come from panic or oops
 * context; changes take dump_list_lock.
 */
#define MODULE_PARAM_PREFIX "printk."
#include <vexor/kmsg_dump.h>

#include <vexor/errno.h>
#include <vexor/moduleparam.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include "internal.h"

extern "C" {
bool always_kmsg_dump;
}
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

/* Called with logbuf_lock held: a position overwritten meanwhile moves to the first record. */
void catch_up(struct kmsg_dumper *d) __requires(logbuf_lock)
{
	if (d->cur_seq < log_first_seq) {
		d->cur_seq = log_first_seq;
		d->cur_idx = log_first_idx;
	}
}

} // namespace

extern "C" int kmsg_dump_register(struct kmsg_dumper *dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	unsigned long flags;
	int err = -EBUSY;
	spin_lock_irqsave(&dump_list_lock, flags);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

extern "C" int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	int err = -EINVAL;
	spin_lock_irqsave(&dump_list_lock, flags);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	spin_unlock_irqrestore(&dump_list_lock, flags);
	synchronize_sched();
	return err;
}

extern "C" void kmsg_dump(enum kmsg_dump_reason reason)
{
	if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
		return;

	struct kmsg_dumper *d;
	rcu_read_lock();
	list_for_each_entry_rcu(d, &dump_list, list) {
		if (d->max_reason && reason > d->max_reason)
			continue;
		d->active = true;
		unsigned long flags;
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		d->cur_seq = clear_seq;
		d->cur_idx = clear_idx;
		d->next_seq = log_next_seq;
		d->next_idx = log_next_idx;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		d->dump(d, reason);
		d->active = false;
	}
	rcu_read_unlock();
}

extern "C" bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size,
					  size_t *len)
	__requires(logbuf_lock)
{
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out;
	catch_up(dumper);
	if (dumper->cur_seq >= log_next_seq)
		goto out;
	{
		const struct log_record *msg = log_from_idx(dumper->cur_idx);
		l = msg_print_text(msg, 0, syslog, line, size);
	}
	dumper->cur_idx = log_next(dumper->cur_idx);
	dumper->cur_seq++;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

extern "C" bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return ret;
}

extern "C" bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
	unsigned long flags;
	size_t l = 0;
	bool ret = false;

	if (!dumper->active)
		goto out_nolock;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	catch_up(dumper);
	if (dumper->cur_seq >= dumper->next_seq)
		goto out;
	{
		/* The whole range, counted in the syslog form. */
		u64 seq = dumper->cur_seq;
		u32 idx = dumper->cur_idx;
		unsigned int prev = 0;
		size_t total = 0;
		while (seq < dumper->next_seq) {
			const struct log_record *msg = log_from_idx(idx);
			total += msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}

		/* Drop the oldest until the rest fits. */
		seq = dumper->cur_seq;
		idx = dumper->cur_idx;
		prev = 0;
		while (total > size && seq < dumper->next_seq) {
			const struct log_record *msg = log_from_idx(idx);
			total -= msg_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}

		const u64 first_seq = seq;
		const u32 first_idx = idx;
		if (first_seq == dumper->next_seq) {
			/* Not even the newest record fits: nothing more can come of this range. */
			dumper->next_seq = dumper->cur_seq;
			dumper->next_idx = dumper->cur_idx;
			goto out;
		}
		while (seq < dumper->next_seq) {
			const struct log_record *msg = log_from_idx(idx);
			l += msg_print_text(msg, prev, syslog, buf + l, size - l);
			prev = msg->flags;
			idx = log_next(idx);
			seq++;
		}

		/* The next call returns the block before this one. */
		dumper->next_seq = first_seq;
		dumper->next_idx = first_idx;
		ret = true;
	}
out:
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out_nolock:
	if (len)
		*len = l;
	return ret;
}

extern "C" void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper) __requires(logbuf_lock)
{
	dumper->cur_seq = clear_seq;
	dumper->cur_idx = clear_idx;
	dumper->next_seq = log_next_seq;
	dumper->next_idx = log_next_idx;
}

extern "C" void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&logbuf_lock, flags);
	kmsg_dump_rewind_nolock(dumper);
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}
