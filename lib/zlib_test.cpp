/*
 * zlib on the target through its plain stream calls, with work areas from
 * a static arena (the kernel's zlib has no allocator of its own): a stream
 * deflated on the host inflates to the known text, with zlib's Adler-32
 * and both CRC-32s (zlib's and the kernel's) agreeing with the host.
 */
#include <vexor/crc32.h>
#include <vexor/errno.h>
#include <vexor/zutil.h>
#include <vexor/ktest.h>
#include <zlib.h>

#include <generated/zfixture.h>

namespace {

/* Bump allocator over a static arena, reset per stream; freeing is a no-op. */
struct arena {
	unsigned char mem[48 * 1024] __aligned(8);
	size_t used;
};
constinit arena zarena = {};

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

unsigned char out[zfix_text_len + 64];

bool same(const unsigned char *a, const unsigned char *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

} // namespace

KTEST(zlib, inflate_host_stream, KTEST_STAGE_EARLY)
{
	z_stream s = {};
	zarena.used = 0;
	s.zalloc = arena_alloc;
	s.zfree = arena_free;
	s.opaque = &zarena;
	KT_ASSERT(t, inflateInit(&s) == Z_OK);

	/* in two pieces, so the stream resumes mid-way */
	s.next_in = const_cast<Bytef *>(zfix_zlib);
	s.avail_in = zfix_zlib_len / 2;
	s.next_out = out;
	s.avail_out = sizeof(out);
	KT_EXPECT_EQ(t, inflate(&s, Z_NO_FLUSH), Z_OK);
	s.avail_in += zfix_zlib_len - zfix_zlib_len / 2;
	KT_EXPECT_EQ(t, inflate(&s, Z_FINISH), Z_STREAM_END);
	KT_EXPECT_EQ(t, s.total_out, zfix_text_len);
	KT_EXPECT(t, same(out, zfix_text, zfix_text_len));
	KT_EXPECT_EQ(t, s.adler, zfix_text_adler);
	KT_EXPECT_EQ(t, inflateEnd(&s), Z_OK);

	KT_EXPECT_EQ(t, crc32(0, out, zfix_text_len), zfix_text_crc);
	KT_EXPECT_EQ(t, crc32_le(~0u, out, zfix_text_len) ^ ~0u, zfix_text_crc);
	KT_EXPECT_EQ(t, adler32(1, zfix_text, zfix_text_len), zfix_text_adler);
}

KTEST(zlib, corrupt_stream_is_refused, KTEST_STAGE_EARLY)
{
	static unsigned char bad[64];
	for (unsigned int i = 0; i < sizeof(bad); i++)
		bad[i] = zfix_zlib[i];
	bad[1] ^= 0x01; /* header check bits no longer match */

	z_stream s = {};
	zarena.used = 0;
	s.zalloc = arena_alloc;
	s.zfree = arena_free;
	s.opaque = &zarena;
	KT_ASSERT(t, inflateInit(&s) == Z_OK);
	s.next_in = bad;
	s.avail_in = sizeof(bad);
	s.next_out = out;
	s.avail_out = sizeof(out);
	KT_EXPECT_EQ(t, inflate(&s, Z_FINISH), Z_DATA_ERROR);
	inflateEnd(&s);
}

/* The one-call form: exact output, no room for a byte less, no header allowed. */
KTEST(zlib, inflate_blob, KTEST_STAGE_LATE)
{
	static u8 blob_out[sizeof(zfix_text) + 16];
	KT_EXPECT_EQ(t, zlib_inflate_blob(blob_out, sizeof(blob_out), zfix_raw, zfix_raw_len), (int)zfix_text_len);
	KT_EXPECT(t, same(blob_out, zfix_text, zfix_text_len));
	KT_EXPECT_EQ(t, zlib_inflate_blob(blob_out, zfix_text_len - 1, zfix_raw, zfix_raw_len), -EINVAL);
	KT_EXPECT_EQ(t, zlib_inflate_blob(blob_out, sizeof(blob_out), zfix_gzip, zfix_gzip_len), -EINVAL);
}
