// Host tests of the FIFO rings: capacities, wrapped copies, the 2^32
// counter wrap against a std::deque model, record FIFOs with 1- and 2-byte
// headers, and the user-space copies with a fault part-way (the stand-in
// asm/uaccess.h faults on every byte at or above uaccess_fault_at).
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>
#include <cstring>

// The kernel's memcpy is the architecture's; the C library's stands in.
extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }

#include "host_rename.h"
#include <vexor/errno.h>
#include <vexor/kfifo.h>
#include <asm/uaccess.h>

extern "C" void *kmalloc(size_t size, gfp_t) { return malloc(size); }
extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }

namespace {

struct FaultGuard {
	~FaultGuard() { uaccess_fault_at = UINTPTR_MAX; }
};

template <typename T>
user_ptr<T> uptr(const void *p) { return user_ptr<T>(reinterpret_cast<unsigned long>(p)); }

} // namespace

TEST(Kfifo, AllocAndInitCapacities)
{
	kfifo f;
	EXPECT_EQ(__kfifo_alloc(&f, 1, 1, 0), -EINVAL);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(__kfifo_alloc(&f, 0, 4, 0), -EINVAL);
	EXPECT_EQ(f.esize, 4u);

	ASSERT_EQ(__kfifo_alloc(&f, 5, 4, 0), 0);
	EXPECT_EQ(f.mask + 1, 8u);
	EXPECT_EQ(kfifo_unused(&f), 8u);
	__kfifo_free(&f);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(f.mask, 0u);
	EXPECT_EQ(f.esize, 0u);

	static unsigned char buf[100];
	struct { unsigned size, esize; int ret; unsigned cap; } cases[] = {
		{ 100, 1, 0, 64 }, { 100, 4, 0, 16 }, { 64, 8, 0, 8 }, { 15, 8, -EINVAL, 0 }, { 3, 1, 0, 2 },
	};
	for (auto &c : cases) {
		EXPECT_EQ(__kfifo_init(&f, buf, c.size, c.esize), c.ret) << c.size << "/" << c.esize;
		EXPECT_EQ(f.mask ? f.mask + 1 : 0u, c.cap);
		EXPECT_LE((f.mask + 1) * f.esize, c.size);
	}
}

TEST(Kfifo, WrappedCopySplitsAtRingEnd)
{
	uint32_t ring[8];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 4), 0);
	uint32_t tmp[8];
	for (int i = 0; i < 6; i++)
		tmp[i] = 0xA0 + i;
	EXPECT_EQ(__kfifo_in(&f, tmp, 6), 6u);
	EXPECT_EQ(__kfifo_out(&f, tmp, 6), 6u);
	ASSERT_EQ(f.in & f.mask, 6u);

	uint32_t src[6] = { 1, 2, 3, 4, 5, 6 };
	EXPECT_EQ(__kfifo_in(&f, src, 6), 6u);
	EXPECT_EQ(ring[6], 1u);
	EXPECT_EQ(ring[7], 2u);
	EXPECT_EQ(ring[0], 3u);
	EXPECT_EQ(ring[3], 6u);
	EXPECT_EQ(__kfifo_in(&f, src, 6), 2u);	// clipped to the free space
	uint32_t out[8] = {};
	EXPECT_EQ(__kfifo_out_peek(&f, out, 3), 3u);
	EXPECT_EQ(kfifo_len(&f), 8u);
	EXPECT_EQ(__kfifo_out(&f, out, 100), 8u);
	EXPECT_EQ(out[0], 1u);
	EXPECT_EQ(out[5], 6u);
	EXPECT_EQ(out[6], 1u);
	EXPECT_EQ(__kfifo_out(&f, out, 1), 0u);
}

// Counters that start just below 2^32 and run across it, against a model.
TEST(Kfifo, CountersWrapAt2To32)
{
	static unsigned char ring[16];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	f.in = 0xFFFFFFFEu;
	f.out = 0xFFFFFFFAu;
	EXPECT_EQ(kfifo_len(&f), 4u);
	EXPECT_EQ(kfifo_unused(&f), 12u);

	f.in = f.out = 0xFFFFFFF0u;
	std::deque<unsigned char> model;
	std::mt19937 rng(5);
	unsigned char next = 0;
	for (int step = 0; step < 2000; step++) {
		unsigned char buf[20];
		unsigned n = rng() % 20;
		if (rng() % 2) {
			for (unsigned i = 0; i < n; i++)
				buf[i] = static_cast<unsigned char>(next + i);
			unsigned put = __kfifo_in(&f, buf, n);
			ASSERT_EQ(put, std::min<size_t>(n, 16 - model.size()));
			for (unsigned i = 0; i < put; i++)
				model.push_back(next++);
		} else {
			unsigned got = __kfifo_out(&f, buf, n);
			ASSERT_EQ(got, std::min<size_t>(n, model.size()));
			for (unsigned i = 0; i < got; i++) {
				ASSERT_EQ(buf[i], model.front());
				model.pop_front();
			}
		}
		ASSERT_EQ(kfifo_len(&f), model.size());
	}
	EXPECT_LT(f.in, 0xFFFFFFF0u);	// it did wrap
}

TEST(Kfifo, RecordFifo)
{
	static unsigned char ring[32];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	unsigned char rec[40], out[40];
	for (int i = 0; i < 40; i++)
		rec[i] = static_cast<unsigned char>(i + 1);

	// A 10-byte record takes 11 bytes; a short read drops the rest of it.
	EXPECT_EQ(__kfifo_in_r(&f, rec, 10, 1), 10u);
	EXPECT_EQ(kfifo_len(&f), 11u);
	EXPECT_EQ(__kfifo_in_r(&f, rec + 10, 3, 1), 3u);
	EXPECT_EQ(__kfifo_len_r(&f, 1), 10u);
	EXPECT_EQ(__kfifo_out_peek_r(&f, out, 40, 1), 10u);
	EXPECT_EQ(kfifo_len(&f), 15u);
	EXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
	EXPECT_EQ(out[3], 4);
	EXPECT_EQ(kfifo_len(&f), 4u);
	EXPECT_EQ(__kfifo_out_r(&f, out, 40, 1), 3u);
	EXPECT_EQ(out[0], 11);
	EXPECT_EQ(__kfifo_out_r(&f, out, 40, 1), 0u);	// empty
	EXPECT_EQ(__kfifo_out_peek_r(&f, out, 40, 1), 0u);

	// A record that does not fit stores nothing.
	EXPECT_EQ(__kfifo_in_r(&f, rec, 32, 1), 0u);
	EXPECT_EQ(kfifo_len(&f), 0u);

	// 2-byte headers wrapping across the ring's end, byte by byte.
	f.in = f.out = 31;
	EXPECT_EQ(__kfifo_in_r(&f, rec, 20, 2), 20u);
	EXPECT_EQ(ring[31], 20);	// low byte at the end
	EXPECT_EQ(ring[0], 0);		// high byte wrapped to the start
	EXPECT_EQ(__kfifo_len_r(&f, 2), 20u);
	__kfifo_skip_r(&f, 2);
	EXPECT_TRUE(kfifo_is_empty(&f));

	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	EXPECT_EQ(__kfifo_max_r(7, 2), 7u);

	// The DMA finish steps write the header and advance the counters.
	f.in = f.out = 0;
	__kfifo_dma_in_finish_r(&f, 300, 1);	// clipped to 255 in the header
	EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
	EXPECT_EQ(f.in, 256u);
	__kfifo_dma_out_finish_r(&f, 1);
	EXPECT_EQ(f.out, 256u);
}

TEST(Kfifo, UserCopiesWithFaults)
{
	FaultGuard guard;
	uint32_t ring[8];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 4), 0);
	uint32_t user[8] = { 10, 11, 12, 13, 14, 15, 16, 17 };
	unsigned copied;

	// A fault inside the 4th of 5 elements adds the 3 whole ones.
	uaccess_fault_at = reinterpret_cast<uintptr_t>(user) + 3 * 4 + 2;
	EXPECT_EQ(__kfifo_from_user(&f, uptr<const void>(user), 5 * 4 + 3, &copied), -EFAULT);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(kfifo_len(&f), 3u);

	// A fault in the second piece (after the ring's end) keeps the first piece.
	uaccess_fault_at = UINTPTR_MAX;
	f.in = f.out = 6;
	uaccess_fault_at = reinterpret_cast<uintptr_t>(user) + 3 * 4;
	EXPECT_EQ(__kfifo_from_user(&f, uptr<const void>(user), 5 * 4, &copied), -EFAULT);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(kfifo_len(&f), 3u);
	EXPECT_EQ(ring[6], 10u);
	EXPECT_EQ(ring[0], 12u);

	// Out to user space, clipped to the fill level.
	uaccess_fault_at = UINTPTR_MAX;
	uint32_t dst[8] = {};
	EXPECT_EQ(__kfifo_to_user(&f, uptr<void>(dst), sizeof(dst), &copied), 0);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(dst[2], 12u);
	EXPECT_TRUE(kfifo_is_empty(&f));

	uaccess_fault_at = UINTPTR_MAX;
	EXPECT_EQ(__kfifo_from_user(&f, uptr<const void>(user), 8 * 4, &copied), 0);
	uaccess_fault_at = reinterpret_cast<uintptr_t>(dst) + 4;
	EXPECT_EQ(__kfifo_to_user(&f, uptr<void>(dst), 3 * 4, &copied), -EFAULT);
	EXPECT_EQ(copied, 4u);
	EXPECT_EQ(kfifo_len(&f), 7u);
}

TEST(Kfifo, RecordUserCopies)
{
	FaultGuard guard;
	static unsigned char ring[16];
	kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	unsigned char user[20] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	unsigned copied = 99;

	// A fault stores nothing.
	uaccess_fault_at = reinterpret_cast<uintptr_t>(user) + 2;
	EXPECT_EQ(__kfifo_from_user_r(&f, uptr<const void>(user), 5, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_TRUE(kfifo_is_empty(&f));

	uaccess_fault_at = UINTPTR_MAX;
	EXPECT_EQ(__kfifo_from_user_r(&f, uptr<const void>(user), 20, &copied, 1), 0);	// does not fit
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(__kfifo_from_user_r(&f, uptr<const void>(user), 5, &copied, 1), 0);
	EXPECT_EQ(copied, 5u);
	EXPECT_EQ(kfifo_len(&f), 6u);

	// A fault on the way out leaves the record in place.
	unsigned char dst[8] = {};
	uaccess_fault_at = reinterpret_cast<uintptr_t>(dst) + 1;
	EXPECT_EQ(__kfifo_to_user_r(&f, uptr<void>(dst), 8, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_len(&f), 6u);

	uaccess_fault_at = UINTPTR_MAX;
	EXPECT_EQ(__kfifo_to_user_r(&f, uptr<void>(dst), 3, &copied, 1), 0);	// rest dropped
	EXPECT_EQ(copied, 3u);
	EXPECT_EQ(dst[2], 3);
	EXPECT_TRUE(kfifo_is_empty(&f));
	EXPECT_EQ(__kfifo_to_user_r(&f, uptr<void>(dst), 3, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
}
