/*
 * Services that lib/random32_percpu.cpp and lib/inflate_blob.cpp are
 * written against but that are not in the tree yet: the tick counter and
 * the timer wheel, the entropy pool and the kernel allocator.  Declared
 * here with the interfaces their owners provide, so the two files compile
 * now; they are not linked into the kernel until these exist.  Each
 * declaration goes when its real header lands.
 */
#pragma once

#include <vexor/smp.h>
#include <vexor/types.h>

#define GFP_KERNEL 0xd0u

struct timer_list {
	unsigned long expires;
	void (*function)(unsigned long data);
	unsigned long data;
	int slack;
};

#ifdef __cplusplus
extern "C" {
#endif

extern volatile unsigned long jiffies;
unsigned long __msecs_to_jiffies(unsigned int m);
void add_timer(struct timer_list *timer);
void set_timer_slack(struct timer_list *timer, int slack_hz);

void get_random_bytes(void *buf, int nbytes);


void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);

#ifdef __cplusplus
}
#endif
