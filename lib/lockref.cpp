/*
 * lockref operations: each one takes the lockref's spin lock, changes the
 * count under it and releases it, except the _or_lock forms, which return
 * with the lock still held when they decline.  Relies on vexor/spinlock.h.
 */
#include <vexor/lockref.h>
#include <vexor/bug.h>

extern "C" {

void lockref_get(struct lockref *l)
{
	raw_spin_lock(&l->lock);
	l->count++;
	raw_spin_unlock(&l->lock);
}

int lockref_get_not_zero(struct lockref *l)
{
	int r = 0;
	raw_spin_lock(&l->lock);
	if (l->count > 0) {
		l->count++;
		r = 1;
	}
	raw_spin_unlock(&l->lock);
	return r;
}

int lockref_get_not_dead(struct lockref *l)
{
	int r = 0;
	raw_spin_lock(&l->lock);
	if (l->count >= 0) {
		l->count++;
		r = 1;
	}
	raw_spin_unlock(&l->lock);
	return r;
}

int lockref_get_or_lock(struct lockref *l)
{
	raw_spin_lock(&l->lock);
	if (l->count <= 0)
		return 0;
	l->count++;
	raw_spin_unlock(&l->lock);
	return 1;
}

int lockref_put_or_lock(struct lockref *l)
{
	raw_spin_lock(&l->lock);
	if (l->count <= 1)
		return 0;
	l->count--;
	raw_spin_unlock(&l->lock);
	return 1;
}

int lockref_put_return(struct lockref *)
{
	return -1;
}

void lockref_mark_dead(struct lockref *l)
{
	BUG_ON(!raw_spin_is_locked(&l->lock));
	l->count = LOCKREF_DEAD;
}

} // extern "C"
