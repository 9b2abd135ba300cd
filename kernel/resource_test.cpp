/*
 * Tests of the system-RAM walk over the board's real resource tree: the
 * first top-level record is the RAM that holds the kernel, with the
 * kernel's code and data below it (which the walk must not visit apart).
 */
#include <vexor/ioport.h>
#include <vexor/ktest.h>
#include <asm/page.h>

namespace {

struct walk_log {
	int calls;
	unsigned long first_pfn, first_count;
	int answer;
};

int note_range(unsigned long pfn, unsigned long count, void *arg)
{
	auto *log = static_cast<walk_log *>(arg);
	if (!log->calls++) {
		log->first_pfn = pfn;
		log->first_count = count;
	}
	return log->answer;
}

} // namespace

KTEST(resource, system_ram_walk_gives_whole_frames_and_stops_at_an_answer, KTEST_STAGE_LATE)
{
	const resource *ram = iomem_resource.child;
	KT_ASSERT(t, ram && ram->start == 0);
	unsigned long ram_frames = (unsigned long)((ram->end + 1) >> PAGE_SHIFT);
	const struct {
		const char *row;
		unsigned long pfn, count;
		int answer;
		int result, calls;
		unsigned long first_pfn, first_count;
	} rows[] = {
		{"the first RAM in one piece", 0, ram_frames, 0, 0, 1, 0, ram_frames},
		{"a window inside it", 5, 3, 0, 0, 1, 5, 3},
		{"an answer stops the walk", 0, 0x100000, 7, 7, 1, 0, ram_frames},
		{"no RAM in the window", 0xC0000, 16, 0, -1, 0, 0, 0},
	};
	for (const auto &r : rows) {
		walk_log log = {.calls = 0, .first_pfn = 0, .first_count = 0, .answer = r.answer};
		int result = walk_system_ram_range(r.pfn, r.count, &log, note_range);
		if (result != r.result || log.calls != r.calls || log.first_pfn != r.first_pfn ||
		    log.first_count != r.first_count)
			ktest_printf("resource: row \"%s\" differs\n", r.row);
		KT_EXPECT_EQ(t, result, r.result);
		KT_EXPECT_EQ(t, log.calls, r.calls);
		KT_EXPECT_EQ(t, log.first_pfn, r.first_pfn);
		KT_EXPECT_EQ(t, log.first_count, r.first_count);
	}
}
