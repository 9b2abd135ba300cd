/*
 * The firmware call wrappers against the emulator board's firmware
 * stand-in, and the blocks they build, seen through a recording entry.
 */
#include <vexor/ktest.h>
#include <asm/qfw.h>
#include <asm/mipsregs.h>

namespace {

qfw_iocb recorded;
int recorded_calls;

int recording_entry(unsigned long, qfw_iocb *cb)
{
	recorded = *cb;
	recorded_calls++;
	cb->status = -5;
	return 0;
}

/* Runs fn with the recording entry in place of the firmware's. */
template <typename F>
void with_recorder(F fn)
{
	recorded_calls = 0;
	qfw_init(qfw_handle, (u64)(uintptr_t)&recording_entry);
	fn();
	qfw_init(qfw_handle, qfw_entry);
}

bool str_eq(const char *a, const char *b) { return ktest_streq(a, b); }

} // namespace

KTEST(qfw, getenv_reads_board_and_command_line, KTEST_STAGE_EARLY)
{
	char buf[64];
	KT_EXPECT_EQ(t, qfw_getenv("DRAM0_SIZE", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(t, buf, "256");
	KT_EXPECT_EQ(t, qfw_getenv("QFW_BOARDNAME", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(t, buf, "VTL6614EMU");
	char line[256];
	KT_EXPECT_EQ(t, qfw_getenv("BOOT_FLAGS", line, sizeof(line)), 0);
	KT_EXPECT(t, line[0] == 'c');   /* the runner starts it with console= */
}

KTEST(qfw, getenv_missing_leaves_empty_buffer, KTEST_STAGE_EARLY)
{
	char buf[16] = "stale";
	KT_EXPECT(t, qfw_getenv("NO_SUCH_VARIABLE", buf, sizeof(buf)) < 0);
	KT_EXPECT_EQ(t, buf[0], 0);
}

KTEST(qfw, getenv_truncates_to_buffer, KTEST_STAGE_EARLY)
{
	char buf[3];
	KT_EXPECT_EQ(t, qfw_getenv("QFW_BOARDNAME", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(t, buf, "VT");
}

KTEST(qfw, setenv_then_enumerate, KTEST_STAGE_EARLY)
{
	char name[64], value[64];
	KT_ASSERT(t, qfw_setenv("KTEST_VAR", "one") == 0);
	KT_EXPECT_EQ(t, qfw_getenv("KTEST_VAR", value, sizeof(value)), 0);
	KT_EXPECT_STREQ(t, value, "one");

	/* Enumeration finds the variable and changes nothing. */
	bool found = false;
	int i = 0;
	for (; i < 100; i++) {
		if (qfw_enumenv(i, name, sizeof(name), value, sizeof(value)) < 0)
			break;
		if (str_eq(name, "KTEST_VAR")) {
			found = true;
			KT_EXPECT_STREQ(t, value, "one");
		}
	}
	KT_EXPECT(t, found);
	KT_EXPECT(t, i < 100);
	KT_EXPECT_EQ(t, qfw_getenv("KTEST_VAR", value, sizeof(value)), 0);
	KT_EXPECT_STREQ(t, value, "one");
}

KTEST(qfw, memory_excludes_the_firmware, KTEST_STAGE_EARLY)
{
	/* RAM below the firmware, the firmware's own memory, then the RAM above it. */
	u64 info[7], start, size, type;
	KT_ASSERT(t, qfw_getfwinfo(info) == 0);
	KT_ASSERT(t, qfw_enummem(0, 0, &start, &size, &type) == 0);
	KT_EXPECT_EQ(t, start, 0ull);
	KT_EXPECT_EQ(t, size, info[4]);
	KT_EXPECT_EQ(t, type, (u64)QFW_MI_AVAILABLE);
	KT_EXPECT(t, (u32)(uintptr_t)&qfw_handle - 0x80000000u < size);   /* the kernel is in RAM */
	KT_ASSERT(t, qfw_enummem(1, 0, &start, &size, &type) == 0);
	KT_EXPECT_EQ(t, type, (u64)QFW_MI_RESERVED);
	KT_EXPECT_EQ(t, start, info[4]);
	KT_EXPECT_EQ(t, size, info[5]);
	u64 ram = info[1] << 10 < 0x10000000ull ? info[1] << 10 : 0x10000000ull;
	u64 fw_end = start + size;
	if (ram > fw_end) {
		KT_ASSERT(t, qfw_enummem(2, 0, &start, &size, &type) == 0);
		KT_EXPECT_EQ(t, type, (u64)QFW_MI_AVAILABLE);
		KT_EXPECT_EQ(t, start, fw_end);
		KT_EXPECT_EQ(t, start + size, ram);
		KT_EXPECT(t, qfw_enummem(3, 0, &start, &size, &type) < 0);
	} else {
		KT_EXPECT(t, qfw_enummem(2, 0, &start, &size, &type) < 0);
	}
}

KTEST(qfw, console_device, KTEST_STAGE_EARLY)
{
	int h = qfw_getstdhandle(QFW_STDHANDLE_CONSOLE);
	KT_ASSERT(t, h > 0);
	KT_EXPECT_EQ(t, qfw_open("console"), h);
	KT_EXPECT(t, qfw_open("flash0") < 0);
	KT_EXPECT_EQ(t, qfw_getdevinfo("console"), 1);
	KT_EXPECT_EQ(t, qfw_write(h, "qfw: console write\r\n", 20), 20);
	KT_EXPECT(t, qfw_inpstat(h) >= 0);
	char c;
	KT_EXPECT_EQ(t, qfw_read(h, &c, 1), 0);   /* the runner types nothing */
	KT_EXPECT_EQ(t, qfw_close(h), 0);
	KT_EXPECT(t, qfw_close(77) < 0);
	/* An ioctl with no returned-length pointer stores nothing and must not fault. */
	KT_EXPECT(t, qfw_ioctl(h, 1, &c, 1, nullptr, 0) < 0);
}

KTEST(qfw, info_and_ticks, KTEST_STAGE_EARLY)
{
	u64 info[7];
	KT_ASSERT(t, qfw_getfwinfo(info) == 0);
	KT_EXPECT_EQ(t, info[1], 256ull * 1024);
	KT_EXPECT_EQ(t, info[6], 2ull);
	s64 a = qfw_getticks();
	for (volatile int i = 0; i < 10000; i = i + 1)
		;
	KT_EXPECT(t, (u32)(qfw_getticks() - a) != 0);
	KT_EXPECT_EQ(t, qfw_flushcache(QFW_FLUSH_DCACHE | QFW_FLUSH_ICACHE), 0);
}

KTEST(qfw, kernel_addresses_are_sign_extended, KTEST_STAGE_EARLY)
{
	static char name[] = "SOME_NAME";
	char value[8];
	with_recorder([&] { (void)qfw_getenv(name, value, sizeof(value)); });
	KT_EXPECT_EQ(t, recorded_calls, 1);
	KT_EXPECT_EQ(t, recorded.function, (u64)QFW_CMD_ENV_GET);
	KT_EXPECT_EQ(t, recorded.psize, 40ull);
	KT_EXPECT_EQ(t, recorded.plist.envbuf.name >> 32, 0xffffffffull);
	KT_EXPECT_EQ(t, (u32)recorded.plist.envbuf.name, (u32)(uintptr_t)name);
	KT_EXPECT_EQ(t, recorded.plist.envbuf.name_length, 9ull);
	KT_EXPECT_EQ(t, recorded.plist.envbuf.value_length, 8ull);
	KT_EXPECT_EQ(t, value[0], 0);

	/* Negative arguments widen with their sign; the status comes back as is. */
	int rc = 0;
	with_recorder([&] { rc = qfw_readblk(-2, 5, value, 4); });
	KT_EXPECT_EQ(t, rc, -5);
	KT_EXPECT_EQ(t, recorded.handle, -2ll);
	KT_EXPECT_EQ(t, recorded.plist.buffer.offset, 5ull);

	with_recorder([&] { rc = qfw_cpu_start(1, nullptr, 0x1000, -4, 7); });
	KT_EXPECT_EQ(t, recorded.plist.cpuctl.command, 1ull);
	KT_EXPECT_EQ(t, recorded.plist.cpuctl.sp, 0x1000ull);
	KT_EXPECT_EQ(t, recorded.plist.cpuctl.gp, (u64)-4ll);
	KT_EXPECT_EQ(t, recorded.plist.cpuctl.a1, 7ull);

	with_recorder([&] { (void)qfw_exit(1, 9); });
	KT_EXPECT_EQ(t, recorded.flags, (u64)QFW_RESTART_WARM);
	KT_EXPECT_EQ(t, recorded.plist.exitstat.status, 9ull);
}

KTEST(qfw, unanswered_before_init, KTEST_STAGE_EARLY)
{
	char buf[8] = "x";
	qfw_init(0, 0);
	int rc = qfw_getenv("DRAM0_SIZE", buf, sizeof(buf));
	int disp = qfw_iocb_dispatch(nullptr);
	qfw_init(qfw_handle, qfw_entry);
	KT_EXPECT_EQ(t, rc, 0);
	KT_EXPECT_EQ(t, buf[0], 0);
	KT_EXPECT_EQ(t, disp, -1);
}

/* Ends the run: the firmware's exit request stops QEMU with the status. */
KTEST_MANUAL(qfw, exit_stops_the_board, KTEST_STAGE_EARLY)
{
	int h = qfw_getstdhandle(QFW_STDHANDLE_CONSOLE);
	qfw_write(h, "qfw: exit from the test\r\n", 25);
	qfw_exit(0, 3);
	KT_EXPECT(t, false);
}

namespace {

volatile unsigned int cpu1_seen_cpunum = ~0u;
volatile long cpu1_seen_a1;
unsigned long cpu1_stack[256] __aligned(8);

/* Runs on the second CPU: reports who it is and idles for good. */
void cpu1_entry(long, long a1)
{
	cpu1_seen_a1 = a1;
	cpu1_seen_cpunum = read_c0_ebase() & 0x3ff;
	for (;;)
		__asm__ __volatile__("wait");
}

} // namespace

/* The firmware starts the parked CPU at the given address, stack and argument. */
KTEST_MANUAL(qfw, cpu_start_runs_the_second_cpu, KTEST_STAGE_EARLY)
{
	long sp = (long)(uintptr_t)&cpu1_stack[256];
	KT_ASSERT(t, qfw_cpu_start(1, (void (*)(void))cpu1_entry, sp, 0, 0x5a5a) == 0);
	/* QEMU runs its CPUs in turn, and a turn can last a good part of a
	 * second on a busy host: wait up to about three seconds of Count. */
	u32 start = read_c0_count();
	while (cpu1_seen_cpunum == ~0u && read_c0_count() - start < 500000000u)
		__asm__ __volatile__("" ::: "memory");
	KT_EXPECT_EQ(t, cpu1_seen_cpunum, 1u);
	KT_EXPECT_EQ(t, cpu1_seen_a1, 0x5a5a);
	KT_EXPECT(t, qfw_cpu_start(0, (void (*)(void))cpu1_entry, sp, 0, 0) < 0);
}
