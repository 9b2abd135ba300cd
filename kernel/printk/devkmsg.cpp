/*
 * /dev/kmsg: every open for reading has its own cursor, and each read
 * returns exactly one record in the structured form (header with the
 * sequence number, then the escaped text and dictionary).  A reader whose
 * records were overwritten gets -EPIPE once and goes on at the oldest
 * record left.  A write is one message, with an optional "<N>" prefix for
 * its level and facility.  The cursors move under logbuf_lock; the
 * per-file mutex serialises the readers of one file.
 */
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mutex.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/syslog.h>
#include <vexor/uio.h>
#include <vexor/wait.h>
#include <uapi/fcntl.h>
#include <asm/uaccess.h>
#include "internal.h"

namespace {

struct devkmsg_user {
	u64 seq;              /* (l) the next record */
	u32 idx;              /* (l) */
	unsigned int prev;    /* flags of the record returned last */
	struct mutex lock;    /* serialises reads of this file */
	char buf[CONSOLE_EXT_LOG_MAX];
};

constexpr int facility_user = 1;

ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t len = iov_iter_count(from);
	ssize_t ret = (ssize_t)len;

	if (len > LOG_LINE_MAX)
		return -EINVAL;
	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	buf[len] = '\0';
	if (copy_from_iter(buf, len, from) != len) {
		kfree(buf);
		return -EFAULT;
	}

	int level = default_message_loglevel;
	int facility = facility_user;   /* user space never writes as the kernel */
	char *line = buf;
	if (line[0] == '<' && line[1] >= '0' && line[1] <= '9') {
		char *p = line + 1;
		unsigned long u = 0;
		while (*p >= '0' && *p <= '9')
			u = u * 10 + (unsigned long)(*p++ - '0');
		if (*p == '>') {
			level = (int)(u & 7);
			if (u >> 3)
				facility = (int)(u >> 3);
			line = p + 1;
		}
	}

	printk_emit(facility, level, nullptr, 0, "%s", line);
	kfree(buf);
	return ret;
}

ssize_t devkmsg_read(struct file *file, user_ptr<> buf, size_t count, loff_t *)
{
	auto *user = (devkmsg_user *)file->private_data;
	if (!user)
		return -EBADF;

	ssize_t ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;

	size_t len;
	raw_spin_lock_irq(&logbuf_lock);
	while (user->seq == log_next_seq) {
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			raw_spin_unlock_irq(&logbuf_lock);
			goto out;
		}
		raw_spin_unlock_irq(&logbuf_lock);
		ret = wait_event_interruptible(log_wait, user->seq != log_next_seq);
		if (ret)
			goto out;
		raw_spin_lock_irq(&logbuf_lock);
	}

	if (user->seq < log_first_seq) {
		/* Our records were overwritten: say so once, then go on at the oldest. */
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		ret = -EPIPE;
		raw_spin_unlock_irq(&logbuf_lock);
		goto out;
	}

	{
		const struct log_record *msg = log_from_idx(user->idx);
		len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq, user->prev);
		len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg), msg->dict_len,
					  log_text(msg), msg->text_len);
		user->prev = msg->flags;
		user->idx = log_next(user->idx);
		user->seq++;
	}
	raw_spin_unlock_irq(&logbuf_lock);

	if (len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, user->buf, len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = (ssize_t)len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
	auto *user = (devkmsg_user *)file->private_data;
	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;

	loff_t ret = 0;
	raw_spin_lock_irq(&logbuf_lock);
	switch (whence) {
	case 0:   /* the first record in the ring */
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		break;
	case 3:   /* the clear point, as the syslog "read all" begins there */
		user->idx = clear_idx;
		user->seq = clear_seq;
		break;
	case 2:   /* after the newest record */
		user->idx = log_next_idx;
		user->seq = log_next_seq;
		break;
	default:
		ret = -EINVAL;
	}
	raw_spin_unlock_irq(&logbuf_lock);
	return ret;
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
	auto *user = (devkmsg_user *)file->private_data;
	if (!user)
		return POLLERR | POLLNVAL;

	poll_wait(file, &log_wait, wait);

	unsigned int ret = 0;
	raw_spin_lock_irq(&logbuf_lock);
	if (user->seq < log_next_seq) {
		ret = POLLIN | POLLRDNORM;
		if (user->seq < log_first_seq)
			ret |= POLLERR | POLLPRI;
	}
	raw_spin_unlock_irq(&logbuf_lock);
	return ret;
}

int devkmsg_open(struct inode *, struct file *file)
{
	/* A writer needs no cursor and no permission. */
	if ((file->f_flags & O_ACCMODE) == O_WRONLY)
		return 0;

	int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
	if (err)
		return err;

	auto *user = (devkmsg_user *)kmalloc(sizeof(devkmsg_user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	mutex_init(&user->lock);
	raw_spin_lock_irq(&logbuf_lock);
	user->idx = log_first_idx;
	user->seq = log_first_seq;
	raw_spin_unlock_irq(&logbuf_lock);
	user->prev = 0;
	file->private_data = user;
	return 0;
}

int devkmsg_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

} // namespace

extern "C" constexpr struct file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};
