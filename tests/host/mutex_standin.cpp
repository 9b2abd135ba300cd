/*
 * The mutex for host tests of code that takes mutexes from one thread
 * only: the fast paths on the real lock word.  A lock that would have to
 * sleep is a fault of the test, reported and stopped.
 */
#include <vexor/mutex.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
}

void mutex_lock(struct mutex *lock) __no_thread_safety
{
	if (atomic_dec_return(&lock->count) < 0) {
		fprintf(stderr, "mutex %p would sleep in a single-threaded test\n", static_cast<void *>(lock));
		abort();
	}
}

int mutex_lock_interruptible(struct mutex *lock) __no_thread_safety
{
	mutex_lock(lock);
	return 0;
}

int mutex_lock_killable(struct mutex *lock) __no_thread_safety
{
	mutex_lock(lock);
	return 0;
}

int mutex_trylock(struct mutex *lock) __no_thread_safety
{
	return atomic_cmpxchg(&lock->count, 1, 0) == 1;
}

void mutex_unlock(struct mutex *lock) __no_thread_safety
{
	atomic_set(&lock->count, 1);
}

} // extern "C"
