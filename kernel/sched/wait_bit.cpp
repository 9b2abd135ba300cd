/*
 * Waits on a bit of a word and on an atomic counter reaching zero, through
 * one table of shared wait queues hashed by (word address, bit).  Objects
 * need no queue of their own; the key in each entry filters out the
 * unrelated sleepers of a bucket.  Also the sleep actions the bit waits
 * call.  Relies on the wait queues, the scheduler's sleeps and jiffies.
 */
#include <vexor/wait_bit.h>
#include <vexor/wait.h>
#include <vexor/sched.h>
#include <vexor/jiffies.h>
#include <vexor/bitops.h>
#include <vexor/errno.h>
#include <vexor/compiler.h>
#include <asm/barrier.h>

namespace {

constexpr unsigned int bit_wait_table_bits = 8;

/* The buckets are constant-initialised: bit waits work from the first instruction. */
struct bit_wait_table {
	struct waitqueue_head heads[1u << bit_wait_table_bits];

	constexpr bit_wait_table() : heads{}
	{
		for (auto &h : heads)
			h.task_list = { &h.task_list, &h.task_list };
	}
};

constinit bit_wait_table bit_wait_table;

constexpr u32 hash_32(u32 val, unsigned int bits)
{
	return (val * 0x9e370001u) >> (32 - bits);
}

bool bit_is_set(const struct wait_bit_key *key)
{
	return test_bit((unsigned long)key->bit_nr, static_cast<const volatile unsigned long *>(key->flags));
}

/* The stack record of one bit or counter waiter: the current task, off every queue. */
void init_bit_queue(struct wait_bit_queue *q, void *word, int bit, wait_queue_func_t func)
{
	q->key.flags = word;
	q->key.bit_nr = bit;
	q->key.timeout = 0;
	q->wait.flags = 0;
	q->wait.task = get_current();
	q->wait.func = func;
	INIT_LIST_HEAD(&q->wait.entry);
}

bool interrupted(void)
{
	return signal_pending_state(get_current()->state, get_current()) != 0;
}

int bit_wait_sleep_timeout(struct wait_bit_key *key, long (*sleep)(long))
{
	unsigned long now = jiffies;

	if (interrupted())
		return 1;
	if (time_after_eq(now, key->timeout))
		return -EAGAIN;
	sleep((long)(key->timeout - now));
	return 0;
}

long plain_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

long plain_io_schedule_timeout(long timeout)
{
	return io_schedule_timeout(timeout);
}

} // namespace

extern "C" {

struct waitqueue_head *bit_waitqueue(void *word, int bit)
{
	u32 val = ((u32)(unsigned long)word << 5) | (u32)bit;
	return &bit_wait_table.heads[hash_32(val, bit_wait_table_bits)];
}

/*
 * The unlocked emptiness test is why the caller must have made the bit
 * change visible first: a sleeper queues itself before it tests the bit.
 */
void __wake_up_bit(struct waitqueue_head *head, void *word, int bit)
{
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);

	if (waitqueue_active(head))
		__wake_up(head, __WAKE_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_atomic_t(atomic_t *counter)
{
	__wake_up_bit(bit_waitqueue(counter, 0), counter, WAIT_ATOMIC_T_BIT_NR);
}

int wake_bit_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *q = container_of(entry, struct wait_bit_queue, wait);

	if (q->key.flags != key->flags || q->key.bit_nr != key->bit_nr || bit_is_set(key))
		return 0;
	return autoremove_wake_function(entry, mode, flags, key);
}

int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *arg)
{
	auto *key = static_cast<struct wait_bit_key *>(arg);
	auto *q = container_of(entry, struct wait_bit_queue, wait);

	if (q->key.flags != key->flags || q->key.bit_nr != key->bit_nr ||
	    atomic_read(static_cast<atomic_t *>(key->flags)) != 0)
		return 0;
	return autoremove_wake_function(entry, mode, flags, key);
}

int __wait_on_bit(struct waitqueue_head *head, struct wait_bit_queue *q, wait_bit_action_f action,
		  unsigned int mode)
{
	int ret = 0;

	do {
		prepare_to_wait(head, &q->wait, (int)mode);
		if (bit_is_set(&q->key))
			ret = action(&q->key);
	} while (bit_is_set(&q->key) && !ret);
	finish_wait(head, &q->wait);
	return ret;
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	struct wait_bit_queue q;

	init_bit_queue(&q, word, bit, wake_bit_function);
	return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout)
{
	struct wait_bit_queue q;

	init_bit_queue(&q, word, bit, wake_bit_function);
	q.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}

/*
 * A woken waiter that loses the race for the bit queues again at the tail.
 * One that gives up passes on a wake-up it may have consumed.
 */
int __wait_on_bit_lock(struct waitqueue_head *head, struct wait_bit_queue *q, wait_bit_action_f action,
		       unsigned int mode)
{
	do {
		prepare_to_wait_exclusive(head, &q->wait, (int)mode);
		if (!bit_is_set(&q->key))
			continue;
		int ret = action(&q->key);
		if (!ret)
			continue;
		abort_exclusive_wait(head, &q->wait, mode, &q->key);
		return ret;
	} while (test_and_set_bit((unsigned long)q->key.bit_nr, static_cast<volatile unsigned long *>(q->key.flags)));
	finish_wait(head, &q->wait);
	return 0;
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode)
{
	struct wait_bit_queue q;

	init_bit_queue(&q, word, bit, wake_bit_function);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &q, action, mode);
}

int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned int mode)
{
	struct waitqueue_head *head = bit_waitqueue(counter, 0);
	struct wait_bit_queue q;
	int ret = 0;

	init_bit_queue(&q, counter, WAIT_ATOMIC_T_BIT_NR, wake_atomic_t_function);
	do {
		prepare_to_wait(head, &q.wait, (int)mode);
		if (atomic_read(counter) == 0)
			break;
		ret = action(counter);
	} while (!ret && atomic_read(counter) != 0);
	finish_wait(head, &q.wait);
	return ret;
}

int bit_wait(struct wait_bit_key *)
{
	if (interrupted())
		return 1;
	schedule();
	return 0;
}

int bit_wait_io(struct wait_bit_key *)
{
	if (interrupted())
		return 1;
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

int bit_wait_timeout(struct wait_bit_key *key)
{
	return bit_wait_sleep_timeout(key, plain_schedule_timeout);
}

int bit_wait_io_timeout(struct wait_bit_key *key)
{
	return bit_wait_sleep_timeout(key, plain_io_schedule_timeout);
}

} // extern "C"
