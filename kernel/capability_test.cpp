/*
 * Tests of the capability calls and rules, each in a child of process 1
 * whose credentials the rows set: capget's version handling and targets,
 * capset's permission rows, the capability sets after each kind of uid
 * change (with the secure bits that change the rule), the secure-bit
 * locks and the bounding set through prctl, and the exec rule for a
 * set-uid-root program without file capabilities.
 */
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/string.h>
#include <vexor/syscalls.h>
#include <uapi/capability.h>
#include <uapi/prctl.h>
#include <asm/ktest_user_window.h>
#include "ident_test_util.h"

using namespace ident_test;

namespace {

constexpr u32 none = 0xFFFFFFFFu;

struct alignas(8192) user_area {
	struct __user_cap_header_struct hdr;
	struct __user_cap_data_struct data[3];
};

user_area ua;

unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

kernel_cap_t caps(u32 lo, u32 hi)
{
	return (kernel_cap_t){ { lo, hi } };
}

void put_data(unsigned int i, u32 eff, u32 perm, u32 inh)
{
	ua.data[i] = { eff, perm, inh };
}

void capget_child(struct ktest *t, void *)
{
	KT_ASSERT(t, set_ids({ 0, 0, 0 }, 0, true));
	static const struct {
		const char *what;
		u32 version;
		bool data;
		long want;
		u32 header_after;
		unsigned int records;
	} rows[] = {
		{ "probe with an unknown version", 0x12345678, false, 0, _LINUX_CAPABILITY_VERSION_3, 0 },
		{ "probe with a known version", _LINUX_CAPABILITY_VERSION_1, false, 0, _LINUX_CAPABILITY_VERSION_1, 0 },
		{ "unknown version with data", 0x12345678, true, -EINVAL, _LINUX_CAPABILITY_VERSION_3, 0 },
		{ "version 1: one record", _LINUX_CAPABILITY_VERSION_1, true, 0, _LINUX_CAPABILITY_VERSION_1, 1 },
		{ "version 2: two records", _LINUX_CAPABILITY_VERSION_2, true, 0, _LINUX_CAPABILITY_VERSION_2, 2 },
		{ "version 3: two records", _LINUX_CAPABILITY_VERSION_3, true, 0, _LINUX_CAPABILITY_VERSION_3, 2 },
	};
	for (const auto &r : rows) {
		ua.hdr = { r.version, 0 };
		memset(ua.data, 0x55, sizeof(ua.data));
		long got = sys_capget(uaddr(&ua.hdr), r.data ? uaddr(ua.data) : 0);
		unsigned int records = 0;
		while (records < 3 && ua.data[records].effective != 0x55555555u)
			records++;
		if (got != r.want || ua.hdr.version != r.header_after || records != r.records)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, header %#x, %u records", r.what, got,
				   ua.hdr.version, records);
	}
	/* A root task's full sets, the high word holding capabilities 32 to 37. */
	KT_EXPECT(t, ua.data[0].effective == 0xFFFFFFFFu && ua.data[0].permitted == 0xFFFFFFFFu);
	KT_EXPECT(t, ua.data[1].effective == 0x3F && ua.data[1].inheritable == 0);

	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, -1 };
	KT_EXPECT_EQ(t, sys_capget(uaddr(&ua.hdr), uaddr(ua.data)), -EINVAL);
	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, 0x7ffff };
	KT_EXPECT_EQ(t, sys_capget(uaddr(&ua.hdr), uaddr(ua.data)), -ESRCH);
	/* Process 1 keeps its sets whatever the child did to its own. */
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, 1 };
	KT_EXPECT_EQ(t, sys_capget(uaddr(&ua.hdr), uaddr(ua.data)), 0);
	KT_EXPECT_EQ(t, ua.data[0].permitted, 0xFFFFFFFFu);
	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, 0 };
	KT_EXPECT_EQ(t, sys_capget(uaddr(&ua.hdr), uaddr(ua.data)), 0);
	KT_EXPECT_EQ(t, ua.data[0].permitted, 0u);
	KT_EXPECT_EQ(t, sys_capget(USER_ADDR_LIMIT - 4, uaddr(ua.data)), -EFAULT);
}

void capset_child(struct ktest *t, void *)
{
	KT_ASSERT(t, set_ids({ 0, 0, 0 }, 0, true));
	const u32 kill = 1u << CAP_KILL, setpcap = 1u << CAP_SETPCAP;
	/* Steps in order: each starts from what the ones before left. */
	const struct {
		const char *what;
		u32 version;
		int pid;
		u32 eff0, perm0, inh0, eff1, perm1, inh1;
		long want;
		kernel_cap_t eff_after, perm_after;
	} steps[] = {
		{ "another process", _LINUX_CAPABILITY_VERSION_3, 1, 0, 0, 0, 0, 0, 0, -EPERM,
		  CAP_FULL_SET, CAP_FULL_SET },
		{ "version 1 clears 32 and up", _LINUX_CAPABILITY_VERSION_1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0x3F,
		  0x3F, 0, 0, caps(0xFFFFFFFFu, 0), caps(0xFFFFFFFFu, 0) },
		{ "effective beyond permitted", _LINUX_CAPABILITY_VERSION_3, 0, 0xFFFFFFFFu, kill | setpcap, 0, 0, 0, 0,
		  -EPERM, caps(0xFFFFFFFFu, 0), caps(0xFFFFFFFFu, 0) },
		{ "down to kill and setpcap", _LINUX_CAPABILITY_VERSION_3, 0, kill | setpcap, kill | setpcap, 0, 0, 0,
		  0, 0, caps(kill | setpcap, 0), caps(kill | setpcap, 0) },
		{ "permitted cannot grow back, even with CAP_SETPCAP", _LINUX_CAPABILITY_VERSION_3, 0, kill | setpcap,
		  kill | setpcap | 1u, 0, 0, 0, 0, -EPERM, caps(kill | setpcap, 0), caps(kill | setpcap, 0) },
		{ "inheritable beyond permitted with CAP_SETPCAP", _LINUX_CAPABILITY_VERSION_3, 0, kill | setpcap,
		  kill | setpcap, 1u, 0, 0, 0, 0, caps(kill | setpcap, 0), caps(kill | setpcap, 0) },
		{ "without CAP_SETPCAP", _LINUX_CAPABILITY_VERSION_3, 0, kill, kill, 1u, 0, 0, 0, 0, caps(kill, 0),
		  caps(kill, 0) },
		{ "inheritable beyond permitted without it", _LINUX_CAPABILITY_VERSION_3, 0, kill, kill, 1u | 2u, 0, 0,
		  0, -EPERM, caps(kill, 0), caps(kill, 0) },
	};
	for (const auto &s : steps) {
		ua.hdr = { s.version, s.pid };
		put_data(0, s.eff0, s.perm0, s.inh0);
		put_data(1, s.eff1, s.perm1, s.inh1);
		long got = sys_capset(uaddr(&ua.hdr), uaddr(ua.data));
		const struct cred *c = current_cred();
		if (got != s.want || !cap_eq(c->cap_effective, s.eff_after) || !cap_eq(c->cap_permitted, s.perm_after))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, effective %#x:%#x permitted %#x:%#x", s.what, got,
				   c->cap_effective.cap[1], c->cap_effective.cap[0], c->cap_permitted.cap[1],
				   c->cap_permitted.cap[0]);
	}
	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, 0 };
	KT_EXPECT_EQ(t, sys_capset(uaddr(&ua.hdr), USER_ADDR_LIMIT - 4), -EFAULT);
}

} // namespace

KTEST(capability, capget_versions_probe_and_targets, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, capget_child);
}

KTEST(capability, capset_never_grows_permitted_and_bounds_inheritable, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, capset_child);
}

namespace {

enum class call { setuid, setreuid, setresuid, setfsuid };

void fixup_child(struct ktest *t, void *)
{
	const kernel_cap_t full = CAP_FULL_SET, empty = CAP_EMPTY_SET;
	const kernel_cap_t no_fs = cap_drop(CAP_FULL_SET, CAP_FS_SET);
	const struct {
		const char *what;
		ident_ids start;
		unsigned int securebits;
		call c;
		u32 a, b, d;
		kernel_cap_t perm, eff;
	} rows[] = {
		{ "root leaves uid 0", { 0, 0, 0 }, 0, call::setuid, 1000, 0, 0, empty, empty },
		{ "keep-caps keeps permitted only", { 0, 0, 0 }, SECBIT_KEEP_CAPS, call::setuid, 1000, 0, 0, full,
		  empty },
		{ "no fix-up keeps both", { 0, 0, 0 }, SECBIT_NO_SETUID_FIXUP, call::setuid, 1000, 0, 0, full, full },
		{ "effective uid away from 0", { 0, 0, 0 }, 0, call::setresuid, none, 1000, none, full, empty },
		{ "effective uid back to 0", { 0, 1000, 0 }, 0, call::setresuid, none, 0, none, full, full },
		{ "setreuid away from every 0", { 0, 0, 0 }, 0, call::setreuid, 1000, 1000, 0, empty, empty },
		{ "setreuid keeps a real 0", { 0, 0, 0 }, 0, call::setreuid, none, 1000, 0, full, empty },
		{ "real away, effective stays 0", { 0, 0, 0 }, 0, call::setresuid, 1000, none, none, full, full },
		{ "fs uid away from 0", { 0, 0, 0 }, 0, call::setfsuid, 1000, 0, 0, full, no_fs },
	};
	for (const auto &r : rows) {
		KT_ASSERT(t, set_ids(r.start, 0, true, r.securebits));
		/* A start away from uid 0 has its effective set already cleared by the same rule. */
		if (r.start.e != 0) {
			struct cred *c = prepare_creds();
			KT_ASSERT(t, c != nullptr);
			c->cap_effective = CAP_EMPTY_SET;
			(void)commit_creds(c);
		}
		long got = r.c == call::setuid	   ? sys_setuid(r.a)
			   : r.c == call::setreuid ? sys_setreuid(r.a, r.b)
			   : r.c == call::setresuid ? sys_setresuid(r.a, r.b, r.d)
						    : (sys_setfsuid(r.a), 0);
		const struct cred *c = current_cred();
		if (got != 0 || !cap_eq(c->cap_permitted, r.perm) || !cap_eq(c->cap_effective, r.eff))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, permitted %#x:%#x effective %#x:%#x", r.what, got,
				   c->cap_permitted.cap[1], c->cap_permitted.cap[0], c->cap_effective.cap[1],
				   c->cap_effective.cap[0]);
	}
	/* The file-system capabilities come back with fs uid 0, and only those. */
	KT_EXPECT_EQ(t, sys_setfsuid(0), 1000);
	KT_EXPECT(t, cap_eq(current_cred()->cap_effective, CAP_FULL_SET));
	KT_EXPECT(t, cap_raised(no_fs, CAP_KILL) && !cap_raised(no_fs, CAP_DAC_OVERRIDE) &&
			     !cap_raised(no_fs, CAP_MAC_OVERRIDE) && cap_raised(no_fs, CAP_SYS_ADMIN));
}

} // namespace

KTEST(capability, uid_changes_fix_up_the_sets, KTEST_STAGE_LATE)
{
	run_in_child(t, fixup_child);
}

namespace {

void securebits_child(struct ktest *t, void *)
{
	KT_ASSERT(t, set_ids({ 0, 0, 0 }, 0, true));
	const unsigned long noroot = 1, noroot_locked = 2;
	static const struct {
		const char *what;
		int option;
		unsigned long a2;
		long want;
	} steps[] = {
		{ "a bit outside the six", PR_SET_SECUREBITS, 0x40, -EPERM },
		{ "keep-caps through its own call", PR_SET_KEEPCAPS, 1, 0 },
		{ "reads back", PR_GET_KEEPCAPS, 0, 1 },
		{ "keep-caps 2", PR_SET_KEEPCAPS, 2, -EINVAL },
		{ "set no-root and its lock", PR_SET_SECUREBITS, noroot | noroot_locked, 0 },
		{ "reads back", PR_GET_SECUREBITS, 0, (long)(noroot | noroot_locked) },
		{ "a locked bit cannot change", PR_SET_SECUREBITS, noroot_locked, -EPERM },
		{ "a lock cannot be cleared", PR_SET_SECUREBITS, noroot, -EPERM },
		{ "other bits still may", PR_SET_SECUREBITS, noroot | noroot_locked | SECBIT_KEEP_CAPS_LOCKED, 0 },
		{ "keep-caps is locked now", PR_SET_KEEPCAPS, 1, -EPERM },
		{ "bounding set has 21", PR_CAPBSET_READ, CAP_SYS_ADMIN, 1 },
		{ "drop 21", PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0 },
		{ "bounding set lost 21", PR_CAPBSET_READ, CAP_SYS_ADMIN, 0 },
		{ "no capability 38", PR_CAPBSET_READ, 38, -EINVAL },
		{ "no capability 38 to drop", PR_CAPBSET_DROP, 38, -EINVAL },
	};
	for (const auto &s : steps) {
		long got = sys_prctl(s.option, s.a2, 0, 0, 0);
		if (got != s.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", s.what, got, s.want);
	}
	KT_EXPECT(t, !cap_raised(current_cred()->cap_bset, CAP_SYS_ADMIN));

	/* An inheritable capability outside the bounding set is refused, even a permitted one. */
	ua.hdr = { _LINUX_CAPABILITY_VERSION_3, 0 };
	put_data(0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u << CAP_SYS_ADMIN);
	put_data(1, 0x3F, 0x3F, 0);
	KT_EXPECT_EQ(t, sys_capset(uaddr(&ua.hdr), uaddr(ua.data)), -EPERM);
	put_data(0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u << CAP_KILL);
	KT_EXPECT_EQ(t, sys_capset(uaddr(&ua.hdr), uaddr(ua.data)), 0);

	/* Without CAP_SETPCAP neither the bounding set nor the bits move. */
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	KT_EXPECT_EQ(t, sys_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), -EPERM);
	KT_EXPECT_EQ(t, sys_prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS, 0, 0, 0), -EPERM);
	KT_EXPECT_EQ(t, sys_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), 0);
}

void exec_rule_child(struct ktest *t, void *)
{
	/*
	 * A set-uid-root program, no file capabilities, run by user 1000 with
	 * one inheritable capability.  The rule raises the sets in every row
	 * (and says so, and drops the personality bits); an unsafe exec then
	 * falls back to the caller's ids and its (empty) permitted set.
	 */
	KT_ASSERT(t, set_ids({ 1000, 1000, 1000 }, 100, false));
	struct cred *c = prepare_creds();
	KT_ASSERT(t, c != nullptr);
	c->cap_inheritable = caps(1u << CAP_KILL, 0);
	c->cap_bset = cap_drop(CAP_FULL_SET, caps(1u << CAP_SYS_BOOT, 0));
	(void)commit_creds(c);

	static const struct {
		const char *what;
		unsigned int unsafe;
		u32 euid_after;
		bool raised;
	} rows[] = {
		{ "untraced: bounding | inheritable", 0, 0, true },
		{ "traced by a tracer without the capability: no privilege", LSM_UNSAFE_PTRACE, 1000, false },
		{ "traced by a tracer with the capability", LSM_UNSAFE_PTRACE_CAP, 0, true },
		{ "no new privileges", LSM_UNSAFE_NO_NEW_PRIVS, 1000, false },
	};
	for (const auto &r : rows) {
		struct cred *n = prepare_exec_creds();
		KT_ASSERT(t, n != nullptr);
		n->euid = 0;	/* the loader's set-uid step */
		n->securebits |= SECBIT_KEEP_CAPS;
		cap_exec_request req = { .dentry = nullptr, .mnt_nosuid = false, .filename = "prog",
					 .unsafe = r.unsafe, .cred = n, .per_clear = 0, .cap_effective = false };
		int ret = cap_exec_set_creds(&req);
		const kernel_cap_t want = r.raised ? cap_combine(current_cred()->cap_bset, caps(1u << CAP_KILL, 0))
						   : CAP_EMPTY_SET;
		if (ret != 0 || n->euid != r.euid_after || n->suid != n->euid || n->fsuid != n->euid ||
		    !cap_eq(n->cap_permitted, want) || !cap_eq(n->cap_effective, want) ||
		    !req.cap_effective || (n->securebits & SECBIT_KEEP_CAPS) || req.per_clear != 0x740000)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d euid %u permitted %#x:%#x effective %#x:%#x", r.what,
				   ret, n->euid, n->cap_permitted.cap[1], n->cap_permitted.cap[0],
				   n->cap_effective.cap[1], n->cap_effective.cap[0]);
		abort_creds(n);
	}
}

} // namespace

KTEST(capability, secure_bit_locks_and_the_bounding_set, KTEST_STAGE_LATE)
{
	ktest_user_window w(&ua, sizeof(ua));
	run_in_child(t, securebits_child);
}

KTEST(capability, exec_of_a_setuid_root_program_raises_bounding_and_inheritable, KTEST_STAGE_LATE)
{
	run_in_child(t, exec_rule_child);
}
