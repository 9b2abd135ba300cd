/*
 * Tests of task creation from user mode.  A child of process 1 takes an
 * empty address space of its own, drops its kernel-thread mark and
 * returns to user mode into a small program that lies, with its stack and
 * its result words, in an 8 KiB block of kernel memory mapped at a user
 * address through wired TLB entries (ktest_user_window).  Those entries
 * are CPU 0's, so the program and every task it makes stay on CPU 0;
 * being global, the block looks the same from every address space, so a
 * forked child's results are seen by the test too.
 *
 * The program makes one system call with the number and arguments the
 * test put in s0-s7.  The caller's side records the result and error
 * flag, waits until the child says it is done and then, as asked, reaps
 * it or waits for its clear-child-tid word to drop to 0, and exits with
 * status 0.  The child records its return value, stack pointer and thread
 * pointer, says it started, waits for the test's go and exits with status
 * 7.  Every wait gives up after 2^20 turns, so that a fault ends the test
 * instead of hanging it.  A child that did not get the caller's static registers (s0 above
 * all) writes its results nowhere, and the test sees no child.
 */
#include <vexor/ktest.h>
#include <vexor/ktest_inject.h>
#include <vexor/cpumask.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/fs_struct.h>
#include <vexor/fork.h>
#include <vexor/mm.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/task_work.h>
#include <vexor/user_namespace.h>
#include "fork_test_state.h"
#include <asm/cacheflush.h>
#include <asm/ktest_user_window.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

extern "C" {
extern const u32 fork_user_prog[], fork_user_prog_end[];
}

/*
 * s0: 0x100 bytes past the result words; s1-s4: a0-a3 of the call; s5: its fifth argument;
 * s6: its number; s7: what the caller does after the child is done
 * (0 nothing, 1 reap it with waitpid(-1, &status, __WALL), 2 wait until
 * the word at s5 is 0).
 */
__asm__(
	"	.text\n"
	"	.set	push\n"
	"	.set	noreorder\n"
	"	.set	mips32r2\n"
	"	.globl	fork_user_prog, fork_user_prog_end\n"
	"fork_user_prog:\n"
	"	addiu	$16, $16, -0x100\n"	/* only the registers say where the results go */
	"	sw	$21, 16($29)\n"
	"	move	$4, $17\n"
	"	move	$5, $18\n"
	"	move	$6, $19\n"
	"	move	$7, $20\n"
	"	move	$2, $22\n"
	"	syscall\n"
	"	lw	$8, 8($16)\n"		/* was the child done when the caller resumed? */
	"	bnez	$7, 1f\n"
	"	 nop\n"
	"	beqz	$2, 5f\n"
	"	 nop\n"
	"1:	sw	$8, 44($16)\n"
	"	sw	$7, 4($16)\n"
	"	sw	$2, 0($16)\n"
	"	rdhwr	$3, $29\n"
	"	sw	$3, 40($16)\n"
	"	bnez	$7, 4f\n"		/* refused: there is no child */
	"	 nop\n"
	"	lui	$30, 0x10\n"		/* waits give up after 2^20 turns */
	"2:	lw	$8, 8($16)\n"
	"	bnez	$8, 3f\n"
	"	 addiu	$30, $30, -1\n"
	"	beqz	$30, 4f\n"
	"	 nop\n"
	"	li	$2, 4162\n"		/* sched_yield */
	"	syscall\n"
	"	b	2b\n"
	"	 nop\n"
	"3:	li	$8, 1\n"
	"	bne	$23, $8, 8f\n"
	"	 nop\n"
	"	li	$4, -1\n"
	"	addiu	$5, $16, 12\n"
	"	lui	$6, 0x4000\n"		/* __WALL */
	"	li	$2, 4007\n"		/* waitpid */
	"	syscall\n"
	"	b	4f\n"
	"	 sw	$2, 16($16)\n"
	"8:	li	$8, 2\n"
	"	bne	$23, $8, 4f\n"
	"	 nop\n"
	"9:	lw	$8, 0($21)\n"
	"	beqz	$8, 4f\n"
	"	 addiu	$30, $30, -1\n"
	"	beqz	$30, 4f\n"
	"	 nop\n"
	"	li	$2, 4162\n"
	"	syscall\n"
	"	b	9b\n"
	"	 nop\n"
	"4:	move	$4, $0\n"
	"	li	$2, 4001\n"		/* exit */
	"	syscall\n"
	"5:	sw	$2, 36($16)\n"
	"	sw	$29, 20($16)\n"
	"	rdhwr	$3, $29\n"
	"	sw	$3, 24($16)\n"
	"	li	$8, 1\n"
	"	sw	$8, 32($16)\n"
	"	lui	$30, 0x10\n"
	"6:	lw	$8, 28($16)\n"
	"	bnez	$8, 7f\n"
	"	 addiu	$30, $30, -1\n"
	"	beqz	$30, 7f\n"
	"	 nop\n"
	"	li	$2, 4162\n"
	"	syscall\n"
	"	b	6b\n"
	"	 nop\n"
	"7:	li	$8, 1\n"
	"	sw	$8, 8($16)\n"
	"	li	$4, 7\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"fork_user_prog_end:\n"
	"	.set	pop\n");

namespace {

constexpr int wall = 0x40000000;
constexpr unsigned long clone_settls = 0x80000;
constexpr unsigned long thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;

/* What the program leaves in the result words. */
struct results {
	u32 ret;		/* the caller's v0 */
	u32 err;		/* the caller's a3 */
	u32 done;		/* the child is about to exit */
	u32 status;		/* the reaped child's wait status */
	u32 reaped;		/* waitpid's result */
	u32 child_sp;
	u32 child_tp;
	u32 go;			/* set by the test: the child may exit */
	u32 started;		/* the child runs and waits for go */
	u32 child_ret;
	u32 parent_tp;
	u32 done_at_resume;
};

struct alignas(8192) user_block {
	u32 code[512];			/* 0x0000 */
	struct results res;		/* 0x0800 */
	u32 caller_status;		/* the test's wait for the caller */
	u32 pad[127 - sizeof(struct results) / 4];	/* where the initial s0 points */
	u32 tids[4];			/* 0x0a00 */
	u32 stack[1404];		/* up to 0x2000: two stacks */
};
static_assert(sizeof(user_block) == 8192);
static_assert(offsetof(user_block, tids) == 0xa00);

user_block blk;

unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

/* Where the caller's and a new child's stacks start. */
unsigned long parent_sp() { return uaddr(&blk) + 0x1400; }
unsigned long child_sp() { return uaddr(&blk) + 0x1c00; }

u32 peek(const u32 &w)
{
	return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}

/* What the task that enters user mode is given. */
struct user_run {
	u32 s[8];
	kuid_t uid;		/* not 0: run as this user, without capabilities */
	unsigned long nproc;	/* with uid: the process-count limit */
	int fail_nth;		/* not 0: the Nth allocation from the call on fails */
	struct callback_head *work;	/* queued with notify before the return to user mode */
};

bool become_user(kuid_t uid, unsigned long nproc)
{
	struct cred *n = prepare_creds();
	if (!n)
		return false;
	struct user_struct *u = alloc_uid(uid);
	if (!u) {
		abort_creds(n);
		return false;
	}
	free_uid(n->user);
	n->user = u;
	n->uid = n->euid = n->suid = n->fsuid = uid;
	n->cap_effective = n->cap_permitted = n->cap_inheritable = CAP_EMPTY_SET;
	(void)commit_creds(n);
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = nproc;
	return true;
}

int enter_user(void *arg)
{
	auto *r = static_cast<const user_run *>(arg);
	/* The wired entries of the block are CPU 0's. */
	if (set_cpus_allowed_ptr(current, cpumask_of(0)))
		do_exit(1);
	if (r->uid && !become_user(r->uid, r->nproc))
		do_exit(2);
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		do_exit(3);
	use_mm(mm);
	mmdrop(mm);	/* its users hold the one reference; the task is its user now */
	current->flags &= ~PF_KTHREAD;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	struct pt_regs *regs = task_pt_regs(current);
	start_thread(regs, uaddr(blk.code), parent_sp());
	for (int i = 0; i < 8; i++)
		regs->regs[16 + i] = r->s[i];
	if (r->work && task_work_add(current, r->work, true))
		do_exit(4);
	if (r->fail_nth)
		ktest_inject::arm(current, r->fail_nth);
	return 0;
}

/* The block made ready for a run: the program in it, the results cleared. */
class user_block_window {
public:
	user_block_window()
	{
		memset(&blk, 0, sizeof(blk));
		unsigned long len = (unsigned long)fork_user_prog_end - (unsigned long)fork_user_prog;
		memcpy(blk.code, fork_user_prog, len);
		flush_icache_range((unsigned long)blk.code, (unsigned long)blk.code + len);
	}

	user_run call(u32 nr, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0, u32 after = 0)
	{
		return { .s = { (u32)uaddr(&blk.res) + 0x100, a0, a1, a2, a3, a4, nr, after },
			 .uid = 0, .nproc = 0, .fail_nth = 0, .work = nullptr };
	}

	/* Starts the run; the caller's pid. */
	long start(user_run *r)
	{
		return kernel_thread(enter_user, r, SIGCHLD);
	}

	/* Reaps the caller; its wait status, or -1. */
	int finish(long pid)
	{
		if (SyS_wait4((int)pid, uaddr(&blk.caller_status), wall, 0) != pid)
			return -1;
		return (int)blk.caller_status;
	}

	int run(user_run r)
	{
		long pid = start(&r);
		return pid > 0 ? finish(pid) : -1;
	}

	/* Until the child says it waits for go, for at most ten seconds. */
	bool child_started()
	{
		for (int i = 0; i < 10000 && !peek(blk.res.started); i++)
			msleep(1);
		return peek(blk.res.started) != 0;
	}

	void go() { __atomic_store_n(&blk.res.go, 1u, __ATOMIC_RELEASE); }

private:
	ktest_user_window window_{ &blk, sizeof(blk) };
};

} // namespace

/*
 * fork: the child returns 0 with the caller's static registers, the
 * caller the child's pid, and the child's exit reaches the caller's wait.
 */
KTEST(fork_user, fork_returns_the_pid_and_zero_to_a_child_with_the_callers_registers, KTEST_STAGE_LATE)
{
	user_block_window w;
	user_run r = w.call(4002, 0, 0, 0, 0, 0, 1);
	blk.res.go = 1;
	KT_EXPECT_EQ(t, w.run(r), 0);
	const results &res = blk.res;
	KT_EXPECT_EQ(t, res.err, 0u);
	KT_EXPECT(t, (int)res.ret > 1);
	KT_EXPECT_EQ(t, res.done, 1u);
	KT_EXPECT_EQ(t, res.child_ret, 0u);
	KT_EXPECT_EQ(t, res.child_sp, (u32)parent_sp());
	KT_EXPECT_EQ(t, res.reaped, res.ret);
	KT_EXPECT_EQ(t, res.status, 7u << 8);
}

/*
 * A thread: the new stack, the thread pointer, both tid stores and the
 * clearing at exit; exit signal -1, the caller's thread group, and the
 * caller's real parent.
 */
KTEST(fork_user, clone_of_a_thread_sets_its_stack_tls_and_tid_words, KTEST_STAGE_LATE)
{
	user_block_window w;
	constexpr u32 tls = 0x12345670;
	u32 flags = thread_flags | clone_settls | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
	blk.tids[1] = 0xdead;
	user_run r = w.call(4120, flags, (u32)child_sp(), (u32)uaddr(&blk.tids[0]), tls, (u32)uaddr(&blk.tids[1]), 2);
	long pid = w.start(&r);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, w.child_started());
	const results &res = blk.res;
	int tid = (int)peek(res.ret);
	KT_EXPECT(t, tid > 0 && tid != (int)pid);
	KT_EXPECT_EQ(t, peek(blk.tids[0]), (u32)tid);
	KT_EXPECT_EQ(t, peek(blk.tids[1]), (u32)tid);
	rcu_read_lock();
	struct task_struct *thread = find_task_by_vpid(tid);
	struct task_struct *caller = find_task_by_vpid((int)pid);
	KT_EXPECT(t, thread && caller);
	if (thread && caller) {
		KT_EXPECT_EQ(t, thread->exit_signal, -1);
		KT_EXPECT_EQ(t, thread->tgid, (int)pid);
		KT_EXPECT(t, thread->group_leader == caller);
		KT_EXPECT(t, thread->real_parent == current);
		KT_EXPECT(t, thread->mm == caller->mm && thread->signal == caller->signal);
	}
	rcu_read_unlock();
	w.go();
	KT_EXPECT_EQ(t, w.finish(pid), 0);
	KT_EXPECT_EQ(t, res.err, 0u);
	KT_EXPECT_EQ(t, res.child_ret, 0u);
	KT_EXPECT_EQ(t, res.child_sp, (u32)child_sp());
	KT_EXPECT_EQ(t, res.child_tp, tls);
	KT_EXPECT_EQ(t, res.parent_tp, 0u);
	/* The caller waited for this: cleared at the thread's exit while the space had another user. */
	KT_EXPECT_EQ(t, blk.tids[1], 0u);
}

/* The caller of a vfork sleeps until the child exits. */
KTEST(fork_user, vfork_holds_the_caller_until_the_child_exits, KTEST_STAGE_LATE)
{
	user_block_window w;
	user_run r = w.call(4120, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0, 1);
	long pid = w.start(&r);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, w.child_started());
	msleep(20);
	/* The caller has not come back from the call yet. */
	KT_EXPECT_EQ(t, peek(blk.res.ret), 0u);
	w.go();
	KT_EXPECT_EQ(t, w.finish(pid), 0);
	const results &res = blk.res;
	KT_EXPECT(t, (int)res.ret > 0);
	KT_EXPECT_EQ(t, res.done_at_resume, 1u);
	KT_EXPECT_EQ(t, res.reaped, res.ret);
	KT_EXPECT_EQ(t, res.status, 7u << 8);
}

/* Refused flag combinations: an error to the caller, and no task made. */
KTEST(fork_user, clone_refuses_inconsistent_flags_and_makes_nothing, KTEST_STAGE_LATE)
{
	static const struct {
		u32 flags;
		u32 err;
	} cases[] = {
		{ CLONE_SIGHAND | SIGCHLD, EINVAL },			/* shared handlers, own space */
		{ CLONE_THREAD | CLONE_VM, EINVAL },			/* a thread without shared handlers */
		{ CLONE_NEWNS | CLONE_FS | SIGCHLD, EINVAL },		/* new mount tree, shared root */
		{ CLONE_NEWUSER | CLONE_FS | SIGCHLD, EINVAL },
		{ CLONE_NEWPID | CLONE_SIGHAND | CLONE_VM, EINVAL },	/* a thread in another pid namespace */
		{ CLONE_NEWUTS | SIGCHLD, EINVAL },			/* no second UTS namespace */
		{ CLONE_NEWNET | SIGCHLD, EINVAL },
	};
	for (const auto &c : cases) {
		user_block_window w;
		int threads = nr_threads;
		unsigned long forks = total_forks;
		KT_EXPECT_EQ(t, w.run(w.call(4120, c.flags, 0, 0, 0, 0, 1)), 0);
		/* The caller itself was one creation. */
		if (blk.res.err != 1 || blk.res.ret != c.err || total_forks != forks + 1 || nr_threads != threads)
			ktest_fail(t, __FILE__, __LINE__, "flags 0x%x: a3 %u v0 %u, forks +%lu, threads %d -> %d",
				   c.flags, blk.res.err, blk.res.ret, total_forks - forks, threads, nr_threads);
	}
}

/* An unprivileged user at the process limit cannot fork; one more allowed, and it can. */
KTEST(fork_user, fork_respects_the_users_process_limit, KTEST_STAGE_LATE)
{
	constexpr kuid_t uid = 4242;
	static const unsigned long limits[] = { 1, 2 };
	for (unsigned long limit : limits) {
		user_block_window w;
		user_run r = w.call(4002, 0, 0, 0, 0, 0, 1);
		r.uid = uid;
		r.nproc = limit;
		blk.res.go = 1;
		KT_EXPECT_EQ(t, w.run(r), 0);
		if (limit == 1) {
			KT_EXPECT_EQ(t, blk.res.err, 1u);
			KT_EXPECT_EQ(t, blk.res.ret, (u32)EAGAIN);
		} else {
			KT_EXPECT_EQ(t, blk.res.err, 0u);
			KT_EXPECT_EQ(t, blk.res.status, 7u << 8);
		}
	}
	struct user_struct *u = find_user(uid);
	KT_ASSERT(t, u != nullptr);
	KT_EXPECT_EQ(t, atomic_read(&u->processes), 0);
	free_uid(u);
}

namespace {

struct resume_work {
	struct callback_head head;
	struct task_struct *ran_in;
	bool user_mode_frame;
};

void note_resume(struct callback_head *h)
{
	auto *w = reinterpret_cast<resume_work *>(h);
	w->ran_in = current;
	w->user_mode_frame = user_mode(task_pt_regs(current));
}

} // namespace

/* Work queued with notify runs in the task itself on its way to user mode. */
KTEST(fork_user, notified_task_work_runs_on_the_return_to_user_mode, KTEST_STAGE_LATE)
{
	static resume_work rw;
	rw.ran_in = nullptr;
	rw.user_mode_frame = false;
	init_task_work(&rw.head, note_resume);
	user_block_window w;
	user_run r = w.call(4002, 0, 0, 0, 0, 0, 1);
	r.work = &rw.head;
	blk.res.go = 1;
	long pid = w.start(&r);
	KT_ASSERT(t, pid > 0);
	rcu_read_lock();
	struct task_struct *caller = find_task_by_vpid((int)pid);
	rcu_read_unlock();
	KT_EXPECT_EQ(t, w.finish(pid), 0);
	KT_EXPECT(t, rw.ran_in == caller);
	KT_EXPECT(t, rw.user_mode_frame);
}

/*
 * Each allocation of a user fork made to fail in turn, as the kernel-thread
 * test does: the failing call returns -ENOMEM to the program, and once the
 * caller is reaped every counter and object is as before.
 */
KTEST(fork_user, allocation_failure_at_each_step_of_a_user_fork_unwinds, KTEST_STAGE_LATE)
{
	const fork_state before = quiet_state();
	int failures = 0;
	bool completed = false;
	for (int nth = 1; nth <= 100 && !completed; nth++) {
		user_block_window w;
		user_run r = w.call(4002, 0, 0, 0, 0, 0, 1);
		r.fail_nth = nth;
		blk.res.go = 1;
		int fired = ktest_inject::fired;
		KT_ASSERT(t, w.run(r) == 0);
		ktest_inject::disarm();
		completed = ktest_inject::fired == fired;
		if (blk.res.err) {
			failures++;
			if (blk.res.ret != ENOMEM)
				ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: fork gave -%u", nth, blk.res.ret);
		} else if (blk.res.status != 7u << 8) {
			ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: child status 0x%x", nth, blk.res.status);
		}
		fork_state after = settled_like(before);
		if (!(after == before)) {
			report_difference(t, nth, before, after);
			return;
		}
	}
	KT_EXPECT(t, completed);
	/* The task, its stack, credentials, signal records, file records, the space and its directory, the pid. */
	KT_EXPECT(t, failures >= 8);
	ktest_printf("user fork: %d allocation failures unwound\n", failures);
}

/*
 * set_tid_address answers the caller's tid; the word is left alone at exit
 * when nobody else shares the space to look at it.
 */
KTEST(fork_user, set_tid_address_returns_the_tid_and_a_last_user_keeps_its_word, KTEST_STAGE_LATE)
{
	user_block_window w;
	blk.tids[2] = 0x5a5a;
	long pid = 0;
	user_run r = w.call(4252, (u32)uaddr(&blk.tids[2]));
	pid = w.start(&r);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, w.finish(pid), 0);
	KT_EXPECT_EQ(t, blk.res.err, 0u);
	KT_EXPECT_EQ(t, blk.res.ret, (u32)pid);
	KT_EXPECT_EQ(t, blk.tids[2], 0x5a5au);
}

namespace {

constexpr int cap_sys_admin = 21;

struct unshare_ctl {
	struct fs_struct *shared_fs, *own_fs;
	struct files_struct *shared_files, *own_files;
	int fs_users_after;
	long fs_res, files_res, again_res, thread_res;
	long refused[6];
	long unprivileged;
	long personality[3];
};

/* In a kernel thread that shares its parent's fs context and file table. */
int unshare_rows(void *arg)
{
	auto *c = static_cast<unshare_ctl *>(arg);
	c->shared_fs = current->fs;
	c->shared_files = current->files;
	c->fs_res = SyS_unshare(CLONE_FS);
	c->own_fs = current->fs;
	spin_lock(&c->shared_fs->lock);
	c->fs_users_after = c->shared_fs->users;
	spin_unlock(&c->shared_fs->lock);
	c->files_res = SyS_unshare(CLONE_FILES);
	c->own_files = current->files;
	/* Already private: nothing to do. */
	c->again_res = SyS_unshare(CLONE_FS | CLONE_FILES);
	if (current->fs != c->own_fs || current->files != c->own_files)
		c->again_res = -1000;
	/* No space shared with anyone: splitting off a thread group is allowed and changes nothing. */
	c->thread_res = SyS_unshare(CLONE_THREAD);
	static const unsigned long refused[] = {
		CLONE_NEWUSER, CLONE_NEWUTS, CLONE_NEWNET, CLONE_NEWPID, CLONE_PARENT, CLONE_IO,
	};
	int i = 0;
	for (unsigned long f : refused)
		c->refused[i++] = SyS_unshare(f);
	struct cred *n = prepare_creds();
	if (n) {
		cap_lower(&n->cap_effective, cap_sys_admin);
		const struct cred *old = override_creds(n);
		c->unprivileged = SyS_unshare(CLONE_NEWUTS);
		revert_creds(old);
		put_cred(n);
	}
	c->personality[0] = sys_personality(0x0800000);
	c->personality[1] = sys_personality(0xffffffff);
	c->personality[2] = current->personality;
	do_exit(0);
}

} // namespace

KTEST(fork_user, unshare_makes_shared_records_private_and_refuses_what_cannot_be_split, KTEST_STAGE_LATE)
{
	static unshare_ctl c;
	memset(&c, 0, sizeof(c));
	int users = current->fs->users;
	long pid = kernel_thread(unshare_rows, &c, CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_ASSERT(t, SyS_wait4((int)pid, 0, 0, 0) == pid);
	KT_EXPECT(t, c.shared_fs == current->fs && c.shared_files == current->files);
	KT_EXPECT_EQ(t, c.fs_res, 0L);
	KT_EXPECT(t, c.own_fs != c.shared_fs);
	KT_EXPECT_EQ(t, c.fs_users_after, users);
	KT_EXPECT_EQ(t, c.files_res, 0L);
	KT_EXPECT(t, c.own_files != c.shared_files);
	KT_EXPECT_EQ(t, c.again_res, 0L);
	KT_EXPECT_EQ(t, c.thread_res, 0L);
	for (long r : c.refused)
		KT_EXPECT_EQ(t, r, (long)-EINVAL);
	/* The capability comes before the kind of namespace. */
	KT_EXPECT_EQ(t, c.unprivileged, (long)-EPERM);
	KT_EXPECT_EQ(t, current->fs->users, users);
	/* personality: the old value back; all ones only asks. */
	KT_EXPECT_EQ(t, c.personality[0], (long)current->personality);
	KT_EXPECT_EQ(t, c.personality[1], 0x0800000L);
	KT_EXPECT_EQ(t, c.personality[2], 0x0800000L);
}
