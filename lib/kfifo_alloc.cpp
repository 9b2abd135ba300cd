/*
 * FIFO rings with a buffer of their own from the kernel allocator.  The
 * capacity is the requested element count raised to a power of two.
 */
#include <vexor/kfifo.h>
#include <vexor/errno.h>
#include <vexor/slab.h>

extern "C" {

int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp)
{
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<u32>(esize);

	if (size < 2) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	/* Above 2^31 elements the capacity no longer fits a counter. */
	u32 n = size > 0x80000000u ? 0 : 1u << (32 - __builtin_clz(size - 1));
	if (!n || (esize && n > static_cast<size_t>(-1) / esize)) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->data = kmalloc(n * esize, gfp);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = n - 1;
	return 0;
}

void __kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

} // extern "C"
