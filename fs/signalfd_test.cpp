/*
 * Signal files from inside the kernel: poll answers readable only for a
 * pending signal of the file's set, the fdinfo line shows the set taken
 * (without SIGKILL and SIGSTOP, which no file takes), and freeing a
 * handler record wakes the pollers on its queue with hang-up and free so
 * that they let go of it.
 */
#include "test_file.h"

#include <vexor/poll.h>
#include <vexor/seq_file.h>
#include <vexor/signalfd.h>
#include <asm/ktest_user_window.h>
#include <uapi/signal.h>

using namespace testfile;

namespace {

constinit sigset_t uset __aligned(16) = {};

struct key_poller {
	poll_table pt;
	struct wait_queue_entry entry;
	unsigned long key;
};

int record_key(struct wait_queue_entry *entry, unsigned int, int, void *key)
{
	container_of(entry, key_poller, entry)->key = (unsigned long)key;
	return 0;
}

void queue_poller(struct file *, struct waitqueue_head *head, poll_table *pt)
{
	key_poller *p = container_of(pt, key_poller, pt);
	init_waitqueue_func_entry(&p->entry, record_key);
	add_wait_queue(head, &p->entry);
}

/* The fdinfo text of a descriptor. */
const char *fdinfo(int fd, char *buf, size_t len)
{
	struct seq_file m = {};
	m.buf = buf;
	m.size = len;
	struct fd f = fdget((unsigned int)fd);
	f.file->f_op->show_fdinfo(&m, f.file);
	fdput(f);
	buf[m.count < len ? m.count : len - 1] = '\0';
	return buf;
}

} // namespace

KTEST(signalfd, poll_and_fdinfo_follow_the_set, KTEST_STAGE_LATE)
{
	own_table table;
	ktest_user_window w(&uset, sizeof(uset));
	const unsigned long uaddr = ktest_user_window::user_addr(&uset);
	sigemptyset(&uset);
	sigaddset(&uset, SIGINT);
	sigaddset(&uset, SIGKILL);
	int fd = (int)SyS_signalfd4(-1, uaddr, sizeof(sigset_t), 0);
	KT_ASSERT(t, fd >= 0);
	char buf[64];
	KT_EXPECT_STREQ(t, fdinfo(fd, buf, sizeof(buf)), "sigmask:\t00000000000000000000000000000002\n");

	struct fd f = fdget((unsigned int)fd);
	KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), 0u);
	/* Pending, but outside the set. */
	sigset_t blocked = current->blocked, block;
	siginitset(&block, sigmask(SIGINT) | sigmask(SIGUSR1));
	sigprocmask(SIG_BLOCK, &block, nullptr);
	send_sig(SIGUSR1, current, 0);
	KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), 0u);
	send_sig(SIGINT, current, 0);
	KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), (unsigned)POLLIN);

	/* A second call on the descriptor replaces the set. */
	sigemptyset(&uset);
	sigaddset(&uset, SIGUSR1);
	sigaddset(&uset, 128);
	KT_EXPECT_EQ(t, SyS_signalfd4(fd, uaddr, sizeof(sigset_t), 0), (long)fd);
	KT_EXPECT_STREQ(t, fdinfo(fd, buf, sizeof(buf)), "sigmask:\t80000000000000000000000000008000\n");
	KT_EXPECT_EQ(t, f.file->f_op->poll(f.file, nullptr), (unsigned)POLLIN);
	fdput(f);
	KT_EXPECT_EQ(t, SyS_signalfd4(fd, uaddr, 8, 0), (long)-EINVAL);
	flush_signals(current);
	sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

KTEST(signalfd, freeing_the_handler_record_wakes_pollers_with_free, KTEST_STAGE_LATE)
{
	/* A record of the test's own, never used by a task. */
	static struct sighand_struct sh;
	memset(&sh, 0, sizeof(sh));
	init_waitqueue_head(&sh.signalfd_wqh);
	signalfd_cleanup(&sh);
	key_poller p = {};
	init_poll_funcptr(&p.pt, queue_poller);
	queue_poller(nullptr, &sh.signalfd_wqh, &p.pt);
	signalfd_cleanup(&sh);
	KT_EXPECT_EQ(t, p.key, 0x4010ul);
	remove_wait_queue(&sh.signalfd_wqh, &p.entry);
}
