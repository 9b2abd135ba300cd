/* In-kernel smoke test of the registry: the MIPS build agrees with the host tests. */
#include <vexor/ktest.h>
#include <vexor/oid_registry.h>
#include <vexor/errno.h>

KTEST(oid_registry, lookup_and_print, KTEST_STAGE_EARLY)
{
	static const u8 cn[] = { 0x55, 0x04, 0x03 };
	static const u8 rsa[] = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01 };
	char buf[32];
	KT_EXPECT_EQ(t, look_up_OID(cn, sizeof(cn)), 31);
	KT_EXPECT_EQ(t, look_up_OID(rsa, 8), OID__NR);
	KT_EXPECT_EQ(t, sprint_oid(rsa, sizeof(rsa), buf, sizeof(buf)), 20);
	KT_EXPECT_STREQ(t, buf, "1.2.840.113549.1.1.1");
	KT_EXPECT_EQ(t, sprint_OID(OID_extKeyUsage, buf, sizeof(buf)), 9);
	KT_EXPECT_STREQ(t, buf, "2.5.29.37");
	KT_EXPECT_EQ(t, sprint_oid(cn, sizeof(cn), buf, 5), -ENOBUFS);
}
