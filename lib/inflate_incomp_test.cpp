/*
 * zlib_inflateIncomp on the target: history fed in uncompressed lets a raw
 * stream deflated on the host with that history as its dictionary inflate.
 */
#include <vexor/ktest.h>
#include <vexor/zutil.h>

#include <generated/zfixture.h>

namespace {

struct arena {
	unsigned char mem[48 * 1024] __aligned(8);
	size_t used;
};
constinit arena incomp_arena = {};

voidpf arena_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *a = static_cast<arena *>(opaque);
	size_t n = (static_cast<size_t>(items) * size + 7) & ~static_cast<size_t>(7);
	if (n > sizeof(a->mem) - a->used)
		return Z_NULL;
	void *p = a->mem + a->used;
	a->used += n;
	return p;
}

void arena_free(voidpf, voidpf) {}

unsigned char tail_out[zfix_tail_len + 16];

} // namespace

KTEST(inflate, incomp_history_serves_later_blocks, KTEST_STAGE_EARLY)
{
	z_stream s = {};
	incomp_arena.used = 0;
	s.zalloc = arena_alloc;
	s.zfree = arena_free;
	s.opaque = &incomp_arena;
	KT_ASSERT(t, inflateInit2(&s, -15) == Z_OK);

	s.next_in = const_cast<Bytef *>(zfix_text);
	s.avail_in = zfix_history_len;
	s.next_out = tail_out;
	s.avail_out = sizeof(tail_out);
	KT_ASSERT(t, zlib_inflateIncomp(&s) == Z_OK);
	KT_EXPECT_EQ(t, s.avail_in, 0u);
	KT_EXPECT_EQ(t, s.total_in, zfix_history_len);
	KT_EXPECT_EQ(t, s.total_out, zfix_history_len);
	KT_EXPECT_EQ(t, s.adler, zfix_history_adler);
	KT_EXPECT(t, s.next_out == tail_out);

	s.next_in = const_cast<Bytef *>(zfix_tail_raw);
	s.avail_in = zfix_tail_raw_len;
	KT_EXPECT_EQ(t, inflate(&s, Z_FINISH), Z_STREAM_END);
	KT_EXPECT_EQ(t, sizeof(tail_out) - s.avail_out, zfix_tail_len);
	bool same = true;
	for (unsigned int i = 0; i < zfix_tail_len; i++)
		same &= tail_out[i] == zfix_text[zfix_tail_off + i];
	KT_EXPECT(t, same);
	inflateEnd(&s);
}
