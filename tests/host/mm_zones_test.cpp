/*
 * Host tests of the page allocator's start-up and tuning and of the memory
 * counters, over the single node built by each test: zone sizing with
 * holes and a Movable zone, the start-up report, page descriptors, hash
 * table sizing, watermarks and reserves, per-CPU list marks and draining,
 * zone lists, and the per-CPU counter differences folding at their
 * thresholds.  Two CPUs share per-CPU areas the way the kernel's first
 * chunk does: CPU 0's copy is the variable itself, CPU 1's lies at one
 * fixed offset from it.  The buddy allocator's merge of a freed page is a
 * recorder here.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define HOST_PRINTK_KERNEL_FORMAT
#define HOST_PRINTK_NO_LEVELS
#include "host_printk.h"

/* The kernel's byte-copy routines, defined before the renaming takes effect. */
extern "C" {
void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
}

#include "host_rename.h"
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/gfp.h>
#include <vexor/memblock.h>
#include <vexor/mm_init.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/start.h>
#include <vexor/string.h>
#include <vexor/vmstat.h>

extern "C" uintptr_t host_phys_offset;
uintptr_t host_phys_offset;

namespace {
unsigned int current_cpu;
int warnings;
int bootmem_failures; /* boot allocations left to fail */
int boot_allocs;      /* boot allocations so far */
int boot_fail_at;     /* the one boot allocation to fail (counted from 1; 0 none) */
std::vector<void *> boot_blocks;
std::vector<unsigned long> bootmem_frees;
std::vector<std::pair<unsigned long, int>> buddy_frees; /* pfn, migratetype */
std::vector<std::pair<unsigned long, unsigned int>> page_frees; /* pfn, order */
std::vector<unsigned int> drained_on;
std::vector<unsigned long> movable_blocks;
std::vector<void *> host_blocks;
struct notifier *cpu_notifier;

/* Dynamic per-CPU areas come from a per-CPU pool, like the first chunk. */
struct percpu_pool {
	alignas(64) unsigned char bytes[8192];
};
size_t pool_used;
} // namespace

DEFINE_PER_CPU(percpu_pool, test_percpu_pool);

extern "C" {
int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
int sprint_symbol_no_offset(char *buffer, unsigned long) { return buffer[0] = 0; }
int sprint_backtrace(char *buffer, unsigned long) { return buffer[0] = 0; }

[[noreturn]] void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "Kernel panic - not syncing: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

void warn_slowpath_null(const char *, int) { warnings++; }
void warn_slowpath_fmt(const char *, int, const char *, ...) { warnings++; }

unsigned long __per_cpu_offset[NR_CPUS];
unsigned int raw_smp_processor_id(void) { return current_cpu; }
int _cond_resched(void) { return 0; }
enum system_states system_state;

int register_cpu_notifier(struct notifier *nb)
{
	cpu_notifier = nb;
	return 0;
}

void *__alloc_percpu(size_t size, size_t align)
{
	pool_used = (pool_used + align - 1) & ~(align - 1);
	if (pool_used + size > sizeof(percpu_pool))
		return nullptr;
	void *p = test_percpu_pool.bytes + pool_used;
	pool_used += size;
	return p;
}

void free_percpu(void *) {}

void on_each_cpu_mask(const struct cpumask *mask, void (*func)(void *info), void *info, bool wait)
{
	unsigned int self = current_cpu;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpumask_test_cpu(cpu, mask))
			continue;
		current_cpu = cpu;
		drained_on.push_back(cpu);
		func(info);
	}
	current_cpu = self;
}

int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *) { return fn(data); }
void lru_add_drain_cpu(int) {}

/* The buddy allocator's side, as recorders. */
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype)
{
	buddy_frees.push_back({pfn, migratetype});
	__mod_zone_page_state(zone, NR_FREE_PAGES, 1l << order);
}

void __free_pages(struct page *page, unsigned int order) { page_frees.push_back({page_to_pfn(page), order}); }

void *alloc_pages_exact(size_t size, gfp_t)
{
	void *p = calloc(1, size);
	host_blocks.push_back(p);
	return p;
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	EXPECT_EQ(migratetype, MIGRATE_MOVABLE);
	movable_blocks.push_back(page_to_pfn(page));
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	for (auto &l : lruvec->lists)
		INIT_LIST_HEAD(&l);
}

bool slab_is_available(void) { return false; }

void *host_boot_alloc(unsigned long size)
{
	if (bootmem_failures > 0) {
		bootmem_failures--;
		return nullptr;
	}
	if (++boot_allocs == boot_fail_at)
		return nullptr;
	void *p = calloc(1, size);
	host_blocks.push_back(p);
	boot_blocks.push_back(p);
	return p;
}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long, unsigned long) { return host_boot_alloc(size); }
void *__alloc_bootmem_node_nopanic(struct pglist_data *, unsigned long size, unsigned long, unsigned long)
{
	return host_boot_alloc(size);
}
void *__alloc_bootmem_node_high(struct pglist_data *, unsigned long size, unsigned long, unsigned long)
{
	return host_boot_alloc(size);
}
void free_bootmem(unsigned long addr, unsigned long size) { bootmem_frees.push_back(size); }
void *vmalloc(unsigned long size) { return host_boot_alloc(size); }

void __init_waitqueue_head(struct waitqueue_head *head, const char *, void *) { INIT_LIST_HEAD(&head->task_list); }

struct pglist_data contig_page_data;
struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
struct pglist_data *next_online_pgdat(struct pglist_data *) { return nullptr; }
}

/* The kernel image's boundaries, laid out in one array: 64K code, 16K rodata, 32K data, 8K+8K init, 24K bss. */
alignas(4096) char host_image[1 << 18];
/* _edata and __bss_start are the host linker's own: the kernel's are renamed (host_rename.h). */
asm(".globl _text, _stext, _etext, _sdata, vx__edata, __init_begin, _sinittext, _einittext, __init_end\n"
    ".globl vx___bss_start, __bss_stop\n"
    ".set _text, host_image\n"
    ".set _stext, host_image\n"
    ".set _etext, host_image + 0x10000\n"
    ".set _sdata, host_image + 0x14000\n"
    ".set vx__edata, host_image + 0x1c000\n"
    ".set __init_begin, host_image + 0x1c000\n"
    ".set _sinittext, host_image + 0x1c000\n"
    ".set _einittext, host_image + 0x1e000\n"
    ".set __init_end, host_image + 0x20000\n"
    ".set vx___bss_start, host_image + 0x20000\n"
    ".set __bss_stop, host_image + 0x26000\n");

namespace {

constexpr unsigned long MiB_pages = 256;

/* Pages of descriptors for n pages (the host's descriptors are larger than the kernel's 32 bytes). */
unsigned long memmap_pages(unsigned long n) { return (n * sizeof(struct page) + 4095) / 4096; }

bool log_has(const std::string &text) { return printk_log.find(text) != std::string::npos; }

class Zones : public ::testing::Test {
protected:
	/* CPU 1's copies of every per-CPU variable, at one fixed offset from CPU 0's. */
	std::vector<unsigned char> cpu1_area;
	struct page *section0_map = nullptr;

	void SetUp() override
	{
		uintptr_t lo = reinterpret_cast<uintptr_t>(&boot_pageset);
		uintptr_t hi = lo + sizeof(boot_pageset);
		auto span = [&](const void *p, size_t n) {
			lo = std::min(lo, reinterpret_cast<uintptr_t>(p));
			hi = std::max(hi, reinterpret_cast<uintptr_t>(p) + n);
		};
		span(&vm_event_states, sizeof(vm_event_states));
		span(&test_percpu_pool, sizeof(test_percpu_pool));
		cpu1_area.assign(hi - lo, 0);
		__per_cpu_offset[0] = 0;
		__per_cpu_offset[1] = reinterpret_cast<uintptr_t>(cpu1_area.data()) - lo;
		memset(&boot_pageset, 0, sizeof(boot_pageset));
		memset(&vm_event_states, 0, sizeof(vm_event_states));
		pool_used = 0;

		nr_cpu_ids = NR_CPUS;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			cpumask_set_cpu(cpu, &cpu_possible_bits);
			cpumask_set_cpu(cpu, &cpu_online_bits);
			cpumask_set_cpu(cpu, &cpu_present_bits);
		}
		current_cpu = 0;
		memset(&contig_page_data, 0, sizeof(contig_page_data));
		memset(mem_section, 0, sizeof(mem_section));
		memset(vm_stat, 0, sizeof(vm_stat));
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *z = &contig_page_data.node_zones[j];
			z->zone_pgdat = &contig_page_data;
			z->pageset = &boot_pageset;
			z->name = zone_names[j];
			for (auto &area : z->free_area)
				for (auto &l : area.free_list)
					INIT_LIST_HEAD(&l);
		}
		for (memblock_type *t : {&memblock.memory, &memblock.reserved}) {
			t->cnt = 1;
			t->total_size = 0;
			t->regions[0] = {.base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES};
		}
		min_free_kbytes = 1024;
		user_min_free_kbytes = -1;
		sysctl_lowmem_reserve_ratio[0] = 32;
		percpu_pagelist_fraction = 0;
		nr_kernel_pages = nr_all_pages = 0;
		required_kernelcore = required_movablecore = 0;
		zone_movable_pfn[0] = 0;
		highest_memmap_pfn = 0;
		totalram_pages = 0;
		printk_log.clear();
		warnings = 0;
		bootmem_failures = 0;
		boot_allocs = boot_fail_at = 0;
		boot_blocks.clear();
		bootmem_frees.clear();
		buddy_frees.clear();
		page_frees.clear();
		drained_on.clear();
		movable_blocks.clear();
	}

	void TearDown() override
	{
		for (void *p : host_blocks)
			free(p);
		host_blocks.clear();
		free(section0_map);
		section0_map = nullptr;
	}

	struct zone *zone(int j) { return &contig_page_data.node_zones[j]; }

	/* Two populated zones with the given managed sizes and per-CPU page sets. */
	void make_zones(unsigned long normal, unsigned long movable)
	{
		zone(0)->managed_pages = zone(0)->present_pages = zone(0)->spanned_pages = normal;
		zone(1)->managed_pages = zone(1)->present_pages = zone(1)->spanned_pages = movable;
		setup_per_cpu_pageset();
	}

	/* Section 0 with a memory map, so that descriptors and pfns convert. */
	void map_section0()
	{
		free(section0_map);
		section0_map = static_cast<struct page *>(calloc(PAGES_PER_SECTION, sizeof(struct page)));
		mem_section[0].section_mem_map =
			reinterpret_cast<unsigned long>(section0_map) | SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
	}

	struct per_cpu_pageset *pcp(int j, unsigned int cpu) { return per_cpu_ptr(zone(j)->pageset, cpu); }

	void add_ram(unsigned long start_pfn, unsigned long end_pfn)
	{
		ASSERT_EQ(memblock_add_node(static_cast<phys_addr_t>(start_pfn) << PAGE_SHIFT,
				       static_cast<phys_addr_t>(end_pfn - start_pfn) << PAGE_SHIFT, 0),
			  0);
	}
};

/* ---- Memory counters ---- */

TEST_F(Zones, increments_fold_with_half_a_threshold_of_overshoot)
{
	make_zones(64 * MiB_pages, 0);
	pcp(0, 0)->stat_threshold = 12;
	for (int i = 0; i < 12; i++)
		__inc_zone_state(zone(0), NR_FILE_PAGES);
	EXPECT_EQ(zone_page_state(zone(0), NR_FILE_PAGES), 0u);
	EXPECT_EQ(pcp(0, 0)->vm_stat_diff[NR_FILE_PAGES], 12);

	__inc_zone_state(zone(0), NR_FILE_PAGES);
	EXPECT_EQ(zone_page_state(zone(0), NR_FILE_PAGES), 19u);
	EXPECT_EQ(global_page_state(NR_FILE_PAGES), 19u);
	EXPECT_EQ(pcp(0, 0)->vm_stat_diff[NR_FILE_PAGES], -6);

	/* Downwards the same way: -6 - 13 crosses -12 at the 7th step, folding -13 - 6. */
	for (int i = 0; i < 7; i++)
		__dec_zone_state(zone(0), NR_FILE_PAGES);
	EXPECT_EQ(atomic_read(&zone(0)->vm_stat[NR_FILE_PAGES]), 19 - 19);
	EXPECT_EQ(pcp(0, 0)->vm_stat_diff[NR_FILE_PAGES], 6);
	/* The true value is 13 - 7 = 6, all of it still in the difference. */
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_FILE_PAGES), 6u);
}

TEST_F(Zones, modifications_fold_only_beyond_the_threshold_and_negatives_read_as_zero)
{
	make_zones(64 * MiB_pages, 0);
	pcp(0, 0)->stat_threshold = 12;
	struct {
		long delta;
		int shared, diff;
	} steps[] = {
		{5, 0, 5}, {7, 0, 12}, {1, 13, 0}, {-12, 13, -12}, {-20, -19, 0}, {200, 181, 0},
	};
	for (const auto &s : steps) {
		mod_zone_page_state(zone(0), NR_SHMEM, s.delta);
		EXPECT_EQ(atomic_read(&zone(0)->vm_stat[NR_SHMEM]), s.shared) << "delta " << s.delta;
		EXPECT_EQ(atomic_read(&vm_stat[NR_SHMEM]), s.shared) << "delta " << s.delta;
		EXPECT_EQ(pcp(0, 0)->vm_stat_diff[NR_SHMEM], s.diff) << "delta " << s.delta;
	}
	mod_zone_page_state(zone(0), NR_SHMEM, -400);
	EXPECT_LT(atomic_read(&zone(0)->vm_stat[NR_SHMEM]), 0);
	EXPECT_EQ(zone_page_state(zone(0), NR_SHMEM), 0u);
	EXPECT_EQ(global_page_state(NR_SHMEM), 0u);
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_SHMEM), 0u);
}

TEST_F(Zones, each_cpu_keeps_its_own_difference_until_folded)
{
	make_zones(64 * MiB_pages, 16 * MiB_pages);
	refresh_zone_stat_thresholds();
	current_cpu = 1;
	__mod_zone_page_state(zone(0), NR_DIRTIED, 3);
	__mod_zone_page_state(zone(1), NR_DIRTIED, 4);
	current_cpu = 0;
	__mod_zone_page_state(zone(0), NR_DIRTIED, 2);
	__mod_zone_page_state(zone(0), NR_WRITTEN, -1);
	EXPECT_EQ(zone_page_state(zone(0), NR_DIRTIED), 0u);
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_DIRTIED), 5u);

	/* CPU 0's fold: two counters of the global table change, CPU 1's bytes stay. */
	EXPECT_EQ(refresh_cpu_vm_stats(), 2);
	EXPECT_EQ(pcp(0, 0)->vm_stat_diff[NR_DIRTIED], 0);
	EXPECT_EQ(atomic_read(&zone(0)->vm_stat[NR_DIRTIED]), 2);
	EXPECT_EQ(atomic_read(&vm_stat[NR_WRITTEN]), -1);
	EXPECT_EQ(pcp(0, 1)->vm_stat_diff[NR_DIRTIED], 3);
	EXPECT_EQ(refresh_cpu_vm_stats(), 0);

	/* A dead CPU's bytes are folded on its behalf. */
	cpu_vm_stats_fold(1);
	EXPECT_EQ(atomic_read(&zone(0)->vm_stat[NR_DIRTIED]), 5);
	EXPECT_EQ(atomic_read(&zone(1)->vm_stat[NR_DIRTIED]), 4);
	EXPECT_EQ(atomic_read(&vm_stat[NR_DIRTIED]), 9);
	EXPECT_EQ(pcp(1, 1)->vm_stat_diff[NR_DIRTIED], 0);
}

TEST_F(Zones, thresholds_follow_cpus_and_zone_size)
{
	struct {
		unsigned int cpus;
		unsigned long managed;
		int threshold;
	} cases[] = {
		{2, 256 * MiB_pages, 12}, {1, 256 * MiB_pages, 6}, {2, 100 * MiB_pages, 4},
		{2, 128 * MiB_pages, 8},  {2, 0, 4},             {2, 1ul << 22, 36},
	};
	for (const auto &c : cases) {
		cpumask_clear(&cpu_online_bits);
		for (unsigned int cpu = 0; cpu < c.cpus; cpu++)
			cpumask_set_cpu(cpu, &cpu_online_bits);
		zone(0)->managed_pages = c.managed;
		EXPECT_EQ(calculate_normal_threshold(zone(0)), c.threshold) << c.cpus << " CPUs, " << c.managed;
	}

	zone(0)->watermark[WMARK_MIN] = 100;
	zone(0)->watermark[WMARK_LOW] = 125;
	EXPECT_EQ(calculate_pressure_threshold(zone(0)), 12);
	zone(0)->watermark[WMARK_LOW] = 100;
	EXPECT_EQ(calculate_pressure_threshold(zone(0)), 1);
	zone(0)->watermark[WMARK_LOW] = 1100;
	EXPECT_EQ(calculate_pressure_threshold(zone(0)), 125);
}

TEST_F(Zones, drift_mark_is_set_where_drift_could_hide_the_minimum)
{
	make_zones(256 * MiB_pages, 4 * MiB_pages);
	min_free_kbytes = 64; /* 16 pages in all: LOW - MIN is tiny in both zones */
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		EXPECT_EQ(pcp(0, cpu)->stat_threshold, 12);
		EXPECT_EQ(pcp(1, cpu)->stat_threshold, 4);
	}
	EXPECT_EQ(zone(0)->percpu_drift_mark, high_wmark_pages(zone(0)) + 2 * 12);
	EXPECT_EQ(zone(1)->percpu_drift_mark, high_wmark_pages(zone(1)) + 2 * 4);

	/* Reclaim's pressure thresholds go only to zones with a drift mark. */
	zone(1)->percpu_drift_mark = 0;
	set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
	EXPECT_EQ(pcp(0, 1)->stat_threshold, 1);
	EXPECT_EQ(pcp(1, 1)->stat_threshold, 4);
}

TEST_F(Zones, events_sum_over_online_cpus_and_a_dead_cpu_folds_into_this_one)
{
	count_vm_events(PGFAULT, 5);
	__count_zone_vm_events(PGALLOC, zone(1), 3);
	current_cpu = 1;
	count_vm_event(PGFAULT);
	__count_vm_events(UNEVICTABLE_PGSTRANDED, 2);
	current_cpu = 0;

	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 6u);
	EXPECT_EQ(ev[PGALLOC_MOVABLE], 3u);
	EXPECT_EQ(ev[PGALLOC_NORMAL], 0u);
	EXPECT_EQ(ev[UNEVICTABLE_PGSTRANDED], 2u);

	vm_events_fold_cpu(1);
	EXPECT_EQ(this_cpu_ptr(&vm_event_states)->event[PGFAULT], 6u);
	EXPECT_EQ(per_cpu_ptr(&vm_event_states, 1)->event[PGFAULT], 0u);
	cpumask_clear_cpu(1, &cpu_online_bits);
	all_vm_events(ev);
	EXPECT_EQ(ev[UNEVICTABLE_PGSTRANDED], 2u);
}

TEST_F(Zones, the_vmstat_table_has_74_names_in_order)
{
	ASSERT_EQ(NR_VMSTAT_ITEMS, 74);
	EXPECT_STREQ(vmstat_text[0], "nr_free_pages");
	EXPECT_STREQ(vmstat_text[NR_FREE_CMA_PAGES], "nr_free_cma");
	EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS], "nr_dirty_threshold");
	EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + PGALLOC_MOVABLE], "pgalloc_movable");
	EXPECT_STREQ(vmstat_text[73], "unevictable_pgs_stranded");
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		ASSERT_NE(vmstat_text[i], nullptr) << i;
}

/* ---- Watermarks, reserves and marks ---- */

TEST_F(Zones, min_free_kbytes_is_the_root_of_16_times_lowmem_kilobytes)
{
	struct {
		unsigned long normal_pages;
		int expect;
	} cases[] = {
		{256 * MiB_pages, 2048}, /* 262144 K x 16 = 2048^2 */
		{64 * MiB_pages, 1024},
		{1000, 252},            /* isqrt(64000) */
		{100, 128},             /* clamped from 80 */
		{1ul << 20, 8192},
	};
	for (const auto &c : cases) {
		zone(0)->watermark[WMARK_HIGH] = 0;
		make_zones(c.normal_pages, 32 * MiB_pages);
		ASSERT_EQ(init_per_zone_wmark_min(), 0);
		EXPECT_EQ(min_free_kbytes, c.expect) << c.normal_pages;
	}

	/* A value the user set wins over a smaller computed one. */
	user_min_free_kbytes = 5000;
	min_free_kbytes = 5000;
	zone(0)->watermark[WMARK_HIGH] = 0;
	make_zones(256 * MiB_pages, 0);
	init_per_zone_wmark_min();
	EXPECT_EQ(min_free_kbytes, 5000);
	EXPECT_TRUE(log_has("min_free_kbytes is not updated to 2048 because user defined value 5000 is preferred\n"))
		<< printk_log;
}

TEST_F(Zones, watermarks_split_min_free_kbytes_by_zone_size)
{
	make_zones(48 * 1024, 16 * 1024);
	min_free_kbytes = 2048; /* 512 pages */
	setup_per_zone_wmarks();
	EXPECT_EQ(min_wmark_pages(zone(0)), 384u);
	EXPECT_EQ(low_wmark_pages(zone(0)), 480u);
	EXPECT_EQ(high_wmark_pages(zone(0)), 576u);
	EXPECT_EQ(min_wmark_pages(zone(1)), 128u);
	EXPECT_EQ(low_wmark_pages(zone(1)), 160u);
	EXPECT_EQ(high_wmark_pages(zone(1)), 192u);
	/* The fair batch holds HIGH - LOW, whatever it held before. */
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_ALLOC_BATCH), 96u);
	EXPECT_EQ(zone_page_state_snapshot(zone(1), NR_ALLOC_BATCH), 32u);
	EXPECT_EQ(zone(0)->nr_migrate_reserve_block, 1);

	setup_per_zone_lowmem_reserve();
	EXPECT_EQ(zone(0)->lowmem_reserve[0], 0);
	EXPECT_EQ(zone(0)->lowmem_reserve[1], 16 * 1024 / 32);
	EXPECT_EQ(zone(1)->lowmem_reserve[1], 0);
	EXPECT_EQ(zone(0)->dirty_balance_reserve, 512u + 576u);
	EXPECT_EQ(zone(1)->dirty_balance_reserve, 192u);
	EXPECT_EQ(totalreserve_pages, 512u + 576u + 192u);
	EXPECT_EQ(dirty_balance_reserve, totalreserve_pages);

	/* A ratio below 1 is raised to 1 by the recomputation. */
	sysctl_lowmem_reserve_ratio[0] = 0;
	setup_per_zone_lowmem_reserve();
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 1);
	EXPECT_EQ(zone(0)->lowmem_reserve[1], 16 * 1024);
	EXPECT_EQ(zone(0)->dirty_balance_reserve, 16u * 1024 + 576u);
	/* A reserve never exceeds the zone. */
	zone(1)->managed_pages = 64 * 1024;
	setup_per_zone_lowmem_reserve();
	EXPECT_EQ(zone(0)->dirty_balance_reserve, 48u * 1024);
}

TEST_F(Zones, inactive_ratio_is_the_root_of_ten_per_gigabyte)
{
	make_zones(1ul << 18, (1ul << 18) - 1);
	zone(1)->managed_pages = 1ul << 20; /* 4 GiB */
	init_per_zone_wmark_min();
	EXPECT_EQ(zone(0)->inactive_ratio, 3u);
	EXPECT_EQ(zone(1)->inactive_ratio, 6u);
	zone(0)->managed_pages = (1ul << 18) - 1;
	init_per_zone_wmark_min();
	EXPECT_EQ(zone(0)->inactive_ratio, 1u);
}

TEST_F(Zones, watermark_test_cases)
{
	struct zone *z = zone(0);
	z->lowmem_reserve[1] = 10;
	z->free_area[0].nr_free = 40;
	z->free_area[1].nr_free = 10;
	struct {
		unsigned int order;
		unsigned long mark;
		int classzone, flags;
		long free;
		bool ok;
	} cases[] = {
		{0, 100, 0, 0, 100, false},
		{0, 100, 0, 0, 101, true},
		{0, 100, 1, 0, 110, false}, /* the reserve against Movable-capable requests */
		{0, 100, 1, 0, 111, true},
		{0, 100, 0, ALLOC_HIGH, 51, true},
		{0, 100, 0, ALLOC_HIGH, 50, false},
		{0, 100, 0, ALLOC_HIGH | ALLOC_HARDER, 38, false}, /* 3/8 of the minimum off */
		{0, 100, 0, ALLOC_HIGH | ALLOC_HARDER, 39, true},
		{0, 100, 0, ALLOC_HARDER, 76, true},
		{0, 100, 0, ALLOC_HARDER, 75, false},
		/* Order 2: 3 pages off, then order-0 (40) and order-1 (20) blocks do not count. */
		{2, 20, 0, 0, 84, true},  /* 81 > 20; 41 > 10; 21 > 5 */
		{2, 20, 0, 0, 66, false}, /* 63 > 20; 23 > 10; 3 <= 5 */
	};
	for (const auto &c : cases)
		EXPECT_EQ(__zone_watermark_ok(z, c.order, c.mark, c.classzone, c.flags, c.free), c.ok)
			<< "order " << c.order << " mark " << c.mark << " free " << c.free << " flags " << c.flags;
}

TEST_F(Zones, the_safe_watermark_test_counts_pending_differences_below_the_drift_mark)
{
	make_zones(64 * MiB_pages, 0);
	pcp(0, 0)->stat_threshold = 100;
	pcp(0, 1)->stat_threshold = 100;
	atomic_set(&zone(0)->vm_stat[NR_FREE_PAGES], 50);
	current_cpu = 1;
	__mod_zone_page_state(zone(0), NR_FREE_PAGES, 60);
	current_cpu = 0;
	EXPECT_FALSE(zone_watermark_ok(zone(0), 0, 100, 0, 0));
	EXPECT_FALSE(zone_watermark_ok_safe(zone(0), 0, 100, 0, 0)); /* no drift mark: the counter alone */
	zone(0)->percpu_drift_mark = 200;
	EXPECT_TRUE(zone_watermark_ok_safe(zone(0), 0, 100, 0, 0));
	zone(0)->percpu_drift_mark = 40; /* above the mark the counter is trusted */
	EXPECT_FALSE(zone_watermark_ok_safe(zone(0), 0, 100, 0, 0));
}

TEST_F(Zones, batch_and_high_marks_follow_the_zone_size)
{
	struct {
		unsigned long managed;
		int batch, high;
	} cases[] = {
		{0, 1, 0},   {8191, 1, 0},  {8192, 1, 6},           {12287, 1, 6}, {12288, 3, 18},
		{32768, 7, 42}, {65536, 15, 90}, {1ul << 20, 31, 186}, {1ul << 22, 31, 186},
	};
	for (const auto &c : cases) {
		pool_used = 0;
		make_zones(c.managed ? c.managed : 1, 0);
		zone(0)->managed_pages = c.managed;
		setup_per_cpu_pageset();
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			EXPECT_EQ(pcp(0, cpu)->batch, c.batch) << c.managed;
			EXPECT_EQ(pcp(0, cpu)->high, c.high) << c.managed;
			EXPECT_TRUE(list_empty(&pcp(0, cpu)->lists[MIGRATE_MOVABLE]));
		}
	}
	/* With a fraction: high = managed / fraction, batch a quarter of it, at most 96. */
	percpu_pagelist_fraction = 8;
	pool_used = 0;
	make_zones(65536, 256);
	EXPECT_EQ(pcp(0, 1)->high, 8192);
	EXPECT_EQ(pcp(0, 1)->batch, 96);
	EXPECT_EQ(pcp(1, 1)->high, 32);
	EXPECT_EQ(pcp(1, 1)->batch, 8);
}

TEST_F(Zones, zone_lists_hold_the_populated_zones_highest_first)
{
	zone(0)->present_pages = zone(0)->managed_pages = 64 * MiB_pages;
	build_all_zonelists(nullptr, nullptr);
	struct zoneref *zr = contig_page_data.node_zonelists[0]._zonerefs;
	EXPECT_EQ(zr[0].zone, zone(0));
	EXPECT_EQ(zr[0].zone_idx, 0);
	EXPECT_EQ(zr[1].zone, nullptr);
	EXPECT_EQ(zr[1].zone_idx, 0);
	EXPECT_TRUE(log_has("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 16384\n"))
		<< printk_log;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		EXPECT_EQ(per_cpu_ptr(&boot_pageset, cpu)->high, 0);
		EXPECT_EQ(per_cpu_ptr(&boot_pageset, cpu)->batch, 1);
		EXPECT_TRUE(list_empty(&per_cpu_ptr(&boot_pageset, cpu)->lists[MIGRATE_UNMOVABLE]));
	}

	zone(1)->present_pages = zone(1)->managed_pages = 1000;
	zone(0)->present_pages = zone(0)->managed_pages = 3000;
	printk_log.clear();
	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(zr[0].zone, zone(1));
	EXPECT_EQ(zr[0].zone_idx, 1);
	EXPECT_EQ(zr[1].zone, zone(0));
	EXPECT_EQ(zr[1].zone_idx, 0);
	EXPECT_EQ(zr[2].zone, nullptr);
	/* Under 16 MiB of page-cache capacity: no mobility grouping. */
	EXPECT_EQ(page_group_by_mobility_disabled, 1);
	EXPECT_TRUE(log_has("mobility grouping off.  Total pages: 4000\n")) << printk_log;
}

/* ---- Per-CPU page lists ---- */

class PcpLists : public Zones {
protected:
	void SetUp() override
	{
		Zones::SetUp();
		map_section0();
		make_zones(32768, 0); /* batch 7, high 42 */
		page_alloc_init();
	}

	void put(unsigned int cpu, unsigned long pfn, int type)
	{
		struct page *page = pfn_to_page(pfn);
		page->index = static_cast<unsigned long>(type);
		list_add(&page->lru, &pcp(0, cpu)->lists[type]);
		pcp(0, cpu)->count++;
	}

	/* The order-0 free path as the buddy allocator runs it: list head, drain a batch at the high mark. */
	void free_order0(unsigned long pfn, int type)
	{
		put(current_cpu, pfn, type);
		struct per_cpu_pageset *p = pcp(0, current_cpu);
		if (p->count >= p->high) {
			free_pcppages_bulk(zone(0), p->batch, p);
			p->count -= p->batch;
		}
	}
};

TEST_F(PcpLists, bulk_free_walks_the_lists_round_robin_from_their_tails)
{
	put(0, 10, MIGRATE_UNMOVABLE);
	put(0, 11, MIGRATE_UNMOVABLE);
	put(0, 20, MIGRATE_RECLAIMABLE);
	put(0, 30, MIGRATE_MOVABLE);
	put(0, 31, MIGRATE_MOVABLE);
	put(0, 32, MIGRATE_MOVABLE);
	__mod_zone_page_state(zone(0), NR_PAGES_SCANNED, 500);

	free_pcppages_bulk(zone(0), 6, pcp(0, 0));
	std::vector<std::pair<unsigned long, int>> expect = {
		{20, MIGRATE_RECLAIMABLE}, {30, MIGRATE_MOVABLE}, {10, MIGRATE_UNMOVABLE},
		{31, MIGRATE_MOVABLE},     {32, MIGRATE_MOVABLE}, {11, MIGRATE_UNMOVABLE},
	};
	EXPECT_EQ(buddy_frees, expect);
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_PAGES_SCANNED), 0u);
	EXPECT_EQ(zone_page_state_snapshot(zone(0), NR_FREE_PAGES), 6u);
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		EXPECT_TRUE(list_empty(&pcp(0, 0)->lists[t]));
}

TEST_F(PcpLists, a_single_nonempty_list_gives_everything_at_once)
{
	for (unsigned long pfn = 0; pfn < 5; pfn++)
		put(0, pfn, MIGRATE_MOVABLE);
	free_pcppages_bulk(zone(0), 3, pcp(0, 0));
	ASSERT_EQ(buddy_frees.size(), 3u);
	EXPECT_EQ(buddy_frees[0].first, 0u);
	EXPECT_EQ(buddy_frees[2].first, 2u);
	EXPECT_EQ(list_first_entry(&pcp(0, 0)->lists[MIGRATE_MOVABLE], struct page, lru), pfn_to_page(4));
}

TEST_F(PcpLists, order0_frees_reach_the_buddy_lists_in_batches)
{
	for (unsigned long pfn = 0; pfn < 41; pfn++)
		free_order0(pfn, MIGRATE_MOVABLE);
	EXPECT_TRUE(buddy_frees.empty());
	free_order0(41, MIGRATE_MOVABLE);
	ASSERT_EQ(buddy_frees.size(), 7u);
	/* The coldest pages, freed first, go first. */
	EXPECT_EQ(buddy_frees[0].first, 0u);
	EXPECT_EQ(buddy_frees[6].first, 6u);
	EXPECT_EQ(pcp(0, 0)->count, 35);
	for (unsigned long pfn = 42; pfn < 49; pfn++)
		free_order0(pfn, MIGRATE_MOVABLE);
	EXPECT_EQ(buddy_frees.size(), 14u);
}

TEST_F(PcpLists, draining_empties_only_the_cpus_that_hold_pages)
{
	put(0, 1, MIGRATE_UNMOVABLE);
	put(0, 2, MIGRATE_MOVABLE);
	drain_local_pages(nullptr);
	EXPECT_EQ(pcp(0, 0)->count, 0);
	EXPECT_EQ(buddy_frees.size(), 2u);

	put(1, 3, MIGRATE_RECLAIMABLE);
	put(1, 4, MIGRATE_RECLAIMABLE);
	drain_all_pages(zone(0));
	EXPECT_EQ(drained_on, std::vector<unsigned int>{1});
	EXPECT_EQ(pcp(0, 1)->count, 0);
	EXPECT_EQ(buddy_frees.size(), 4u);
	drain_all_pages(nullptr);
	EXPECT_EQ(drained_on.size(), 1u);
}

TEST_F(PcpLists, a_dead_cpu_gives_back_its_pages_events_and_differences)
{
	ASSERT_NE(cpu_notifier, nullptr);
	put(1, 7, MIGRATE_MOVABLE);
	pcp(0, 1)->stat_threshold = 12;
	current_cpu = 1;
	count_vm_events(PGFREE, 4);
	__mod_zone_page_state(zone(0), NR_SHMEM, 3);
	current_cpu = 0;
	EXPECT_EQ(cpu_notifier->callback(cpu_notifier, CPU_DEAD, reinterpret_cast<void *>(1)), NOTIFY_OK);
	EXPECT_EQ(pcp(0, 1)->count, 0);
	EXPECT_EQ(buddy_frees.size(), 1u);
	EXPECT_EQ(this_cpu_ptr(&vm_event_states)->event[PGFREE], 4u);
	EXPECT_EQ(pcp(0, 1)->vm_stat_diff[NR_SHMEM], 0);
	EXPECT_EQ(global_page_state(NR_SHMEM), 3u);
	/* Other events leave the lists alone. */
	put(1, 8, MIGRATE_MOVABLE);
	EXPECT_EQ(cpu_notifier->callback(cpu_notifier, 0x0002ul /* online */, reinterpret_cast<void *>(1)), NOTIFY_OK);
	EXPECT_EQ(pcp(0, 1)->count, 1);
}

/* ---- Zone sizing and start-up ---- */

class Sizing : public Zones {
protected:
	void SetUp() override
	{
		Zones::SetUp();
		map_section0();
	}
};

TEST_F(Sizing, a_large_hole_is_spanned_but_not_backed_by_descriptors)
{
	add_ram(0, 16384);     /* 0 - 64 MiB */
	add_ram(32768, 49152); /* 128 - 192 MiB */
	unsigned long max_zone_pfn[MAX_NR_ZONES] = {49152, 0};
	free_area_init_nodes(max_zone_pfn);

	EXPECT_TRUE(log_has("Zone ranges:\n  Normal   [mem 0x0000000000000000-0x000000000bffffff]\n"
			    "Movable zone start for each node\nEarly memory node ranges\n"
			    "  node   0: [mem 0x0000000000000000-0x0000000003ffffff]\n"
			    "  node   0: [mem 0x0000000008000000-0x000000000bffffff]\n"
			    "Initmem setup node 0 [mem 0x0000000000000000-0x000000000bffffff]\n"))
		<< printk_log;

	struct zone *z = zone(0);
	EXPECT_EQ(z->zone_start_pfn, 0u);
	EXPECT_EQ(z->spanned_pages, 49152u);
	EXPECT_EQ(z->present_pages, 32768u);
	/* Span exceeds present + present/16: only the present pages' descriptors are charged. */
	EXPECT_EQ(z->managed_pages, 32768u - memmap_pages(32768));
	EXPECT_EQ(nr_kernel_pages, 32768u - memmap_pages(32768));
	EXPECT_EQ(nr_all_pages, nr_kernel_pages);
	EXPECT_EQ(zone(1)->spanned_pages, 0u);
	EXPECT_EQ(contig_page_data.node_present_pages, 32768u);
	EXPECT_EQ(contig_page_data.node_spanned_pages, 49152u);
	EXPECT_EQ(contig_page_data.nr_zones, 1);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_ALLOC_BATCH), z->managed_pages);
	EXPECT_EQ(z->pageset, &boot_pageset);
	EXPECT_STREQ(z->name, "Normal");
	/* The span's 49152 pages / 256, rounded up to a power of two. */
	EXPECT_EQ(z->wait_table_hash_nr_entries, 256u);
	EXPECT_EQ(z->wait_table_bits, 8u);
	EXPECT_EQ(absent_pages_in_range(0, 49152), 16384u);

	/* Every descriptor of the span, holes included, starts mapped-out with one reference. */
	for (unsigned long pfn : {0ul, 20000ul, 49151ul}) {
		struct page *page = pfn_to_page(pfn);
		EXPECT_EQ(page_count(page), 1) << pfn;
		EXPECT_EQ(atomic_read(&page->_mapcount), -1) << pfn;
		EXPECT_EQ(page_zonenum(page), ZONE_NORMAL);
		EXPECT_EQ(page->flags, 0u) << pfn;
		EXPECT_TRUE(list_empty(&page->lru));
	}
	EXPECT_EQ(pfn_to_page(49152)->_count.counter, 0);
	EXPECT_EQ(movable_blocks.size(), 48u);
	EXPECT_EQ(movable_blocks.back(), 47u * 1024);
	EXPECT_EQ(highest_memmap_pfn, 49151u);
}

TEST_F(Sizing, present_sections_get_biased_maps_and_bitmaps)
{
	memset(mem_section, 0, sizeof(mem_section));
	memory_present(0, 0x100, 0x18000);
	EXPECT_EQ(mem_section[0].section_mem_map, 1u);
	EXPECT_EQ(mem_section[1].section_mem_map, 1u);
	EXPECT_EQ(mem_section[2].section_mem_map, 0u);
	/* Beyond the memory model: clamped, with one warning however often. */
	memory_present(0, 0x7f0000, 0x900000);
	memory_present(0, 0x900000, 0xa00000);
	EXPECT_EQ(warnings, 1);
	EXPECT_EQ(mem_section[127].section_mem_map, 1u);

	/* The registered ranges mark their sections the same way. */
	add_ram(0x20000, 0x20010);
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	EXPECT_EQ(mem_section[2].section_mem_map, 1u);
	EXPECT_EQ(early_pfn_to_nid(0x20008), 0);
	EXPECT_EQ(early_pfn_to_nid(0x5000), 0); /* outside every range */

	/* Allocations: the pointer table, the bitmaps, then maps of sections 0, 1 (fails), 2 and 127. */
	boot_fail_at = 4;
	sparse_init();
	ASSERT_EQ(boot_blocks.size(), 5u);
	EXPECT_TRUE(log_has("sparse_early_mem_map_alloc: sparsemem memory map backing failed some memory will not be "
			    "available.\n"))
		<< printk_log;
	EXPECT_EQ(mem_section[1].section_mem_map, 0u);
	EXPECT_FALSE(pfn_valid(0x10000));
	EXPECT_TRUE(pfn_valid(0xffff));
	EXPECT_TRUE(pfn_valid(0x7fffff));
	EXPECT_FALSE(pfn_valid(0x800000));
	EXPECT_EQ(mem_section[0].section_mem_map & 3, 3u);

	auto *map0 = static_cast<struct page *>(boot_blocks[2]);
	auto *map127 = static_cast<struct page *>(boot_blocks[4]);
	EXPECT_EQ(pfn_to_page(5), map0 + 5);
	EXPECT_EQ(pfn_to_page(127ul << 16), map127);
	EXPECT_EQ(pfn_to_page((127ul << 16) + 9), map127 + 9);
	EXPECT_EQ(sparse_decode_mem_map(mem_section[127].section_mem_map, 127), map127);
	EXPECT_EQ(__section_nr(&mem_section[127]), 127u);

	/* One block of 32-byte bitmaps, handed out in section order. */
	EXPECT_EQ(usemap_size(), 32u);
	EXPECT_EQ(reinterpret_cast<unsigned char *>(mem_section[0].pageblock_flags), boot_blocks[1]);
	EXPECT_EQ(reinterpret_cast<unsigned char *>(mem_section[127].pageblock_flags),
		  static_cast<unsigned char *>(boot_blocks[1]) + 96);
	EXPECT_EQ(bootmem_frees, std::vector<unsigned long>{128 * sizeof(void *)});

	/* Descriptors convert back to their pfn through the section number in their flags. */
	set_page_section(map127 + 9, 127);
	EXPECT_EQ(page_to_pfn(map127 + 9), (127ul << 16) + 9);

	/* Marking reserved touches only pages that have descriptors. */
	reserve_bootmem_region(0x3000, 0x5001);
	reserve_bootmem_region(0x10000000, 0x10002000);
	EXPECT_FALSE(PageReserved(map0 + 2));
	EXPECT_TRUE(PageReserved(map0 + 3));
	EXPECT_TRUE(PageReserved(map0 + 5));
	EXPECT_FALSE(PageReserved(map0 + 6));
}

TEST_F(Sizing, holes_up_to_a_sixteenth_of_the_present_pages_are_backed)
{
	struct {
		unsigned long present; /* RAM [0, 1000) and [32768 - (present - 1000), 32768) */
		unsigned long charged;
	} cases[] = {
		{32768, 32768},
		{30841, 32768}, /* 30841 + 1927 = 32768: not beyond, the hole is backed */
		{30840, 30840}, /* 30840 + 1927 < 32768 */
		{20000, 20000},
	};
	for (const auto &c : cases) {
		SetUp();
		add_ram(0, 1000);
		add_ram(32768 - (c.present - 1000), 32768);
		unsigned long max_zone_pfn[MAX_NR_ZONES] = {32768, 0};
		free_area_init_nodes(max_zone_pfn);
		EXPECT_EQ(zone(0)->spanned_pages, 32768u);
		EXPECT_EQ(zone(0)->present_pages, c.present);
		EXPECT_EQ(zone(0)->managed_pages, c.present - memmap_pages(c.charged)) << c.present;
		TearDown();
	}
}

TEST_F(Sizing, kernelcore_and_movablecore_place_the_movable_zone)
{
	struct {
		unsigned long kernelcore, movablecore;
		unsigned long movable_pfn, normal_present, movable_present;
		const char *line;
	} cases[] = {
		{16384, 0, 16384, 16384, 16384, "  Node 0: 0x0000000004000000\n"},
		{16000, 0, 16384, 16384, 16384, "  Node 0: 0x0000000004000000\n"}, /* rounded up to a pageblock */
		{0, 8192, 40960, 24576, 8192, "  Node 0: 0x000000000a000000\n"},
		{0, 8000, 40960, 24576, 8192, "  Node 0: 0x000000000a000000\n"}, /* rounded up to a pageblock */
		{0, 1ul << 20, 0, 32768, 0, nullptr},                             /* more than memory: none */
		{1ul << 20, 0, 0, 32768, 0, nullptr},
	};
	for (const auto &c : cases) {
		SetUp();
		add_ram(0, 16384);
		add_ram(32768, 49152);
		required_kernelcore = c.kernelcore;
		required_movablecore = c.movablecore;
		unsigned long max_zone_pfn[MAX_NR_ZONES] = {49152, 0};
		free_area_init_nodes(max_zone_pfn);
		SCOPED_TRACE(testing::Message() << c.kernelcore << "/" << c.movablecore);
		EXPECT_EQ(zone_movable_pfn[0], c.movable_pfn);
		EXPECT_EQ(zone(0)->present_pages, c.normal_present);
		EXPECT_EQ(zone(1)->present_pages, c.movable_present);
		if (c.line) {
			EXPECT_TRUE(log_has(std::string("Movable zone start for each node\n") + c.line)) << printk_log;
			EXPECT_EQ(zone(1)->zone_start_pfn, c.movable_pfn);
			EXPECT_EQ(zone(0)->spanned_pages + zone(1)->spanned_pages, 49152u);
			EXPECT_EQ(page_zonenum(pfn_to_page(c.movable_pfn)), ZONE_MOVABLE);
			EXPECT_EQ(page_zonenum(pfn_to_page(c.movable_pfn - 1)), ZONE_NORMAL);
			EXPECT_EQ(contig_page_data.nr_zones, 2);
		} else {
			EXPECT_TRUE(log_has("Movable zone start for each node\nEarly memory")) << printk_log;
			EXPECT_EQ(zone(1)->spanned_pages, 0u);
		}
		TearDown();
	}
}

TEST_F(Sizing, hash_tables_scale_with_memory_and_back_off_on_failure)
{
	nr_kernel_pages = 64 * MiB_pages;
	nr_all_pages = 64 * MiB_pages;
	unsigned int shift = 0, mask = 0;
	void *t = alloc_large_system_hash("Dentry cache", 4, 0, 14, HASH_EARLY, &shift, &mask, 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 12u);
	EXPECT_EQ(mask, 4095u);
	EXPECT_TRUE(log_has("Dentry cache hash table entries: 4096 (order: 2, 16384 bytes)\n")) << printk_log;

	/* Two failures halve the table twice. */
	bootmem_failures = 2;
	t = alloc_large_system_hash("PID", 4, 0, 14, HASH_EARLY, &shift, &mask, 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 10u);
	EXPECT_TRUE(log_has("PID hash table entries: 1024 (order: 0, 4096 bytes)\n")) << printk_log;

	struct {
		unsigned long bucketsize, numentries;
		int scale, flags;
		unsigned int shift_in;
		unsigned long low, high;
		unsigned int shift;
	} cases[] = {
		{8, 0, 14, HASH_EARLY, 0, 0, 0, 12},
		{8, 0, 14, HASH_EARLY, 0, 0, 256, 8},          /* high limit */
		{8, 100, 14, HASH_EARLY, 0, 0, 0, 7},         /* given count, rounded up */
		{8, 100, 14, HASH_EARLY, 0, 1024, 0, 10},     /* low limit */
		{64, 0, 30, HASH_EARLY, 0, 0, 0, 6},          /* below a page: a page's worth */
		{64, 0, 30, HASH_EARLY | HASH_SMALL, 4, 0, 0, 4}, /* small: at least 1 << shift */
		{4096, 0, 12, HASH_EARLY, 0, 0, 0, 10},      /* capped at a sixteenth of memory */
		{4, 0, 14, 0, 0, 0, 0, 12},                   /* from the page allocator */
	};
	for (const auto &c : cases) {
		shift = c.shift_in;
		t = alloc_large_system_hash("T", c.bucketsize, c.numentries, c.scale, c.flags, &shift, nullptr, c.low,
					    c.high);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(shift, c.shift) << c.bucketsize << " " << c.numentries << " " << c.scale;
	}
	EXPECT_EQ(warnings, 0);
	shift = 4;
	alloc_large_system_hash("T", 64, 0, 30, HASH_SMALL, &shift, nullptr, 0, 0);
	EXPECT_EQ(warnings, 1); /* small tables are only for early callers */
}

TEST_F(Sizing, boot_memory_reaches_the_buddy_allocator_and_the_report)
{
	add_ram(0, 16384);
	unsigned long max_zone_pfn[MAX_NR_ZONES] = {16384, 0};
	free_area_init_nodes(max_zone_pfn);
	reset_all_zones_managed_pages();
	EXPECT_EQ(zone(0)->managed_pages, 0u);
	zone(0)->managed_pages = 5;
	reset_all_zones_managed_pages(); /* once per boot */
	EXPECT_EQ(zone(0)->managed_pages, 5u);

	pfn_to_page(1024)->flags |= 1ul << PG_reserved;
	set_page_count(pfn_to_page(1024), 1);
	__free_pages_bootmem(pfn_to_page(1024), 1024, 3);
	EXPECT_EQ(zone(0)->managed_pages, 13u);
	EXPECT_FALSE(PageReserved(pfn_to_page(1024)));
	EXPECT_EQ(page_count(pfn_to_page(1024)), 1);
	EXPECT_EQ(page_count(pfn_to_page(1025)), 0);
	ASSERT_EQ(page_frees.size(), 1u);
	EXPECT_EQ(page_frees[0], (std::pair<unsigned long, unsigned int>{1024, 3}));

	adjust_managed_page_count(pfn_to_page(0), 3);
	EXPECT_EQ(zone(0)->managed_pages, 16u);
	EXPECT_EQ(totalram_pages, 3u);

	totalram_pages = 16000;
	atomic_set(&vm_stat[NR_FREE_PAGES], 15000);
	printk_log.clear();
	mem_init_print_info(nullptr);
	EXPECT_EQ(printk_log, "Memory: 60000K/65536K available (64K kernel code, 32K rwdata, 16K rodata, 16K init, 24K "
			      "bss, 1536K reserved, 0K cma-reserved)\n");
	printk_log.clear();
	mem_init_print_info("extra");
	EXPECT_TRUE(log_has(" 0K cma-reserved, extra)\n")) << printk_log;

	totalram_pages = 65536;
	mm_compute_batch_init();
	EXPECT_EQ(vm_committed_as_batch, 128);
	totalram_pages = 1000;
	mm_compute_batch_init();
	EXPECT_EQ(vm_committed_as_batch, 32);
}

} // namespace
