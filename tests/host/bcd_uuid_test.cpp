// Host tests of the BCD conversions and the UUID layouts.  The random bytes
// come from a stand-in generator the test controls.
#include <gtest/gtest.h>
#include <string.h>

#include <vexor/bcd.h>
#include <vexor/uuid.h>

static unsigned char fake_fill;

extern "C" void prandom_bytes(void *buf, size_t nbytes)
{
	memset(buf, fake_fill, nbytes);
}

TEST(Bcd, Conversions)
{
	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bin2bcd(100), 0xA0);		// no range check
	EXPECT_EQ(_bin2bcd(0), 0x00);
	EXPECT_EQ(_bcd2bin(0xFF), 165u);	// invalid digits are not checked either
	for (unsigned v = 0; v < 100; v++)
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

TEST(Uuid, VersionAndVariantBits)
{
	for (unsigned char fill : { 0x00, 0xFF, 0x5A }) {
		fake_fill = fill;
		uuid_le le;
		uuid_be be;
		uuid_le_gen(&le);
		uuid_be_gen(&be);
		EXPECT_EQ(le.b[8] & 0xC0, 0x80);
		EXPECT_EQ(be.b[8] & 0xC0, 0x80);
		EXPECT_EQ(le.b[7] >> 4, 4);
		EXPECT_EQ(le.b[7] & 0x0F, fill & 0x0F);
		EXPECT_EQ(le.b[6], fill);
		EXPECT_EQ(be.b[6] >> 4, 4);
		EXPECT_EQ(be.b[7], fill);
		EXPECT_EQ(le.b[8] & 0x3F, fill & 0x3F);
	}
}
