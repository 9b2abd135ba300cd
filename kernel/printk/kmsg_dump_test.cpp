/*
 * Tests of the log dumpers: registration errors, which reasons reach
 * which dumper, and reading the log from inside a dump line by line and
 * as blocks, newest first.
 */
#include <vexor/ktest.h>
#include <vexor/errno.h>
#include <vexor/kmsg_dump.h>
#include <vexor/printk.h>
#include <vexor/string.h>

namespace {

struct probe_dumper {
	struct kmsg_dumper d;
	int calls;
	enum kmsg_dump_reason last;
	/* What the callback read: the first line with the marker, the blocks' count. */
	char line[128];
	int marker_lines;
	int blocks;
	bool newest_first;
};

constexpr const char marker[] = "kmsg-dump-marker";

bool has_marker(const char *s, size_t n)
{
	size_t m = sizeof(marker) - 1;
	for (size_t i = 0; i + m <= n; i++)
		if (!memcmp(s + i, marker, m))
			return true;
	return false;
}

void probe(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	probe_dumper *p = container_of(dumper, probe_dumper, d);
	p->calls++;
	p->last = reason;

	static char buf[256];
	size_t len;
	while (kmsg_dump_get_line(dumper, false, buf, sizeof(buf), &len))
		if (has_marker(buf, len)) {
			p->marker_lines++;
			memcpy(p->line, buf, len < sizeof(p->line) - 1 ? len : sizeof(p->line) - 1);
			p->line[len < sizeof(p->line) - 1 ? len : sizeof(p->line) - 1] = '\0';
		}

	/* Blocks of at most 200 bytes: the first holds the newest record, the marker "2" line. */
	kmsg_dump_rewind(dumper);
	bool first = true;
	while (kmsg_dump_get_buffer(dumper, true, buf, 200, &len)) {
		if (len > 200)
			p->newest_first = false;
		if (first) {
			p->newest_first = len > 0 && has_marker(buf, len) && buf[len - 2] == '2';
			first = false;
		}
		if (++p->blocks > 10000)
			break;
	}
}

} // namespace

KTEST(kmsg_dump, registration_and_reasons, KTEST_STAGE_LATE)
{
	static probe_dumper p;
	p = {};
	static struct kmsg_dumper none = {};
	KT_EXPECT_EQ(t, kmsg_dump_register(&none), -EINVAL);
	KT_EXPECT_EQ(t, kmsg_dump_unregister(&none), -EINVAL);

	p.d.dump = probe;
	p.d.max_reason = KMSG_DUMP_OOPS;
	KT_ASSERT(t, kmsg_dump_register(&p.d) == 0);
	KT_EXPECT_EQ(t, kmsg_dump_register(&p.d), -EBUSY);

	const bool saved_always = always_kmsg_dump;
	static constexpr struct {
		bool always;
		enum kmsg_dump_reason max, reason;
		bool called;
	} cases[] = {
		{ false, KMSG_DUMP_OOPS, KMSG_DUMP_OOPS, true },
		{ false, KMSG_DUMP_OOPS, KMSG_DUMP_PANIC, true },
		{ true, KMSG_DUMP_OOPS, KMSG_DUMP_RESTART, false },   /* above its maximum */
		{ false, KMSG_DUMP_UNDEF, KMSG_DUMP_POWEROFF, false },  /* shutdowns need always_kmsg_dump */
		{ true, KMSG_DUMP_UNDEF, KMSG_DUMP_HALT, true },
		{ true, KMSG_DUMP_RESTART, KMSG_DUMP_EMERG, true },
	};
	/* The probe reads the whole log at each call: keep the cases cheap by counting only. */
	for (const auto &c : cases) {
		always_kmsg_dump = c.always;
		p.d.max_reason = c.max;
		int before = p.calls;
		kmsg_dump(c.reason);
		bool called = p.calls != before;
		if (called != c.called || (called && p.last != c.reason))
			ktest_fail(t, __FILE__, __LINE__, "always %d max %d reason %d: called %d", c.always, c.max,
				   c.reason, called);
		KT_EXPECT(t, !p.d.active);
	}
	always_kmsg_dump = saved_always;
	KT_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), 0);
	int calls = p.calls;
	kmsg_dump(KMSG_DUMP_PANIC);
	KT_EXPECT_EQ(t, p.calls, calls);

	/* Outside a dump the readers give nothing. */
	char buf[16];
	size_t len = 99;
	KT_EXPECT(t, !kmsg_dump_get_line(&p.d, false, buf, sizeof(buf), &len));
	KT_EXPECT_EQ(t, len, (size_t)0);
}

KTEST(kmsg_dump, dumper_reads_lines_oldest_first_and_blocks_newest_first, KTEST_STAGE_LATE)
{
	static probe_dumper p;
	p = {};
	p.d.dump = probe;
	printk(KERN_INFO "%s 1\n", marker);
	printk(KERN_INFO "%s 2\n", marker);
	KT_ASSERT(t, kmsg_dump_register(&p.d) == 0);
	kmsg_dump(KMSG_DUMP_OOPS);
	KT_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), 0);

	KT_EXPECT_EQ(t, p.calls, 1);
	KT_EXPECT(t, p.marker_lines >= 2);
	/* The last one seen is the newest. */
	size_t n = strlen(p.line);
	KT_EXPECT(t, n >= 19 && !strcmp(p.line + n - 19, "kmsg-dump-marker 2\n"));
	KT_EXPECT(t, p.blocks >= 2);
	KT_EXPECT(t, p.newest_first);
}
