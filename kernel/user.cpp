/*
 * Per-user accounting records, found through a 128-bucket hash of the uid.
 * root_user lives for ever; other records come with the first alloc_uid of
 * their uid and go with the last free_uid.  The hash lock is always taken
 * with interrupts off because free_uid runs from RCU callbacks, and the
 * final drop takes the lock together with the decrement so that no lookup
 * finds a record whose count reached zero.
 */
#include <vexor/cred.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/key.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>

namespace {

constexpr unsigned int uidhash_bits = 7;
constexpr unsigned int uidhash_size = 1u << uidhash_bits;

struct hlist_head uidhash_table[uidhash_size];
DEFINE_SPINLOCK(uidhash_lock);
struct kmem_cache *uid_cachep;

struct hlist_head *uidhashentry(kuid_t uid)
{
	return &uidhash_table[((uid >> uidhash_bits) + uid) & (uidhash_size - 1)];
}

void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent)
{
	hlist_add_head(&up->uidhash_node, hashent);
}

/* Caller holds uidhash_lock. */
struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;
	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			atomic_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

/* Called with uidhash_lock held and interrupts off (flags saved); releases both. */
void free_user(struct user_struct *up, unsigned long flags) __releases(uidhash_lock)
{
	hlist_del_init(&up->uidhash_node);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	key_put(up->uid_keyring);
	key_put(up->session_keyring);
	kmem_cache_free(uid_cachep, up);
}


} // namespace

extern "C" {

int __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &h : uidhash_table)
		INIT_HLIST_HEAD(&h);

	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	uid_hash_insert(&root_user, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return 0;
}
subsys_initcall(uid_cache_init);


struct user_struct root_user = {
	.__count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1),
	.sigpending = ATOMIC_INIT(0),
	.inotify_watches = ATOMIC_INIT(0),
	.inotify_devs = ATOMIC_INIT(0),
	.fanotify_listeners = ATOMIC_INIT(0),
	.epoll_watches = ATOMIC_INIT(0),
	.locked_shm = 0,
	.uid_keyring = nullptr,
	.session_keyring = nullptr,
	.uidhash_node = { nullptr, nullptr },
	.uid = GLOBAL_ROOT_UID,
};

struct user_struct *find_user(kuid_t uid)
{
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return ret;
}

void free_uid(struct user_struct *up)
{
	if (!up)
		return;

	unsigned long flags;
	local_irq_save(flags);
	if (atomic_dec_and_lock(&up->__count, &uidhash_lock))
		free_user(up, flags);
	else
		local_irq_restore(flags);
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);

	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *up = uid_hash_find(uid, hashent);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	if (up)
		return up;

	auto *fresh = static_cast<struct user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
	if (!fresh)
		return nullptr;
	fresh->uid = uid;
	atomic_set(&fresh->__count, 1);

	/* Another task may have made the record meanwhile: keep the first. */
	spin_lock_irqsave(&uidhash_lock, flags);
	up = uid_hash_find(uid, hashent);
	if (up) {
		spin_unlock_irqrestore(&uidhash_lock, flags);
		key_put(fresh->uid_keyring);
		key_put(fresh->session_keyring);
		kmem_cache_free(uid_cachep, fresh);
		return up;
	}
	uid_hash_insert(fresh, hashent);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return fresh;
}

} // extern "C"
