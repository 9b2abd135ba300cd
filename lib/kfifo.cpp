/*
 * The FIFO rings of include/vexor/kfifo.h: copying in and out of the ring
 * in at most two pieces (up to the end of the ring, then from its start),
 * the user-space copies through the fault-handled routines of
 * asm/uaccess.h, and the record forms.  The data is copied first and the
 * counter advanced after a write barrier, which is what lets one writer
 * and one reader run without a lock.  Needs no allocator (kfifo_alloc.cpp
 * has the allocating set-up).
 */
#include <vexor/kfifo.h>
#include <vexor/errno.h>
#include <vexor/string.h>
#include <asm/barrier.h>
#include <asm/uaccess.h>

namespace {

inline unsigned int min_u(unsigned int a, unsigned int b) { return a < b ? a : b; }

u32 rounddown_pow2(u32 n)
{
	return n ? 1u << (31 - __builtin_clz(n)) : 0;
}

void kfifo_copy_in(kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min_u(len, size - off);
	memcpy(static_cast<u8 *>(fifo->data) + off, src, l);
	memcpy(fifo->data, static_cast<const u8 *>(src) + l, len - l);
	/* The data must be visible before the writer moves in. */
	smp_wmb();
}

void kfifo_copy_out(kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min_u(len, size - off);
	memcpy(dst, static_cast<const u8 *>(fifo->data) + off, l);
	memcpy(static_cast<u8 *>(dst) + l, fifo->data, len - l);
	/* The data must be read before the reader moves out. */
	smp_wmb();
}

/* Returns the elements not copied; *copied gets the bytes of whole elements copied. */
unsigned long kfifo_copy_from_user(kfifo *fifo, user_ptr<const void> from, unsigned int len,
				   unsigned int off, unsigned int *copied)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned long ret;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min_u(len, size - off);
	ret = copy_from_user(static_cast<u8 *>(fifo->data) + off, from, l);
	if (unlikely(ret)) {
		ret = (ret + len - l + esize - 1) / esize;
	} else {
		ret = copy_from_user(fifo->data, from + l, len - l);
		if (unlikely(ret))
			ret = (ret + esize - 1) / esize;
	}
	smp_wmb();
	*copied = len - ret * esize;
	return ret;
}

unsigned long kfifo_copy_to_user(kfifo *fifo, user_ptr<void> to, unsigned int len, unsigned int off,
				 unsigned int *copied)
{
	unsigned int size = fifo->mask + 1;
	unsigned int esize = fifo->esize;
	unsigned long ret;

	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min_u(len, size - off);
	ret = copy_to_user(to, static_cast<const u8 *>(fifo->data) + off, l);
	if (unlikely(ret)) {
		ret = (ret + len - l + esize - 1) / esize;
	} else {
		ret = copy_to_user(to + l, fifo->data, len - l);
		if (unlikely(ret))
			ret = (ret + esize - 1) / esize;
	}
	smp_wmb();
	*copied = len - ret * esize;
	return ret;
}

/* Record headers: low byte at the position, high byte (2-byte headers) after it, both wrapped. */
unsigned int peek_n(kfifo *fifo, size_t recsize)
{
	const u8 *data = static_cast<const u8 *>(fifo->data);
	unsigned int mask = fifo->mask;
	unsigned int l = data[fifo->out & mask];

	if (--recsize)
		l |= static_cast<unsigned int>(data[(fifo->out + 1) & mask]) << 8;
	return l;
}

void poke_n(kfifo *fifo, unsigned int n, size_t recsize)
{
	u8 *data = static_cast<u8 *>(fifo->data);
	unsigned int mask = fifo->mask;

	data[fifo->in & mask] = static_cast<u8>(n);
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = static_cast<u8>(n >> 8);
}

unsigned int out_copy_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n)
{
	*n = peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
	return len;
}

} // namespace

extern "C" {

int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	/* Lowered, so the ring never reaches past the caller's buffer. */
	u32 n = rounddown_pow2(static_cast<u32>(size / esize));

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = static_cast<u32>(esize);
	fifo->data = buffer;
	if (n < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = n - 1;
	return 0;
}

unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len)
{
	len = min_u(len, kfifo_unused(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len)
{
	len = min_u(len, fifo->in - fifo->out);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

int __kfifo_from_user(struct kfifo *fifo, user_ptr<const void> from, unsigned long len,
		      unsigned int *copied)
{
	unsigned long n = len / fifo->esize;
	unsigned int l = min_u(n > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned int>(n),
			       kfifo_unused(fifo));
	int err = 0;

	unsigned long ret = kfifo_copy_from_user(fifo, from, l, fifo->in, copied);
	if (unlikely(ret)) {
		l -= static_cast<unsigned int>(ret);
		err = -EFAULT;
	}
	fifo->in += l;
	return err;
}

int __kfifo_to_user(struct kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied)
{
	unsigned long n = len / fifo->esize;
	unsigned int l = min_u(n > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned int>(n),
			       fifo->in - fifo->out);
	int err = 0;

	unsigned long ret = kfifo_copy_to_user(fifo, to, l, fifo->out, copied);
	if (unlikely(ret)) {
		l -= static_cast<unsigned int>(ret);
		err = -EFAULT;
	}
	fifo->out += l;
	return err;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize)
{
	return peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	if (static_cast<u64>(len) + recsize > kfifo_unused(fifo))
		return 0;
	poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
	fifo->in += len + static_cast<unsigned int>(recsize);
	return len;
}

unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	return out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	len = out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + static_cast<unsigned int>(recsize);
	return len;
}

void __kfifo_skip_r(struct kfifo *fifo, size_t recsize)
{
	unsigned int n = peek_n(fifo, recsize);
	fifo->out += n + static_cast<unsigned int>(recsize);
}

int __kfifo_from_user_r(struct kfifo *fifo, user_ptr<const void> from, unsigned long len,
			unsigned int *copied, size_t recsize)
{
	unsigned int l = __kfifo_max_r(len > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned int>(len),
				       recsize);

	if (l + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	poke_n(fifo, l, recsize);
	if (unlikely(kfifo_copy_from_user(fifo, from, l, fifo->in + static_cast<unsigned int>(recsize),
					  copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += l + static_cast<unsigned int>(recsize);
	return 0;
}

int __kfifo_to_user_r(struct kfifo *fifo, user_ptr<void> to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = peek_n(fifo, recsize);
	unsigned int l = len > n ? n : static_cast<unsigned int>(len);
	if (unlikely(kfifo_copy_to_user(fifo, to, l, fifo->out + static_cast<unsigned int>(recsize),
					copied))) {
		*copied = 0;
		return -EFAULT;
	}
	fifo->out += n + static_cast<unsigned int>(recsize);
	return 0;
}

void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	poke_n(fifo, len, recsize);
	fifo->in += len + static_cast<unsigned int>(recsize);
}

void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize)
{
	__kfifo_skip_r(fifo, recsize);
}

} // extern "C"
