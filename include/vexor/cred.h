/*
 * Credentials: the ids, capabilities, keys, per-user record and group list
 * a task acts under.  A record in use is never changed: copy it with
 * prepare_creds, edit the copy and install it with commit_creds (or drop
 * it with abort_creds).  The supplementary group lists and the per-user
 * records are here too.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/capability.h>
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/rcupdate.h>
#include <vexor/uidgid.h>

struct key;
struct task_struct;
struct user_namespace;

/* Gids per block of a group list; lists up to NGROUPS_SMALL use the inline block. */
#define NGROUPS_SMALL		32
#define NGROUPS_PER_BLOCK	1024
/* The most groups setgroups accepts. */
#define NGROUPS_MAX		65536

struct group_info {
	atomic_t usage;
	int ngroups;
	int nblocks;
	kgid_t small_block[NGROUPS_SMALL];
	kgid_t *blocks[];
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

/* The accounting record of one uid, found through the uid hash. */
struct user_struct {
	atomic_t __count;
	atomic_t processes;
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t fanotify_listeners;
	atomic_t epoll_watches;
	unsigned long locked_shm;
	struct key *uid_keyring;
	struct key *session_keyring;
	struct hlist_node uidhash_node;
	kuid_t uid;
};

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	struct rcu_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cred init_cred;
extern struct group_info init_groups;
extern struct user_struct root_user;

void __put_cred(struct cred *cred);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
int copy_creds(struct task_struct *task, unsigned long clone_flags);
void exit_creds(struct task_struct *task);
const struct cred *get_task_cred(struct task_struct *task);
struct cred *prepare_kernel_cred(struct task_struct *task);
struct cred *cred_alloc_blank(void);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *ctx);
void cred_init(void);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);

struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);

#ifdef __cplusplus
}
#endif

/*
 * The current task's acting and objective credentials (need the task record,
 * include <vexor/sched.h>).  Only the task itself replaces them, so it reads
 * them without RCU.
 */
#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_fsuid() (current_cred()->fsuid)
#define current_user() (current_cred()->user)

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	return get_new_cred(const_cast<struct cred *>(cred));
}

static inline void put_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (atomic_dec_and_test(&c->usage))
		__put_cred(c);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}
