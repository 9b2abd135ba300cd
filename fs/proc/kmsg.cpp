/*
 * /proc/kmsg: the kernel log read destructively through the syslog
 * actions, as the one reader the log keeps a cursor for.  Opening is
 * checked like the syslog call; what follows on the open file is not.
 */
#include <vexor/proc_fs.h>

#include <vexor/errno.h>
#include <uapi/fcntl.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/poll.h>
#include <vexor/syslog.h>
#include <vexor/wait.h>

namespace {

int kmsg_open(struct inode *, struct file *)
{
	return do_syslog(SYSLOG_ACTION_OPEN, user_ptr<char>(), 0, SYSLOG_FROM_PROC);
}

int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, user_ptr<char>(), 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(struct file *file, user_ptr<> buf, size_t count, loff_t *)
{
	if ((file->f_flags & O_NONBLOCK) &&
	    !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	/* The log takes an int length; a larger request is only a larger buffer. */
	int len = count > 0x7FFFFFFF ? 0x7FFFFFFF : (int)count;
	return do_syslog(SYSLOG_ACTION_READ, user_ptr<char>(buf.uaddr()), len, SYSLOG_FROM_PROC);
}

unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

constexpr struct file_operations proc_kmsg_operations = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

int __init proc_kmsg_init(void)
{
	(void)proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
	return 0;
}
fs_initcall(proc_kmsg_init);

} // namespace
