// Host tests of the object-identifier registry: lookups of every entry
// (through its own dotted form), the printing examples and the errors.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include <vexor/oid_registry.h>
#include <vexor/errno.h>

extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	ADD_FAILURE() << "BUG at " << file << ":" << line;
	abort();
}

namespace {

// Independent BER encoder for the test's reference.
std::vector<unsigned char> encode(const std::string &dotted)
{
	std::vector<unsigned long> arcs;
	size_t pos = 0;
	while (pos <= dotted.size()) {
		size_t dot = dotted.find('.', pos);
		if (dot == std::string::npos)
			dot = dotted.size();
		arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
		pos = dot + 1;
	}
	std::vector<unsigned char> out{ (unsigned char)(arcs[0] * 40 + arcs[1]) };
	for (size_t i = 2; i < arcs.size(); i++) {
		std::vector<unsigned char> tmp;
		unsigned long v = arcs[i];
		do {
			tmp.insert(tmp.begin(), (unsigned char)(v & 0x7f));
			v >>= 7;
		} while (v);
		for (size_t k = 0; k + 1 < tmp.size(); k++)
			tmp[k] |= 0x80;
		out.insert(out.end(), tmp.begin(), tmp.end());
	}
	return out;
}

} // namespace

TEST(OidRegistry, EveryEntryRoundTrips)
{
	char buf[64];
	int total = 0;
	for (int i = 0; i < OID__NR; i++) {
		int n = sprint_OID((enum OID)i, buf, sizeof(buf));
		ASSERT_GT(n, 0) << i;
		EXPECT_EQ((size_t)n, strlen(buf));
		std::vector<unsigned char> ber = encode(buf);
		total += (int)ber.size();
		EXPECT_EQ(look_up_OID(ber.data(), ber.size()), i) << buf;
	}
	EXPECT_EQ(total, 334);
}

TEST(OidRegistry, KnownEncodings)
{
	const unsigned char cn[] = { 0x55, 0x04, 0x03 };
	const unsigned char rsa[] = { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01 };
	const unsigned char sha256[] = { 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 };
	EXPECT_EQ(look_up_OID(cn, sizeof(cn)), 31);
	EXPECT_EQ(look_up_OID(rsa, sizeof(rsa)), OID_rsaEncryption);
	EXPECT_EQ(look_up_OID(sha256, sizeof(sha256)), OID_sha256);

	char buf[64];
	EXPECT_EQ(sprint_oid(rsa, sizeof(rsa), buf, sizeof(buf)), 20);
	EXPECT_STREQ(buf, "1.2.840.113549.1.1.1");
	EXPECT_EQ(sprint_oid(cn, sizeof(cn), buf, sizeof(buf)), 7);
	EXPECT_STREQ(buf, "2.5.4.3");
}

TEST(OidRegistry, NotInRegistry)
{
	const unsigned char cases[][4] = {
		{ 0x55, 0x04, 0x05 },	// 2.5.4.5 is not registered
		{ 0x55, 0x04, 0x03, 0x00 },	// a registered prefix with a byte more
		{ 0x55, 0x04 },
	};
	const size_t lens[] = { 3, 4, 2 };
	for (size_t i = 0; i < 3; i++)
		EXPECT_EQ(look_up_OID(cases[i], lens[i]), OID__NR) << i;
}

TEST(OidRegistry, PrintErrors)
{
	char buf[64];
	const unsigned char unterminated[] = { 0x2A, 0x86 };
	const unsigned char cn[] = { 0x55, 0x04, 0x03 };
	EXPECT_EQ(sprint_oid(unterminated, sizeof(unterminated), buf, sizeof(buf)), -EBADMSG);
	EXPECT_EQ(sprint_oid(cn, 0, buf, sizeof(buf)), -EBADMSG);
	EXPECT_EQ(sprint_oid(cn, sizeof(cn), buf, 5), -ENOBUFS);
	EXPECT_EQ(sprint_oid(cn, sizeof(cn), buf, 7), -ENOBUFS);	// no room for the terminator
	EXPECT_EQ(sprint_oid(cn, sizeof(cn), buf, 8), 7);
}
