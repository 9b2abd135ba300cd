// The firmware call wrappers, built for the host: each request's block as a
// recording firmware entry sees it.
#include <gtest/gtest.h>
#include <cstring>
#include <asm/qfw.h>

extern "C" {
u32 qfw_handle = 0x8fc00000u, qfw_entry, qfw_seal = QFW_SEAL;
}

namespace {

qfw_iocb seen;
unsigned long seen_handle;
s64 answer_status;

int recorder(unsigned long handle, qfw_iocb *cb)
{
	seen = *cb;
	seen_handle = handle;
	cb->status = answer_status;
	cb->handle = 42;
	cb->plist.buffer.retlen = 17;
	return 0;
}

struct Qfw : ::testing::Test {
	void SetUp() override
	{
		memset(&seen, 0xa5, sizeof(seen));
		answer_status = 0;
		qfw_init(qfw_handle, (u64)(uintptr_t)&recorder);
	}
};

TEST_F(Qfw, RequestCodesAndSizes)
{
	char buf[8];
	u64 a, b, c, info[7];
	struct Case {
		const char *what;
		void (*call)(char *buf, u64 *a, u64 *b, u64 *c, u64 *info);
		u64 function, psize;
	} cases[] = {
		{ "getfwinfo", [](char *, u64 *, u64 *, u64 *, u64 *i) { (void)qfw_getfwinfo(i); }, 0, 80 },
		{ "exit", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_exit(0, 1); }, 1, 8 },
		{ "cpu_stop", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_cpu_stop(1); }, 3, 48 },
		{ "getticks", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_getticks(); }, 4, 8 },
		{ "enummem", [](char *, u64 *a, u64 *b, u64 *c, u64 *) { (void)qfw_enummem(0, 0, a, b, c); }, 5, 32 },
		{ "flushcache", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_flushcache(3); }, 6, 0 },
		{ "getstdhandle", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_getstdhandle(0); }, 9, 0 },
		{ "open", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_open("console"); }, 11, 40 },
		{ "inpstat", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_inpstat(1); }, 12, 8 },
		{ "read", [](char *b, u64 *, u64 *, u64 *, u64 *) { (void)qfw_read(1, b, 8); }, 13, 40 },
		{ "write", [](char *b, u64 *, u64 *, u64 *, u64 *) { (void)qfw_write(1, b, 8); }, 14, 40 },
		{ "ioctl", [](char *b, u64 *, u64 *, u64 *, u64 *) { (void)qfw_ioctl(1, 5, b, 8, nullptr, 0); }, 15, 40 },
		{ "close", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_close(1); }, 16, 0 },
		{ "getdevinfo", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_getdevinfo("console"); }, 17, 40 },
		{ "getenv", [](char *b, u64 *, u64 *, u64 *, u64 *) { (void)qfw_getenv("X", b, 8); }, 22, 40 },
		{ "setenv", [](char *, u64 *, u64 *, u64 *, u64 *) { (void)qfw_setenv("X", "y"); }, 23, 40 },
		{ "enumenv", [](char *b, u64 *, u64 *, u64 *, u64 *) { (void)qfw_enumenv(0, b, 4, b + 4, 4); }, 24, 40 },
	};
	for (const Case &k : cases) {
		SetUp();
		k.call(buf, &a, &b, &c, info);
		EXPECT_EQ(seen.function, k.function) << k.what;
		EXPECT_EQ(seen.psize, k.psize) << k.what;
		EXPECT_EQ(seen_handle, 0x8fc00000u) << k.what;
	}
}

TEST_F(Qfw, ResultsComeFromTheBlock)
{
	EXPECT_EQ(qfw_open("console"), 42);          // the handle word
	EXPECT_EQ(qfw_write(1, "abc", 3), 17);       // the returned length
	answer_status = -8;
	EXPECT_EQ(qfw_open("nothing"), -8);          // negative status passes through
	int retlen = 0;
	answer_status = 0;
	EXPECT_EQ(qfw_ioctl(1, 7, nullptr, 0, &retlen, 3), 0);
	EXPECT_EQ(retlen, 17);
	EXPECT_EQ(seen.plist.buffer.ioctlcmd, 7u);
	EXPECT_EQ(seen.plist.buffer.offset, 3u);
}

TEST_F(Qfw, EnumerationDoesNotSendTheSetRequest)
{
	char name[8], value[8];
	(void)qfw_enumenv(3, name, sizeof(name), value, sizeof(value));
	EXPECT_NE(seen.function, (u64)QFW_CMD_ENV_SET);
	EXPECT_EQ(seen.plist.envbuf.index, 3u);
	EXPECT_EQ(seen.plist.envbuf.name_length, 8u);
}

TEST_F(Qfw, GetenvClearsTheBufferFirst)
{
	char buf[4] = "old";
	answer_status = -6;
	EXPECT_EQ(qfw_getenv("NONE", buf, sizeof(buf)), -6);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(seen.plist.envbuf.name_length, 4u);
}

TEST(QfwUninitialised, BlocksGoUnanswered)
{
	qfw_init(0, 0);
	EXPECT_EQ(qfw_iocb_dispatch(nullptr), -1);
	char buf[4] = "x";
	EXPECT_EQ(qfw_getenv("A", buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(qfw_getstdhandle(0), 0);
}

} // namespace
