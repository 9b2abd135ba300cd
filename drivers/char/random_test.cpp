/*
 * The entropy pools on the machine: the estimate's arithmetic, what an
 * empty blocking pool grants, the getrandom flag rules, repeated input
 * events, the ready callbacks and the identifiers drawn from the pools.
 * Tests that need a pool in a given state save and restore its estimate.
 */
#include "random.h"

#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <asm/ktest_user_window.h>
#include <vexor/random.h>
#include <vexor/string.h>

#include <asm/page.h>

namespace {

struct saved_pool {
	struct entropy_store *r;
	int count, total;
	unsigned int initialized;

	explicit saved_pool(struct entropy_store *p)
		: r(p), count(p->entropy_count), total(p->entropy_total), initialized(p->initialized)
	{
	}
	~saved_pool()
	{
		r->entropy_count = count;
		r->entropy_total = total;
		r->initialized = initialized;
	}
};

int ready_calls;

void on_ready(struct random_ready_callback *)
{
	ready_calls++;
}

} // namespace

KTEST(random, credit_shrinks_with_the_room_left, KTEST_STAGE_LATE)
{
	saved_pool keep(&input_pool);
	/*
	 * An interrupt spills its entropy into the pool only if it gets the
	 * pool's lock at once: holding it keeps that credit out of the steps.
	 */
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	/* Not yet initialised: the credit initialises it and pushes nothing. */
	input_pool.initialized = 0;
	input_pool.entropy_total = 0;
	input_pool.entropy_count = 0;
	credit_entropy_bits(&input_pool, 4096);
	/* Two steps of half the pool each: 12288 + 7680 eighths. */
	KT_EXPECT_EQ(t, input_pool.entropy_count, 19968);
	KT_EXPECT(t, input_pool.initialized);
	KT_EXPECT_EQ(t, input_pool.entropy_total, 0);

	credit_entropy_bits(&input_pool, -1000);
	KT_EXPECT_EQ(t, input_pool.entropy_count, 19968 - 8000);
	credit_entropy_bits(&input_pool, 0);
	KT_EXPECT_EQ(t, input_pool.entropy_count, 19968 - 8000);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

KTEST(random, empty_blocking_pool_grants_nothing, KTEST_STAGE_LATE)
{
	saved_pool in(&input_pool), blk(&blocking_pool);
	u8 buf[64];
	input_pool.entropy_count = 7 * 64 * 8 / 8;	/* under the 8 bytes a pull needs */
	blocking_pool.entropy_count = 7 * 8;		/* under one byte */

	KT_EXPECT_EQ(t, extract_entropy(&blocking_pool, buf, sizeof(buf), 0, 0), 0);
	{
		ktest_user_window stack_window(buf, sizeof(buf));	/* the stack as user memory */
		KT_EXPECT_EQ(t, sys_getrandom(ktest_user_window::user_addr(buf), sizeof(buf), 0x3), -(long)EAGAIN);
		KT_EXPECT_EQ(t, sys_getrandom(ktest_user_window::user_addr(buf), 0, 0x2), 0L);
	}

	/* With a full input pool a blocking read gets bytes, never more than 512. */
	alignas(8192) static u8 big[4096];
	ktest_user_window big_window(big, sizeof(big));
	input_pool.entropy_count = input_pool.poolinfo->poolfracbits;
	const long n = sys_getrandom(ktest_user_window::user_addr(big), sizeof(big), 0x3);
	KT_EXPECT(t, n > 0 && n <= 512);
}

KTEST(random, getrandom_flags, KTEST_STAGE_LATE)
{
	u8 buf[16];
	ktest_user_window stack_window(buf, sizeof(buf));	/* the stack as user memory */
	KT_EXPECT_EQ(t, sys_getrandom(ktest_user_window::user_addr(buf), sizeof(buf), 0x4), -(long)EINVAL);

	saved_pool keep(&nonblocking_pool);
	nonblocking_pool.initialized = 0;
	KT_EXPECT_EQ(t, sys_getrandom(ktest_user_window::user_addr(buf), sizeof(buf), 0x1), -(long)EAGAIN);
	nonblocking_pool.initialized = 1;
	KT_EXPECT_EQ(t, sys_getrandom(ktest_user_window::user_addr(buf), sizeof(buf), 0x1), 16L);
}

KTEST(random, repeated_input_values_are_ignored, KTEST_STAGE_LATE)
{
	/* Each accepted event mixes 12 bytes into the pool that takes input now. */
	struct entropy_store *target = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
	const unsigned int words = (unsigned int)target->poolinfo->poolwords;
	auto moved = [&](unsigned int value) {
		const u16 before = target->add_ptr;
		add_input_randomness(1, 30, value);
		return ((before - target->add_ptr) & (words - 1)) != 0;
	};
	(void)moved(7);
	KT_EXPECT(t, moved(5));
	KT_EXPECT(t, !moved(5));
	KT_EXPECT(t, moved(300));
	KT_EXPECT(t, moved(300));		/* only its low byte is remembered */
	KT_EXPECT(t, moved(6));
}

KTEST(random, ready_callbacks_run_once_when_the_pool_is_ready, KTEST_STAGE_LATE)
{
	saved_pool keep(&nonblocking_pool);
	static struct random_ready_callback rdy, gone;
	rdy.func = on_ready;
	gone.func = on_ready;
	INIT_LIST_HEAD(&rdy.list);
	INIT_LIST_HEAD(&gone.list);
	ready_calls = 0;

	nonblocking_pool.initialized = 1;
	KT_EXPECT_EQ(t, add_random_ready_callback(&rdy), -EALREADY);

	nonblocking_pool.initialized = 0;
	nonblocking_pool.entropy_total = 0;
	KT_EXPECT_EQ(t, add_random_ready_callback(&rdy), 0);
	KT_EXPECT_EQ(t, add_random_ready_callback(&gone), 0);
	del_random_ready_callback(&gone);
	del_random_ready_callback(&gone);
	credit_entropy_bits(&nonblocking_pool, 100);
	KT_EXPECT_EQ(t, ready_calls, 0);
	credit_entropy_bits(&nonblocking_pool, 100);
	KT_EXPECT(t, nonblocking_pool.initialized);
	KT_EXPECT_EQ(t, ready_calls, 1);
	KT_EXPECT(t, list_empty(&rdy.list));
}

KTEST(random, identifiers_and_ranges, KTEST_STAGE_LATE)
{
	u8 a[16], b[16];
	generate_random_uuid(a);
	generate_random_uuid(b);
	KT_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);
	const u8 *both[] = {a, b};
	for (const u8 *u : both) {
		KT_EXPECT_EQ(t, u[6] >> 4, 4);
		KT_EXPECT_EQ(t, u[8] & 0xc0, 0x80);
	}

	KT_EXPECT_EQ(t, randomize_range(0x10000, 0x20000, 0x10000), 0ul);
	for (int i = 0; i < 64; i++) {
		const unsigned long v = randomize_range(0x400000, 0x800000, 0x1000);
		KT_EXPECT(t, v >= 0x400000 && v <= 0x800000 - 0x1000 + PAGE_SIZE - 1);
		KT_EXPECT_EQ(t, v & ~PAGE_MASK, 0ul);
	}

	random_int_secret_init();
	KT_EXPECT(t, get_random_int() != get_random_int());
}

namespace {

/*
 * Known answers, from a model of the mixing function, SHA-1's compression
 * and the fold written apart from this code: 89 bytes (sign-extension
 * cases at the end) stirred into an empty output-sized pool, then two
 * 10-byte blocks drawn, the second depending on the hash the first mixed
 * back.  The pool has no source and no limit, so nothing else touches it.
 */
constexpr struct poolinfo kat_info = { 10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1 };
u32 kat_words[32];
struct entropy_store kat_pool;

} // namespace

KTEST(random, mixing_and_extraction_match_known_answers, KTEST_STAGE_LATE)
{
	kat_pool = {};
	kat_pool.poolinfo = &kat_info;
	kat_pool.pool = kat_words;
	kat_pool.name = "kat";
	spin_lock_init(&kat_pool.lock);
	memset(kat_words, 0, sizeof(kat_words));

	u8 in[89];
	for (unsigned int i = 0; i < 86; i++)
		in[i] = (u8)(3 * i);
	in[86] = 0xff;
	in[87] = 0x80;
	in[88] = 0x7f;
	mix_pool_bytes(&kat_pool, in, sizeof(in));
	static const u32 words[8] = {
		0x33013c22, 0x4b20526f, 0x1e7dee5a, 0xe764fe10, 0x35b19f5f, 0x99533726, 0xee4144b4, 0x0160d909,
	};
	for (unsigned int i = 0; i < 8; i++)
		KT_EXPECT_EQ(t, kat_words[i], words[i]);
	KT_EXPECT_EQ(t, kat_words[31], 0xd93bc860u);
	KT_EXPECT_EQ(t, kat_pool.add_ptr, 7u);
	KT_EXPECT_EQ(t, kat_pool.input_rotate, 29u);

	static const u8 expected[20] = {
		0x81, 0xb1, 0xeb, 0x66, 0xbf, 0x19, 0xa8, 0x00, 0xf7, 0x73,
		0xa8, 0xd2, 0xdf, 0xb7, 0x67, 0xa5, 0xd4, 0x6c, 0xe8, 0xd4,
	};
	u8 out[20];
	KT_EXPECT_EQ(t, extract_entropy(&kat_pool, out, 10, 0, 0), 10);
	KT_EXPECT_EQ(t, extract_entropy(&kat_pool, out + 10, 10, 0, 0), 10);
	KT_EXPECT(t, memcmp(out, expected, sizeof(out)) == 0);
}
