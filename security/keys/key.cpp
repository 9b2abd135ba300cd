/*
 * The key retention service, as far as every task creation and exit needs
 * it: credentials take and drop references on their keyrings, and a task
 * that changes its fsuid or fsgid tells its thread keyring.  No key can be
 * made yet (the calls that make keys come with the service), so every key
 * pointer of a credentials record is null: these are the fast paths for a
 * null key and a task without keyrings.  A key that is not null can only
 * come from corrupted memory, and stops the system.  The service fills
 * this file in.
 */
#include <vexor/bug.h>
#include <vexor/key.h>
#include <vexor/printk.h>

namespace {

[[noreturn]] void no_key_can_exist(const char *what, const struct key *key)
{
	printk(KERN_EMERG "%s(%p): no key can exist before the key service\n", what, key);
	BUG();
}

} // namespace

extern "C" {

struct key *key_get(struct key *key)
{
	if (key)
		no_key_can_exist("key_get", key);
	return nullptr;
}

void key_put(struct key *key)
{
	if (key)
		no_key_can_exist("key_put", key);
}

/* Only a thread keyring follows the fsuid and fsgid, and no task has one. */
void key_fsuid_changed(struct task_struct *)
{
}

void key_fsgid_changed(struct task_struct *)
{
}

} // extern "C"
