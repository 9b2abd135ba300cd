/*
 * MD5 and SHA-1 compression functions driven through a test-side padding
 * helper, against the published test vectors (single and multi-block, and
 * the million-'a' message); half-MD4 against a loop-based reference.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

#include <vexor/cryptohash.h>

namespace {

/* Pads msg to whole blocks with its bit length, little- or big-endian. */
std::vector<u8> pad(const std::string &msg, bool big_endian)
{
	std::vector<u8> b(msg.begin(), msg.end());
	u64 bits = static_cast<u64>(msg.size()) * 8;
	b.push_back(0x80);
	while (b.size() % 64 != 56)
		b.push_back(0);
	for (int i = 0; i < 8; i++)
		b.push_back(static_cast<u8>(bits >> (big_endian ? 56 - 8 * i : 8 * i)));
	return b;
}

std::string hex_words(const u32 *w, int n, bool big_endian)
{
	std::string s;
	char tmp[3];
	for (int i = 0; i < n; i++)
		for (int j = 0; j < 4; j++) {
			snprintf(tmp, sizeof(tmp), "%02x", (w[i] >> (big_endian ? 24 - 8 * j : 8 * j)) & 0xFF);
			s += tmp;
		}
	return s;
}

std::string md5_hex(const std::string &msg)
{
	u32 hash[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	std::vector<u8> b = pad(msg, false);
	for (size_t off = 0; off < b.size(); off += 64) {
		u32 in[16];
		for (int i = 0; i < 16; i++)
			in[i] = b[off + 4 * i] | b[off + 4 * i + 1] << 8 | b[off + 4 * i + 2] << 16 |
				static_cast<u32>(b[off + 4 * i + 3]) << 24;
		md5_transform(hash, in);
	}
	return hex_words(hash, 4, false);
}

std::string sha1_hex(const std::string &msg)
{
	u32 digest[5], ws[16];
	sha_init(digest);
	std::vector<u8> b = pad(msg, true);
	for (size_t off = 0; off < b.size(); off += 64)
		sha_transform(digest, b.data() + off, ws);
	return hex_words(digest, 5, true);
}

struct vector_case {
	std::string msg, md5, sha1;
};

} // namespace

TEST(cryptohash, md5_and_sha1_match_published_vectors)
{
	const vector_case cases[] = {
		{ "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
		{ "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d" },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
		  "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
		{ "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		  "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732" },
		{ std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
		  "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.msg.substr(0, 20));
		EXPECT_EQ(md5_hex(c.msg), c.md5);
		EXPECT_EQ(sha1_hex(c.msg), c.sha1);
	}
}

TEST(cryptohash, sha_transform_reads_unaligned_blocks)
{
	std::vector<u8> b = pad("abc", true);
	std::vector<u8> shifted(b.size() + 3);
	std::copy(b.begin(), b.end(), shifted.begin() + 3);
	u32 d1[5], d2[5], ws[16];
	sha_init(d1);
	sha_init(d2);
	sha_transform(d1, b.data(), ws);
	sha_transform(d2, shifted.data() + 3, ws);
	EXPECT_EQ(hex_words(d1, 5, true), hex_words(d2, 5, true));
}

namespace {

u32 rol(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

/* Three MD4 rounds over 8 words, written as loops over order tables. */
u32 ref_half_md4(u32 buf[4], const u32 in[8])
{
	static const int order[3][8] = { { 0, 1, 2, 3, 4, 5, 6, 7 },
					 { 1, 3, 5, 7, 0, 2, 4, 6 },
					 { 3, 7, 2, 6, 1, 5, 0, 4 } };
	static const int rot[3][4] = { { 3, 7, 11, 19 }, { 3, 5, 9, 13 }, { 3, 9, 11, 15 } };
	static const u32 k[3] = { 0, 0x5A827999, 0x6ED9EBA1 };
	u32 r[4] = { buf[0], buf[1], buf[2], buf[3] };
	for (int round = 0; round < 3; round++)
		for (int s = 0; s < 8; s++) {
			/* registers a, d, c, b in turn */
			int ai = (4 - s % 4) % 4;
			u32 x = r[(ai + 1) % 4], y = r[(ai + 2) % 4], z = r[(ai + 3) % 4], f;
			if (round == 0)
				f = (x & y) | (~x & z);
			else if (round == 1)
				f = (x & y) | (x & z) | (y & z);
			else
				f = x ^ y ^ z;
			r[ai] = rol(r[ai] + f + in[order[round][s]] + k[round], rot[round][s % 4]);
		}
	for (int i = 0; i < 4; i++)
		buf[i] += r[i];
	return buf[1];
}

} // namespace

TEST(cryptohash, half_md4_matches_reference)
{
	u32 seed = 12345;
	auto next = [&] { return seed = seed * 1103515245 + 12345; };
	for (int round = 0; round < 100; round++) {
		u32 in[8], a[4], b[4];
		for (auto &w : in)
			w = next();
		for (int i = 0; i < 4; i++)
			a[i] = b[i] = next();
		u32 ra = half_md4_transform(a, in);
		u32 rb = ref_half_md4(b, in);
		EXPECT_EQ(ra, rb);
		EXPECT_EQ(ra, a[1]);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(a[i], b[i]);
	}
}
