/*
 * UUID generation: 16 pseudo-random bytes (prandom_bytes) made into a
 * version-4, variant-1 identifier.  The layouts differ in where the version
 * nibble goes: the high half of byte 7 (little-endian) or byte 6 (big-endian).
 */
#include <vexor/uuid.h>
#include <vexor/random.h>

namespace {

void uuid_gen(u8 *b, int version_byte)
{
	prandom_bytes(b, 16);
	b[8] = (u8)((b[8] & 0x3F) | 0x80);
	b[version_byte] = (u8)((b[version_byte] & 0x0F) | 0x40);
}

} // namespace

extern "C" {

void uuid_le_gen(uuid_le *u)
{
	uuid_gen(u->b, 7);
}

void uuid_be_gen(uuid_be *u)
{
	uuid_gen(u->b, 6);
}

} // extern "C"
