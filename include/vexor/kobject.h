/*
 * kobjects: the reference-counted, named objects behind the directories
 * of sysfs, with their type tables (kobj_type), the sets of objects that
 * share a parent directory (kset), and the uevents that tell user space
 * an object was added, removed, changed or moved.  The subsystem that
 * embeds a kobject allocates the record and frees it in its type's
 * release.
 *
 * Locks: a kset's list_lock guards its member list; uevent_sock_mutex
 * numbers and sends uevents.  Adding, deleting, renaming and moving one
 * object are serialised by the embedding subsystem.  The last put of an
 * object that is in sysfs must come from a context that may sleep.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/kobject_ns.h>
#include <vexor/kref.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/spinlock.h>
#include <vexor/sysfs.h>
#include <vexor/types.h>

#include <stdarg.h>

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32      /* variables of one uevent */
#define UEVENT_BUFFER_SIZE 2048 /* text of one uevent's variables */

struct kernfs_node;
struct kset;
struct kobj_uevent_env;
struct sk_buff;

/* Uevent actions: the number is the action argument, the text its name. */
enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_MAX
};

struct kobject {
	const char *name;               /* owned; freed at the final put */
	struct list_head entry;         /* (kset->list_lock) in the set's member list */
	struct kobject *parent;         /* referenced while in sysfs */
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *dir_node;   /* the sysfs directory while in sysfs */
	struct kref refcount;
	unsigned int initialized : 1;
	unsigned int in_sysfs : 1;
	unsigned int add_uevent_sent : 1;
	unsigned int remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1; /* set by the embedding subsystem: no uevents */
};

/*
 * The type of an object.  release frees the embedding record when the
 * last reference goes; without it nothing frees it, which is reported.
 * sysfs_ops serves the object's attribute files; default_attrs (null
 * terminated) are made as files when the object is added.  child_ns_type
 * gives the namespace type its children's tags belong to, namespace the
 * object's own tag; both may be null.
 */
struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
	const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
	const void *(*namespace_)(struct kobject *kobj);
};

/*
 * A set's uevent hooks, each optional: filter returns 0 to drop an event;
 * name gives the SUBSYSTEM value (null drops the event); uevent adds
 * variables with add_uevent_var and returns 0 or an error that cancels
 * the event.  They run in process context and may sleep.
 */
struct kset_uevent_ops {
	int (*filter)(struct kset *kset, struct kobject *kobj);
	const char *(*name)(struct kset *kset, struct kobject *kobj);
	int (*uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kset {
	struct list_head list;          /* (list_lock) members */
	spinlock_t list_lock;
	struct kobject kobj;            /* the set's own directory */
	const struct kset_uevent_ops *uevent_ops;
};

/* One uevent's variables.  One slot more than the variables, so the list always ends in null. */
struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP + 1];
	int envp_count;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

/* An attribute file of a plain kobject. */
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct sysfs_ops kobj_sysfs_ops;
extern const struct kobj_type kset_ktype;
extern const struct kobj_type dynamic_kobj_ktype;

/* /sys/kernel, for other subsystems' directories. */
extern struct kobject *kernel_kobj;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern u64 uevent_seqnum;        /* (uevent_sock_mutex) the last number given out */
extern struct mutex uevent_sock_mutex;

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
[[nodiscard]] int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
				       const char *fmt, ...) __printf(4, 5);
[[nodiscard]] int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
[[nodiscard]] int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
void kobject_del(struct kobject *kobj);

struct kobject *kobject_create(void);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);

[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);

struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);

const void *kobject_namespace(struct kobject *kobj);
/* The path below /sys ("/a/b/c"), allocated with gfp_mask; the caller frees it.  Null on failure. */
char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj);
/* The member of that name with a reference taken, or null. */
struct kobject *kset_find_obj(struct kset *kset, const char *name);

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);

[[nodiscard]] int kobject_uevent(struct kobject *kobj, enum kobject_action action);
[[nodiscard]] int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
[[nodiscard]] int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);
[[nodiscard]] int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
/* Whether a uevent datagram is withheld from the receiving socket sk. */
int kobj_bcast_filter(struct sock *sk, struct sk_buff *skb, void *data);
struct usermodehelper_info;
/* The clean-up hook of a uevent helper request: frees the kobj_uevent_env it carries. */
void cleanup_uevent_env(struct usermodehelper_info *info);

#ifdef CONFIG_KTEST
/*
 * Test equipment: called, under uevent_sock_mutex, with every uevent that
 * was numbered, where a listening socket would get its datagram.
 */
extern void (*uevent_ktest_tap)(struct kobject *kobj, const char *action, const char *devpath,
				const struct kobj_uevent_env *env);
#endif

#ifdef __cplusplus
}
#endif

static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
	kobject_put(&k->kobj);
}

static inline const struct kobj_type *get_ktype(struct kobject *kobj)
{
	return kobj->ktype;
}
