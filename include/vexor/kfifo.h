/*
 * First-in first-out rings of fixed-size elements.  The capacity is a
 * power of two; in and out count elements ever written and read and wrap
 * freely at 2^32, so the fill level is always in - out.  One writer and
 * one reader need no lock; more of either share a lock of the caller's.
 *
 * Record FIFOs (element size 1) put a 1- or 2-byte length (recsize) in
 * front of every record, least significant byte first.  Lengths are in
 * elements for the plain forms and in bytes for the record forms.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>

template <typename T> class user_ptr;   /* <asm/uaccess.h> */

struct kfifo {
	u32 in;
	u32 out;
	u32 mask;	/* capacity - 1 */
	u32 esize;	/* element size in bytes */
	void *data;
};

static inline unsigned int kfifo_len(const struct kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_unused(const struct kfifo *fifo)
{
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}
static inline bool kfifo_is_empty(const struct kfifo *fifo) { return fifo->in == fifo->out; }

extern "C" {

[[nodiscard]] int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(struct kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len);
/* 0, or -EFAULT after adding (removing) only the elements copied completely. */
[[nodiscard]] int __kfifo_from_user(struct kfifo *fifo, user_ptr<const void> from, unsigned long len,
				    unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(struct kfifo *fifo, user_ptr<void> to, unsigned long len,
				  unsigned int *copied);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct kfifo *fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(struct kfifo *fifo, user_ptr<const void> from, unsigned long len,
				      unsigned int *copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(struct kfifo *fifo, user_ptr<void> to, unsigned long len,
				    unsigned int *copied, size_t recsize);
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize);

}
