/*
 * The SHA-1 compression function: 80 steps over one 64-byte block read
 * big-endian, added into the five-word digest.  The message schedule lives
 * in the caller's 16-word workspace as a rolling window (word t in slot
 * t mod 16), which keeps the stack small.  Fully unrolled.
 */
#include <vexor/cryptohash.h>

namespace {

constexpr u32 rol32(u32 x, int n)
{
	return (x << n) | (x >> (32 - n));
}

inline u32 load_be32(const u8 *p)
{
	return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
	       (static_cast<u32>(p[2]) << 8) | p[3];
}

} // namespace

/* Schedule word t: the block itself for t < 16, else the rolled combination. */
#define SHA_SRC(t)   (W[(t) & 15] = load_be32(p + 4 * (t)))
#define SHA_MIX(t)   (W[(t) & 15] = rol32(W[((t) + 13) & 15] ^ W[((t) + 8) & 15] ^ \
					  W[((t) + 2) & 15] ^ W[(t) & 15], 1))

#define SHA_ROUND(t, input, fn, constant, A, B, C, D, E) \
	do {                                                 \
		u32 tmp = (input);                               \
		E += tmp + rol32(A, 5) + (fn) + (constant);      \
		B = rol32(B, 30);                                \
	} while (0)

#define T_0_15(t, A, B, C, D, E)  SHA_ROUND(t, SHA_SRC(t), (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_16_19(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_20_39(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (B ^ C ^ D), 0x6ed9eba1, A, B, C, D, E)
#define T_40_59(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), ((B & C) + (D & (B ^ C))), 0x8f1bbcdc, A, B, C, D, E)
#define T_60_79(t, A, B, C, D, E) SHA_ROUND(t, SHA_MIX(t), (B ^ C ^ D), 0xca62c1d6, A, B, C, D, E)

/* Five steps with the registers rotating, so no copies are needed. */
#define SHA_FIVE(T, t)                 \
	T(t, A, B, C, D, E);               \
	T((t) + 1, E, A, B, C, D);         \
	T((t) + 2, D, E, A, B, C);         \
	T((t) + 3, C, D, E, A, B);         \
	T((t) + 4, B, C, D, E, A)

void sha_init(u32 digest[SHA_DIGEST_WORDS])
{
	digest[0] = 0x67452301;
	digest[1] = 0xefcdab89;
	digest[2] = 0x98badcfe;
	digest[3] = 0x10325476;
	digest[4] = 0xc3d2e1f0;
}

void sha_transform(u32 digest[SHA_DIGEST_WORDS], const void *data, u32 workspace[SHA_WORKSPACE_WORDS])
{
	const u8 *p = static_cast<const u8 *>(data);
	u32 *W = workspace;
	u32 A = digest[0], B = digest[1], C = digest[2], D = digest[3], E = digest[4];

	SHA_FIVE(T_0_15, 0);
	SHA_FIVE(T_0_15, 5);
	SHA_FIVE(T_0_15, 10);
	T_0_15(15, A, B, C, D, E);
	T_16_19(16, E, A, B, C, D);
	T_16_19(17, D, E, A, B, C);
	T_16_19(18, C, D, E, A, B);
	T_16_19(19, B, C, D, E, A);

	SHA_FIVE(T_20_39, 20);
	SHA_FIVE(T_20_39, 25);
	SHA_FIVE(T_20_39, 30);
	SHA_FIVE(T_20_39, 35);

	SHA_FIVE(T_40_59, 40);
	SHA_FIVE(T_40_59, 45);
	SHA_FIVE(T_40_59, 50);
	SHA_FIVE(T_40_59, 55);

	SHA_FIVE(T_60_79, 60);
	SHA_FIVE(T_60_79, 65);
	SHA_FIVE(T_60_79, 70);
	SHA_FIVE(T_60_79, 75);

	digest[0] += A;
	digest[1] += B;
	digest[2] += C;
	digest[3] += D;
	digest[4] += E;
}
