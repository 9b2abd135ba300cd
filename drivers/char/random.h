/*
 * The entropy pools' records, for the pool code and its tests.  Users of
 * the random source include <vexor/random.h> instead.
 */
#pragma once

#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/workqueue.h>

struct poolinfo {
	int poolbitshift;	/* log2 of the pool size in bits */
	int poolwords;
	int poolbytes;
	int poolbits;
	int poolfracbits;	/* pool bits x 8 */
	int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool;
	const char *name;
	struct entropy_store *pull;	/* where it draws from; null for the input pool */
	struct work_item push_work;
	unsigned long last_pulled;
	spinlock_t lock;
	u16 add_ptr;
	u16 input_rotate;
	int entropy_count;	/* eighths of a bit */
	int entropy_total;	/* bits credited since initialisation or the last push */
	unsigned int initialized : 1;
	unsigned int limit : 1;	/* never gives out more than the count covers */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct entropy_store input_pool;
extern struct entropy_store blocking_pool;
extern struct entropy_store nonblocking_pool;

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
void credit_entropy_bits(struct entropy_store *r, int nbits);
/* Bytes granted (at most nbytes; 0 when fewer than min could be had). */
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The "random" and "urandom" nodes of the memory devices. */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;

#ifdef __cplusplus
}
#endif
