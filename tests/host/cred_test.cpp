// Credentials, group lists, per-user records and the capability test, over
// malloc-backed object caches, an RCU queue the test drains and a current
// task of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>

#include "host_printk.h"
#include "host_kmalloc.h"
/* The kernel's signal sets are not the C library's (as in host_rename.h). */
#define sigset_t vx_sigset_t
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/user_namespace.h>
#include <asm/uaccess.h>

extern "C" long sys_getgroups(long gidsetsize, unsigned long grouplist);
extern "C" long sys_setgroups(long gidsetsize, unsigned long grouplist);
extern "C" int uid_cache_init(void);

namespace {

task_struct test_task;
std::vector<rcu_head *> rcu_queue;

struct bug_trap : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct host_cache {
	size_t size;
	long live = 0;
};

/* host_kmalloc's bookkeeping is not thread-safe; the racing creators allocate from two threads. */
std::mutex alloc_lock;

void drain_rcu()
{
	auto q = std::move(rcu_queue);
	rcu_queue.clear();
	for (rcu_head *h : q)
		h->func(h);
}

} // namespace

extern "C" {

struct task_struct *get_current(void)
{
	return &test_task;
}

void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	throw bug_trap(std::string(file) + ":" + std::to_string(line));
}

[[noreturn]] void panic(const char *fmt, ...)
{
	char b[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(b, sizeof(b), fmt, ap);
	va_end(ap);
	throw bug_trap(b);
}

int _atomic_dec_and_lock(atomic_t *counter, struct raw_spinlock *lock)
{
	if (atomic_add_unless(counter, -1, 1))
		return 0;
	raw_spin_lock(lock);
	if (atomic_dec_and_test(counter))
		return 1;
	raw_spin_unlock(lock);
	return 0;
}

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	rcu_queue.push_back(head);
}

struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(void *))
{
	return reinterpret_cast<kmem_cache *>(new host_cache{ size });
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	std::lock_guard<std::mutex> g(alloc_lock);
	auto *c = reinterpret_cast<host_cache *>(cache);
	void *p = kmalloc(c->size, flags);
	if (p)
		c->live++;
	return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	std::lock_guard<std::mutex> g(alloc_lock);
	reinterpret_cast<host_cache *>(cache)->live--;
	kfree(obj);
}

int overflowgid = 65534;
int suid_dumpable;
int dumpable_set_to = -1;
void set_dumpable(struct mm_struct *, int value) { dumpable_set_to = value; }
struct key *key_get(struct key *key) { return key; }
void key_put(struct key *) {}
void key_fsuid_changed(struct task_struct *) {}
void key_fsgid_changed(struct task_struct *) {}
int install_thread_keyring_to_cred(struct cred *) { return 0; }

} // extern "C"

namespace {

class Cred : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		cred_init();
		uid_cache_init();
	}

	void SetUp() override
	{
		test_task.real_cred = get_cred(&init_cred);
		test_task.cred = get_cred(&init_cred);
		test_task.flags = 0;
		test_task.pdeath_signal = 17;
		test_task.mm = nullptr;
		host_kmalloc::fail_after(-1);
	}

	void TearDown() override
	{
		exit_creds(&test_task);
		drain_rcu();
	}

	/* Installs a copy of the current credentials changed by edit. */
	template <typename F>
	void commit_edited(F edit)
	{
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		edit(c);
		EXPECT_EQ(commit_creds(c), 0);
	}
};

TEST_F(Cred, PrepareCommitAndReleaseCountReferences)
{
	int init_usage = atomic_read(&init_cred.usage);
	int groups_usage = atomic_read(&init_groups.usage);

	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(atomic_read(&c->usage), 1);
	EXPECT_EQ(atomic_read(&init_groups.usage), groups_usage + 1);
	EXPECT_EQ(commit_creds(c), 0);
	EXPECT_EQ(test_task.cred, c);
	EXPECT_EQ(test_task.real_cred, c);
	EXPECT_EQ(atomic_read(&c->usage), 2);
	/* The task's two references on the old record are gone. */
	EXPECT_EQ(atomic_read(&init_cred.usage), init_usage - 2);

	/* Dropping the last references queues the release; the grace period frees. */
	const cred *held = get_cred(c);
	exit_creds(&test_task);
	EXPECT_TRUE(rcu_queue.empty());
	put_cred(held);
	EXPECT_EQ(rcu_queue.size(), 1u);
	drain_rcu();
	EXPECT_EQ(atomic_read(&init_groups.usage), groups_usage);
	test_task.real_cred = get_cred(&init_cred);
	test_task.cred = get_cred(&init_cred);
}

TEST_F(Cred, IdentityChangesResetParentDeathSignalAndDumpMode)
{
	struct {
		const char *what;
		void (*edit)(cred *);
		bool resets;
	} table[] = {
		{ "real uid only", [](cred *c) { c->uid = 5; }, false },
		{ "saved gid only", [](cred *c) { c->sgid = 5; }, false },
		{ "euid", [](cred *c) { c->euid = 5; }, true },
		{ "egid", [](cred *c) { c->egid = 5; }, true },
		{ "fsuid", [](cred *c) { c->fsuid = 5; }, true },
		{ "fsgid", [](cred *c) { c->fsgid = 5; }, true },
		{ "fewer permitted", [](cred *c) { cap_lower(&c->cap_permitted, CAP_KILL); }, false },
	};
	for (auto &row : table) {
		SetUp();
		test_task.mm = reinterpret_cast<mm_struct *>(&test_task);
		suid_dumpable = 2;
		dumpable_set_to = -1;
		commit_edited(row.edit);
		EXPECT_EQ(test_task.pdeath_signal, row.resets ? 0 : 17) << row.what;
		EXPECT_EQ(dumpable_set_to, row.resets ? 2 : -1) << row.what;
		TearDown();
	}

	/* Gaining a permitted capability also counts as a change. */
	SetUp();
	cred *c = prepare_creds();
	cap_lower(&c->cap_permitted, CAP_KILL);
	ASSERT_EQ(commit_creds(c), 0);
	test_task.pdeath_signal = 17;
	commit_edited([](cred *n) { cap_raise(&n->cap_permitted, CAP_KILL); });
	EXPECT_EQ(test_task.pdeath_signal, 0);
}

TEST_F(Cred, LifeCycleMisuseTraps)
{
	cred *c = prepare_creds();
	const cred *old = override_creds(c);
	EXPECT_EQ(test_task.cred, c);
	EXPECT_EQ(test_task.real_cred, old);
	/* Committing while an override is active is a kernel bug. */
	cred *d = prepare_creds();
	EXPECT_THROW(commit_creds(d), bug_trap);
	revert_creds(old);
	EXPECT_EQ(test_task.cred, old);

	atomic_set(&d->usage, 0);
	EXPECT_THROW(abort_creds(d), bug_trap);
	atomic_set(&d->usage, 1);
	abort_creds(d);
	abort_creds(c);
	drain_rcu();

	/* A record seen with references after its grace period panics. */
	cred *e = prepare_creds();
	put_cred(e);
	atomic_set(&e->usage, 1);
	EXPECT_THROW(drain_rcu(), bug_trap);
	put_group_info(e->group_info);
	free_uid(e->user);
	kfree(e);
}

TEST_F(Cred, CopyForForkAndThreads)
{
	task_struct child{};
	int processes = atomic_read(&root_user.processes);

	/* A thread of the same group shares the record. */
	ASSERT_EQ(copy_creds(&child, 0x00010000), 0);
	EXPECT_EQ(child.cred, test_task.cred);
	EXPECT_EQ(child.real_cred, test_task.cred);
	EXPECT_EQ(atomic_read(&root_user.processes), processes + 1);
	exit_creds(&child);

	/* A new process gets its own copy holding two references. */
	ASSERT_EQ(copy_creds(&child, 17), 0);
	EXPECT_NE(child.cred, test_task.cred);
	EXPECT_EQ(child.cred, child.real_cred);
	EXPECT_EQ(atomic_read(&child.cred->usage), 2);
	exit_creds(&child);

	EXPECT_EQ(copy_creds(&child, 0x10000000 | 17), -EINVAL);
	host_kmalloc::fail_after(0);
	EXPECT_EQ(copy_creds(&child, 17), -ENOMEM);
	drain_rcu();
}

TEST_F(Cred, KernelCredsAndCapabilities)
{
	cred *k = prepare_kernel_cred(nullptr);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(atomic_read(&k->usage), 1);
	EXPECT_EQ(k->jit_keyring, 1);
	EXPECT_EQ(k->user, &root_user);
	EXPECT_EQ(k->cap_effective.cap[1], 0x3Fu);
	abort_creds(k);

	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	EXPECT_EQ(test_task.flags & 0x100u, 0x100u);
	test_task.flags = 0;
	commit_edited([](cred *c) { cap_lower(&c->cap_effective, CAP_SETGID); });
	EXPECT_FALSE(capable(CAP_SETGID));
	EXPECT_EQ(test_task.flags & 0x100u, 0u);
	EXPECT_THROW(capable(38), bug_trap);
}

TEST_F(Cred, GroupListsSortAndSearchAsUnsigned)
{
	std::mt19937 rng(7);
	for (int count : { 0, 1, 2, 32, 33, 1024, 1025, 2500 }) {
		group_info *gi = groups_alloc(count);
		ASSERT_NE(gi, nullptr);
		EXPECT_EQ(gi->nblocks, std::max(1, (count + 1023) / 1024));
		EXPECT_EQ(gi->blocks[0] == gi->small_block, count <= 32) << count;
		std::vector<kgid_t> ref;
		for (int i = 0; i < count; i++) {
			kgid_t g = rng() % 3 ? rng() % 5000 : 0x80000000u + rng() % 100;
			GROUP_AT(gi, i) = g;
			ref.push_back(g);
		}
		cred *c = prepare_creds();
		set_groups(c, gi);
		std::sort(ref.begin(), ref.end());
		for (int i = 0; i < count; i++)
			ASSERT_EQ(GROUP_AT(gi, i), ref[i]) << count << " at " << i;
		for (kgid_t probe : { 0u, 1u, 4999u, 0x80000000u, 0x80000063u, 0xFFFFFFFEu })
			EXPECT_EQ(groups_search(gi, probe), std::binary_search(ref.begin(), ref.end(), probe) ? 1 : 0);
		ASSERT_EQ(commit_creds(c), 0);
		put_group_info(gi);
		if (count) {
			EXPECT_EQ(in_group_p(ref[0]), 1);
		}
	}
	EXPECT_EQ(groups_search(nullptr, 0), 0);
	/* The fsgid is a member even with an empty list. */
	commit_edited([](cred *c) { c->fsgid = 77; });
	EXPECT_EQ(in_group_p(77), 1);
	EXPECT_EQ(in_egroup_p(77), 0);

	host_kmalloc::fail_after(2); /* header and first page succeed, second page fails */
	EXPECT_EQ(groups_alloc(2048), nullptr);
	host_kmalloc::fail_after(-1);
}

TEST_F(Cred, GetAndSetGroupsCalls)
{
	std::vector<u32> in = { 30, 10, 20 };
	auto uaddr = [](const void *p) { return reinterpret_cast<unsigned long>(p); };
	ASSERT_EQ(sys_setgroups(3, uaddr(in.data())), 0);
	u32 out[4] = {};
	EXPECT_EQ(sys_getgroups(0, 0), 3);
	EXPECT_EQ(sys_getgroups(2, uaddr(out)), -EINVAL);
	EXPECT_EQ(sys_getgroups(-1, uaddr(out)), -EINVAL);
	ASSERT_EQ(sys_getgroups(4, uaddr(out)), 3);
	EXPECT_EQ(out[0], 10u);
	EXPECT_EQ(out[2], 30u);

	std::vector<u32> bad = { 1, 0xFFFFFFFFu };
	EXPECT_EQ(sys_setgroups(2, uaddr(bad.data())), -EINVAL);
	EXPECT_EQ(sys_setgroups(65537, uaddr(in.data())), -EINVAL);
	EXPECT_EQ(sys_setgroups(-1, uaddr(in.data())), -EINVAL);
	uaccess_fault_at = uaddr(in.data()) + 4;
	EXPECT_EQ(sys_setgroups(3, uaddr(in.data())), -EFAULT);
	uaccess_fault_at = UINTPTR_MAX;
	EXPECT_EQ(sys_getgroups(0, 0), 3) << "a failed call leaves the groups alone";

	std::vector<u32> big(65536, 5);
	EXPECT_EQ(sys_setgroups(65536, uaddr(big.data())), 0);
	EXPECT_EQ(sys_getgroups(0, 0), 65536);
	EXPECT_EQ(sys_setgroups(0, 0), 0);
	EXPECT_EQ(sys_getgroups(0, 0), 0);

	commit_edited([](cred *c) { cap_lower(&c->cap_effective, CAP_SETGID); });
	EXPECT_EQ(sys_setgroups(3, uaddr(in.data())), -EPERM);
}

TEST_F(Cred, PerUserRecords)
{
	EXPECT_EQ(find_user(0), &root_user);
	free_uid(&root_user);
	EXPECT_EQ(find_user(1000), nullptr);

	user_struct *a = alloc_uid(1000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(alloc_uid(1000), a);
	EXPECT_EQ(atomic_read(&a->__count), 2);
	/* uids 1000 and 1000 + 128 * 129 share a bucket. */
	user_struct *b = alloc_uid(1000 + 128 * 129);
	EXPECT_NE(b, a);
	EXPECT_EQ(find_user(1000), a);
	free_uid(a);
	free_uid(a);
	free_uid(a);
	EXPECT_EQ(find_user(1000), nullptr);
	EXPECT_EQ(find_user(1000 + 128 * 129), b);
	free_uid(b);
	free_uid(b);
	free_uid(nullptr);

	host_kmalloc::fail_after(0);
	EXPECT_EQ(alloc_uid(7), nullptr);
	host_kmalloc::fail_after(-1);

	/* Racing creators of one new uid end with one record, each holding a reference. */
	for (int round = 0; round < 50; round++) {
		user_struct *got[2];
		std::thread t1([&] { got[0] = alloc_uid(4242); });
		std::thread t2([&] { got[1] = alloc_uid(4242); });
		t1.join();
		t2.join();
		ASSERT_EQ(got[0], got[1]);
		EXPECT_EQ(atomic_read(&got[0]->__count), 2);
		free_uid(got[0]);
		free_uid(got[1]);
	}
}

} // namespace
