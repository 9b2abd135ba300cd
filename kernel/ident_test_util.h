/*
 * Tests only: what the identity and capability tests share.  Identity
 * calls change the caller for good, so each test runs its calls in a
 * child of process 1 (its own copy of the credentials, bound to CPU 0 like
 * its parent, so the user window is seen there too), with a user task's
 * address limit; the child's credentials are set straight from a row.
 */
#pragma once

#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <asm/uaccess.h>

struct ident_ids {
	u32 r, e, s;
};

namespace ident_test {

struct child_job {
	void (*fn)(struct ktest *t, void *arg);
	struct ktest *t;
	void *arg;
};

[[noreturn]] inline int child_main(void *p)
{
	auto *job = static_cast<child_job *>(p);
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	job->fn(job->t, job->arg);
	do_exit(0);
}

/* Runs fn(t, arg) in a new child and reaps it. */
inline void run_in_child(struct ktest *t, void (*fn)(struct ktest *, void *), void *arg = nullptr)
{
	child_job job = { fn, t, arg };
	long pid = kernel_thread(child_main, &job, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
}

/*
 * Installs user ids (r, e, s; fs = e) and group ids (all g), the three
 * capability sets (full or empty) and the secure bits.
 */
inline bool set_ids(ident_ids u, u32 g, bool caps, unsigned int securebits = 0)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	c->uid = u.r;
	c->euid = c->fsuid = u.e;
	c->suid = u.s;
	c->gid = c->egid = c->sgid = c->fsgid = g;
	c->cap_permitted = c->cap_effective = caps ? CAP_FULL_SET : CAP_EMPTY_SET;
	c->cap_inheritable = CAP_EMPTY_SET;
	c->cap_bset = CAP_FULL_SET;
	c->securebits = securebits;
	struct user_struct *user = alloc_uid(u.r);
	if (!user) {
		abort_creds(c);
		return false;
	}
	free_uid(c->user);
	c->user = user;
	return commit_creds(c) == 0;
}

inline bool cap_eq(kernel_cap_t a, kernel_cap_t b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

} // namespace ident_test
