/*
 * The inflate additions over the host build of the kernel's zlib, with
 * streams deflated by Python's zlib at build time: raw blobs (whole, short
 * buffer, wrong framing, truncated, allocation failures) and history fed in
 * uncompressed, which later blocks must be able to refer back to.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <generated/zfixture.h>
#include <vexor/zutil.h>
#include <cerrno>

/* The kernel allocator, for zlib_inflate_blob: malloc, failing the n-th call on request. */
namespace {
int kmalloc_calls, kmalloc_fail_at = -1, kmalloc_live;
}

extern "C" void *kmalloc(size_t size, unsigned int)
{
	if (kmalloc_calls++ == kmalloc_fail_at)
		return nullptr;
	kmalloc_live++;
	return malloc(size);
}

extern "C" void kfree(const void *p)
{
	if (p)
		kmalloc_live--;
	free(const_cast<void *>(p));
}

TEST(inflate, blob_inflates_raw_deflate)
{
	std::vector<unsigned char> out(zfix_text_len + 100, 0xEE);
	ASSERT_EQ(zlib_inflate_blob(out.data(), out.size(), zfix_raw, zfix_raw_len),
		  static_cast<int>(zfix_text_len));
	EXPECT_EQ(memcmp(out.data(), zfix_text, zfix_text_len), 0);
	EXPECT_EQ(out[zfix_text_len], 0xEE);
	/* exactly the right size is enough */
	out.assign(zfix_text_len, 0);
	EXPECT_EQ(zlib_inflate_blob(out.data(), out.size(), zfix_raw, zfix_raw_len),
		  static_cast<int>(zfix_text_len));
	EXPECT_EQ(kmalloc_live, 0);
}

TEST(inflate, blob_refuses_what_does_not_fit_or_is_not_raw)
{
	std::vector<unsigned char> out(zfix_text_len + 100);
	struct {
		const char *what;
		const unsigned char *in;
		unsigned int in_len, out_len;
	} cases[] = {
		{ "one byte too small", zfix_raw, zfix_raw_len, zfix_text_len - 1 },
		{ "gzip header left on", zfix_gzip, zfix_gzip_len, zfix_text_len + 100 },
		{ "zlib header left on", zfix_zlib, zfix_zlib_len, zfix_text_len + 100 },
		{ "truncated", zfix_raw, zfix_raw_len / 2, zfix_text_len + 100 },
		{ "empty", zfix_raw, 0, zfix_text_len + 100 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(zlib_inflate_blob(out.data(), c.out_len, c.in, c.in_len), -EINVAL);
	}
	EXPECT_EQ(kmalloc_live, 0);
}

TEST(inflate, blob_reports_allocation_failure)
{
	std::vector<unsigned char> out(zfix_text_len);
	for (int fail_at = 0; fail_at < 2; fail_at++) {
		kmalloc_calls = 0;
		kmalloc_fail_at = fail_at;
		EXPECT_EQ(zlib_inflate_blob(out.data(), out.size(), zfix_raw, zfix_raw_len), -ENOMEM);
		EXPECT_EQ(kmalloc_live, 0) << fail_at;
	}
	kmalloc_fail_at = -1;
}

namespace {

/* zlib's work areas for the stream tests. */
voidpf test_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void test_free(voidpf, voidpf p) { free(p); }

struct raw_stream {
	z_stream s{};
	raw_stream(int wbits = -15)
	{
		s.zalloc = test_alloc;
		s.zfree = test_free;
		EXPECT_EQ(inflateInit2(&s, wbits), Z_OK);
	}
	~raw_stream() { inflateEnd(&s); }
};

} // namespace

TEST(inflate, incomp_history_serves_later_blocks)
{
	raw_stream r;
	unsigned char sentinel[4] = { 1, 2, 3, 4 };
	r.s.next_in = const_cast<Bytef *>(zfix_text);
	r.s.avail_in = zfix_history_len;
	r.s.next_out = sentinel;
	r.s.avail_out = sizeof(sentinel);
	ASSERT_EQ(zlib_inflateIncomp(&r.s), Z_OK);
	EXPECT_EQ(r.s.avail_in, 0u);
	EXPECT_EQ(r.s.next_in, zfix_text + zfix_history_len);
	EXPECT_EQ(r.s.total_in, zfix_history_len);
	EXPECT_EQ(r.s.total_out, zfix_history_len);
	EXPECT_EQ(r.s.adler, zfix_history_adler);
	/* no output was produced */
	EXPECT_EQ(r.s.next_out, sentinel);
	EXPECT_EQ(r.s.avail_out, sizeof(sentinel));
	EXPECT_EQ(sentinel[0], 1);

	std::vector<unsigned char> out(zfix_tail_len + 10);
	r.s.next_in = const_cast<Bytef *>(zfix_tail_raw);
	r.s.avail_in = zfix_tail_raw_len;
	r.s.next_out = out.data();
	r.s.avail_out = out.size();
	ASSERT_EQ(inflate(&r.s, Z_FINISH), Z_STREAM_END);
	EXPECT_EQ(out.size() - r.s.avail_out, zfix_tail_len);
	EXPECT_EQ(memcmp(out.data(), zfix_text + zfix_tail_off, zfix_tail_len), 0);

	/* the same stream without the history refers to bytes that are not there */
	raw_stream bare;
	bare.s.next_in = const_cast<Bytef *>(zfix_tail_raw);
	bare.s.avail_in = zfix_tail_raw_len;
	bare.s.next_out = out.data();
	bare.s.avail_out = out.size();
	EXPECT_EQ(inflate(&bare.s, Z_FINISH), Z_DATA_ERROR);
}

TEST(inflate, incomp_only_between_blocks)
{
	std::vector<unsigned char> out(zfix_text_len);
	unsigned char extra[3] = { 'a', 'b', 'c' };

	/* stopped at a block boundary: accepted */
	raw_stream at_block;
	at_block.s.next_in = const_cast<Bytef *>(zfix_raw);
	at_block.s.avail_in = zfix_raw_len;
	at_block.s.next_out = out.data();
	at_block.s.avail_out = out.size();
	ASSERT_EQ(inflate(&at_block.s, Z_BLOCK), Z_OK);
	at_block.s.next_in = extra;
	at_block.s.avail_in = sizeof(extra);
	EXPECT_EQ(zlib_inflateIncomp(&at_block.s), Z_OK);
	EXPECT_EQ(at_block.s.avail_in, 0u);

	/* stopped inside a block for want of input: refused, input left alone */
	raw_stream mid;
	mid.s.next_in = const_cast<Bytef *>(zfix_raw);
	mid.s.avail_in = 200;
	mid.s.next_out = out.data();
	mid.s.avail_out = out.size();
	ASSERT_EQ(inflate(&mid.s, Z_NO_FLUSH), Z_OK);
	mid.s.next_in = extra;
	mid.s.avail_in = sizeof(extra);
	EXPECT_EQ(zlib_inflateIncomp(&mid.s), Z_DATA_ERROR);
	EXPECT_EQ(mid.s.avail_in, sizeof(extra));
	EXPECT_EQ(mid.s.next_in, extra);

	z_stream none{};
	EXPECT_EQ(zlib_inflateIncomp(&none), Z_STREAM_ERROR);
}
