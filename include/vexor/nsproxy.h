/*
 * The namespace set of a task.  Only mount namespaces exist besides the
 * initial ones.
 */
#pragma once

#include <vexor/atomic.h>

struct task_struct;
struct pid_namespace;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct net;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct nsproxy init_nsproxy;

[[nodiscard]] int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);
struct user_namespace;
struct fs_struct;
struct cred;
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs);
/* Joins the namespace of a namespace file (nstype 0: of any kind): 0 or an error. */
long SyS_setns(int fd, int nstype);
long sys_setns(int fd, int nstype);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp,
					     struct cred *new_cred, struct fs_struct *new_fs);

#ifdef __cplusplus
}
#endif

static inline void get_nsproxy(struct nsproxy *ns)
{
	atomic_inc(&ns->count);
}

static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
