/*
 * Waits on one bit of a word and on an atomic counter reaching zero.  The
 * objects carry no queue of their own: the waiters sleep on a hashed,
 * shared wait queue chosen by (word address, bit), and the wake function
 * filters the unrelated sleepers of a bucket by the key.  A waker must make
 * the bit change visible (a full barrier) before it wakes.  Included by
 * vexor/wait.h.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/wait.h>

/* What a bit waiter waits for: bit bit_nr of *flags clear, or (bit_nr -1) the counter *flags at 0. */
struct wait_bit_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;	/* jiffies when the timed waits give up; 0: none */
};

struct wait_bit_queue {
	struct wait_bit_key key;
	struct wait_queue_entry wait;
};

#define WAIT_ATOMIC_T_BIT_NR (-1)

/* Sleeps once; returns 0 to go on waiting, non-zero to stop with that result. */
typedef int (*wait_bit_action_f)(struct wait_bit_key *key);

#ifdef __cplusplus
extern "C" {
#endif

struct waitqueue_head *bit_waitqueue(void *word, int bit);
void __wake_up_bit(struct waitqueue_head *head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *counter);
int wake_bit_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);
int wake_atomic_t_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);

[[nodiscard]] int __wait_on_bit(struct waitqueue_head *head, struct wait_bit_queue *q, wait_bit_action_f action,
				unsigned int mode);
[[nodiscard]] int __wait_on_bit_lock(struct waitqueue_head *head, struct wait_bit_queue *q,
				     wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_atomic_t(atomic_t *counter, int (*action)(atomic_t *), unsigned int mode);

int bit_wait(struct wait_bit_key *key);
int bit_wait_io(struct wait_bit_key *key);
int bit_wait_timeout(struct wait_bit_key *key);
int bit_wait_io_timeout(struct wait_bit_key *key);

#ifdef __cplusplus
}
#endif

#define __WAIT_BIT_KEY_INITIALIZER(word, bit) { .flags = (word), .bit_nr = (bit), .timeout = 0 }
