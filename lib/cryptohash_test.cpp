/*
 * MD5, SHA-1 and half-MD4 on the target, where the byte order of the word
 * conversions matters: padded messages against host-computed digests.
 */
#include <vexor/cryptohash.h>
#include <vexor/ktest.h>

namespace {

/* Pads len bytes of msg into blk (room for two blocks); returns the block count. */
int pad(const u8 *msg, size_t len, u8 blk[128], bool big_endian)
{
	size_t i;
	for (i = 0; i < len; i++)
		blk[i] = msg[i];
	blk[i++] = 0x80;
	while (i % 64 != 56)
		blk[i++] = 0;
	u64 bits = static_cast<u64>(len) * 8;
	for (int k = 0; k < 8; k++)
		blk[i++] = static_cast<u8>(bits >> (big_endian ? 56 - 8 * k : 8 * k));
	return static_cast<int>(i / 64);
}

void md5_of(const u8 *msg, size_t len, u32 hash[4])
{
	u8 blk[128];
	int n = pad(msg, len, blk, false);
	hash[0] = 0x67452301, hash[1] = 0xefcdab89, hash[2] = 0x98badcfe, hash[3] = 0x10325476;
	for (int b = 0; b < n; b++) {
		u32 in[16];
		for (int i = 0; i < 16; i++) {
			const u8 *p = blk + 64 * b + 4 * i;
			in[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
		}
		md5_transform(hash, in);
	}
}

void sha1_of(const u8 *msg, size_t len, u32 digest[5])
{
	u8 blk[128];
	u32 ws[SHA_WORKSPACE_WORDS];
	int n = pad(msg, len, blk, true);
	sha_init(digest);
	for (int b = 0; b < n; b++)
		sha_transform(digest, blk + 64 * b, ws);
}

} // namespace

KTEST(cryptohash, md5_vectors, KTEST_STAGE_EARLY)
{
	u32 h[4];
	md5_of(nullptr, 0, h);
	/* d41d8cd98f00b204e9800998ecf8427e, as little-endian words */
	KT_EXPECT_EQ(t, h[0], 0xd98c1dd4u);
	KT_EXPECT_EQ(t, h[1], 0x04b2008fu);
	KT_EXPECT_EQ(t, h[2], 0x980980e9u);
	KT_EXPECT_EQ(t, h[3], 0x7e42f8ecu);
	/* "abc": 900150983cd24fb0d6963f7d28e17f72 */
	md5_of(reinterpret_cast<const u8 *>("abc"), 3, h);
	KT_EXPECT_EQ(t, h[0], 0x98500190u);
	KT_EXPECT_EQ(t, h[3], 0x727fe128u);
}

KTEST(cryptohash, sha1_vectors, KTEST_STAGE_EARLY)
{
	u32 d[5];
	sha1_of(nullptr, 0, d);
	const u32 empty[5] = { 0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709 };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(t, d[i], empty[i]);
	/* 56 bytes: the padding spills into a second block */
	const char *m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	sha1_of(reinterpret_cast<const u8 *>(m), 56, d);
	const u32 two[5] = { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 };
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(t, d[i], two[i]);
}

KTEST(cryptohash, half_md4, KTEST_STAGE_EARLY)
{
	u32 buf[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
	const u32 in[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	u32 r = half_md4_transform(buf, in);
	KT_EXPECT_EQ(t, r, buf[1]);
	KT_EXPECT_EQ(t, buf[0], 0xbaa510b8u);
	KT_EXPECT_EQ(t, buf[1], 0x43f5d9bbu);
	KT_EXPECT_EQ(t, buf[2], 0x0bd6fe85u);
	KT_EXPECT_EQ(t, buf[3], 0xfa6fa14eu);
}
