/*
 * The object allocator over a fake machine: a memory map and RAM for a
 * few thousand page frames with a stand-in page allocator (first fit,
 * compound set-up, failure injection by order), two CPUs whose per-CPU
 * areas are two halves of one buffer and which the test switches between,
 * cross-CPU calls that run on each CPU in turn, an RCU queue the test
 * drains, and a kernel log the test reads.  Covers cache creation and
 * merging, slab layout and orders, the per-CPU fast paths and the slab
 * movements of the slow paths, shrinking, the sized caches, the debugging
 * checks with their report texts, memory pools and page fragments.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vexor/cpu.h>
#include <vexor/init.h>
#include <vexor/mempool.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/page-flags.h>
#include <vexor/page_frag.h>
#include <vexor/percpu.h>
#include <vexor/rcupdate.h>
#include <vexor/slab.h>
#include <vexor/vmstat.h>

#define HOST_PRINTK_KERNEL_FORMAT
#define HOST_PRINTK_NO_LEVELS
#include "host_printk.h"

#include "../../mm/slab.h"

/* The image's read-only data, for kstrdup_const: one array the test controls. */
extern "C" {
alignas(16) char test_rodata[16] = "ro_cache";
}
asm(".globl __start_rodata\n.set __start_rodata, test_rodata\n"
    ".globl __end_rodata\n.set __end_rodata, test_rodata + 16\n");
#include <vexor/smp.h>

extern "C" int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
extern "C" void host_set_need_resched(bool due); /* slab_task_standin.cpp */

/* The fake machine. */

namespace {

constexpr unsigned long BASE_PFN = 2048;
constexpr unsigned long NR_PAGES = 8192;
constexpr size_t PCPU_UNIT = 64 * 1024;

std::vector<struct page> memmap(NR_PAGES);
unsigned char *ram;
std::vector<bool> page_used(NR_PAGES);
unsigned int fail_min_order = 99; /* requests of this order and above fail */
long fail_allocs;                 /* this many next requests fail */
long pages_live;
long slab_pages_counted;
unsigned long blockflags[8];

unsigned char *pcpu_arena;
size_t pcpu_used;

unsigned int this_cpu;
std::vector<std::pair<rcu_head *, void (*)(rcu_head *)>> rcu_queue;
struct notifier *cpu_notifier;
int warnings;
std::function<void()> on_io_sleep;
int io_sleeps;
int cond_rescheds;

void reset_machine()
{
	if (!ram) {
		ram = static_cast<unsigned char *>(aligned_alloc(PAGE_SIZE, NR_PAGES * PAGE_SIZE));
		pcpu_arena = static_cast<unsigned char *>(aligned_alloc(64, 2 * PCPU_UNIT));
	}
	host_set_need_resched(false);
	cond_rescheds = 0;
	host_page_offset = reinterpret_cast<unsigned long>(ram) - BASE_PFN * PAGE_SIZE;
	memset(&mem_section[0], 0, sizeof(mem_section[0]));
	mem_section[0].section_mem_map = (reinterpret_cast<unsigned long>(memmap.data()) - BASE_PFN * sizeof(struct page)) |
					 SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
	mem_section[0].pageblock_flags = blockflags;
	for (unsigned long i = 0; i < NR_PAGES; i++) {
		memset(&memmap[i], 0, sizeof(struct page));
		set_page_links(&memmap[i], static_cast<enum zone_type>(0), 0, BASE_PFN + i);
		page_mapcount_reset(&memmap[i]);
	}
	std::fill(page_used.begin(), page_used.end(), false);
	memset(ram, 0x3c, NR_PAGES * PAGE_SIZE);
	fail_min_order = 99;
	fail_allocs = 0;
	pages_live = 0;
	slab_pages_counted = 0;
	gfp_allowed_mask = __GFP_BITS_MASK;

	memset(pcpu_arena, 0, 2 * PCPU_UNIT);
	pcpu_used = 0;
	__per_cpu_offset[0] = 0;
	__per_cpu_offset[1] = PCPU_UNIT;
	nr_cpu_ids = 2;
	cpumask_clear(&cpu_possible_bits);
	cpumask_set_cpu(0, &cpu_possible_bits);
	cpumask_set_cpu(1, &cpu_possible_bits);
	cpumask_clear(&cpu_online_bits);
	cpumask_set_cpu(0, &cpu_online_bits);
	cpumask_set_cpu(1, &cpu_online_bits);

	this_cpu = 0;
	printk_lines.clear();
	rcu_queue.clear();
	warnings = 0;
	io_sleeps = 0;
	on_io_sleep = nullptr;
}

void release_block(struct page *page, unsigned int order)
{
	unsigned long idx = static_cast<unsigned long>(page - memmap.data());
	EXPECT_FALSE(page->flags & ((1UL << PG_slab) | (1UL << PG_locked) | (1UL << PG_active)))
		<< "freed with slab bits set";
	for (unsigned long i = 0; i < (1UL << order); i++) {
		ASSERT_TRUE(page_used[idx + i]) << "double free of a page";
		page_used[idx + i] = false;
		struct page *p = page + i;
		p->flags &= ~PAGE_FLAGS_MASK;
		p->first_page = nullptr;
		page_mapcount_reset(p);
		INIT_LIST_HEAD(&p->lru);
	}
	pages_live -= 1L << order;
}

/* Reads the whole log as one text. */
std::string log_text()
{
	std::string s;
	for (auto &l : printk_lines)
		s += l;
	return s;
}

/* Formats as the kernel does (its %p differs from the C library's). */
std::string kfmt(const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vx_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	return buf;
}

bool logged(const std::string &needle)
{
	return log_text().find(needle) != std::string::npos;
}

} // namespace

/* Services the allocator calls. */

extern "C" {

struct task_struct *get_current(void);

void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }

/* One thread: a mutex only counts. */
void mutex_lock(struct mutex *lock)
{
	EXPECT_EQ(atomic_read(&lock->count), 1) << "mutex taken twice";
	atomic_set(&lock->count, 0);
}

void mutex_unlock(struct mutex *lock)
{
	atomic_set(&lock->count, 1);
}

struct pglist_data contig_page_data;
struct mem_section mem_section[NR_MEM_SECTIONS];
gfp_t gfp_allowed_mask;
unsigned long __per_cpu_offset[NR_CPUS];
volatile unsigned long jiffies = 1000;

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *, void *)
{
	if (order >= MAX_ORDER || order >= fail_min_order)
		return nullptr;
	if (fail_allocs > 0) {
		fail_allocs--;
		return nullptr;
	}
	unsigned long n = 1UL << order;
	for (unsigned long idx = 0; idx + n <= NR_PAGES; idx += n) {
		bool free = true;
		for (unsigned long i = 0; i < n && free; i++)
			free = !page_used[idx + i];
		if (!free)
			continue;
		for (unsigned long i = 0; i < n; i++)
			page_used[idx + i] = true;
		struct page *page = &memmap[idx];
		set_page_count(page, 1);
		page->index = 0;
		if ((gfp_mask & __GFP_COMP) && order) {
			set_compound_order(page, order);
			__SetPageHead(page);
			for (unsigned long i = 1; i < n; i++) {
				page[i].first_page = page;
				__SetPageTail(&page[i]);
				set_page_count(&page[i], 0);
			}
		}
		if (gfp_mask & __GFP_ZERO)
			memset(page_address(page), 0, n * PAGE_SIZE);
		pages_live += static_cast<long>(n);
		return page;
	}
	return nullptr;
}

struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages_nodemask(gfp_mask, order, nullptr, nullptr);
}

void __free_pages_ok(struct page *page, unsigned int order)
{
	release_block(page, order);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page))
		release_block(page, order);
}

void __free_kmem_pages(struct page *page, unsigned int order)
{
	__free_pages(page, order);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = __alloc_pages_nodemask(gfp_mask, order, nullptr, nullptr);
	return page ? reinterpret_cast<unsigned long>(page_address(page)) : 0;
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void *vx_memmove(void *d, const void *s, size_t n)
{
	return memmove(d, s, n);
}

/*
 * The sysfs view is not built here: the host never reaches the full
 * state, merges record nothing, and a destroyed cache's record goes as
 * its sysfs object's last reference would free it.
 */
int sysfs_slab_add(struct kmem_cache *)
{
	return 0;
}

int sysfs_slab_alias(struct kmem_cache *, const char *)
{
	return 0;
}

void sysfs_slab_remove(struct kmem_cache *s)
{
	slab_kmem_cache_release(s);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return gfp_mask & __GFP_MEMALLOC;
}

void mod_zone_page_state(struct zone *, enum zone_stat_item item, long delta)
{
	if (item == NR_SLAB_UNRECLAIMABLE || item == NR_SLAB_RECLAIMABLE)
		slab_pages_counted += delta;
}

void *__alloc_percpu(size_t size, size_t align)
{
	pcpu_used = (pcpu_used + align - 1) / align * align;
	if (pcpu_used + size > PCPU_UNIT)
		return nullptr;
	void *p = pcpu_arena + pcpu_used;
	pcpu_used += size;
	return p;
}

void free_percpu(void *) {}

unsigned int raw_smp_processor_id(void)
{
	return this_cpu;
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), void (*func)(void *info), void *info, bool, gfp_t)
{
	unsigned int saved = this_cpu;
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		if (!cond_func(static_cast<int>(cpu), info))
			continue;
		this_cpu = cpu;
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	this_cpu = saved;
}

void kick_all_cpus_sync(void) {}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
int _cond_resched(void)
{
	cond_rescheds++;
	return 0;
}
unsigned int preempt_count(void) { return 0; }

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	rcu_queue.push_back({head, func});
}

void rcu_barrier(void)
{
	auto q = rcu_queue;
	rcu_queue.clear();
	for (auto &[h, f] : q)
		f(h);
}

int register_cpu_notifier(struct notifier *nb)
{
	cpu_notifier = nb;
	return 0;
}

const char *print_tainted(void)
{
	return "Tainted: B";
}

void add_taint(unsigned int, int) {}
void dump_stack(void) {}

[[noreturn]] void panic(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vfprintf(stderr, fmt, args);
	va_end(args);
	abort();
}

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

void warn_slowpath_null(const char *, int)
{
	warnings++;
}

void warn_slowpath_fmt(const char *, int, const char *, ...)
{
	warnings++;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

/* Wait queues and the I/O sleep for the memory pools: a sleep runs the test's hook. */
void __init_waitqueue_head(struct waitqueue_head *head, const char *, void *)
{
	spin_lock_init(&head->lock);
	INIT_LIST_HEAD(&head->task_list);
}

void prepare_to_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, int)
{
	list_add_tail(&entry->entry, &head->task_list);
}

void finish_wait(struct waitqueue_head *, struct wait_queue_entry *entry)
{
	if (!list_empty(&entry->entry))
		list_del_init(&entry->entry);
}

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned int, int, void *)
{
	list_del_init(&entry->entry);
	return 1;
}

void __wake_up(struct waitqueue_head *head, unsigned int mode, int, void *key)
{
	if (!list_empty(&head->task_list)) {
		struct wait_queue_entry *e = list_first_entry(&head->task_list, struct wait_queue_entry, entry);
		e->func(e, mode, 0, key);
	}
}

long io_schedule_timeout(long timeout)
{
	io_sleeps++;
	if (on_io_sleep)
		on_io_sleep();
	return timeout;
}

} // extern "C"

namespace {

/* The boot options, found in the image's option table. */
const struct setup_option *setup_table;
size_t setup_count;

int find_setup_section(struct dl_phdr_info *info, size_t, void *)
{
	/* The first object is the test program itself. */
	std::ifstream f("/proc/self/exe", std::ios::binary);
	std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
	auto *sh = reinterpret_cast<const Elf64_Shdr *>(img.data() + eh->e_shoff);
	const char *names = img.data() + sh[eh->e_shstrndx].sh_offset;
	for (int i = 0; i < eh->e_shnum; i++)
		if (!strcmp(names + sh[i].sh_name, ".init.setup")) {
			setup_table = reinterpret_cast<const struct setup_option *>(info->dlpi_addr + sh[i].sh_addr);
			setup_count = sh[i].sh_size / sizeof(struct setup_option);
		}
	return 1;
}

/* Hands "name=value" or "name" to the option's handler as the command-line parser does. */
void boot_option(const char *word)
{
	if (!setup_table)
		dl_iterate_phdr(find_setup_section, nullptr);
	ASSERT_NE(setup_table, nullptr);
	/* Handlers may keep pointers into the line, as into the command line: it lives to the end. */
	static std::vector<std::unique_ptr<char[]>> lines;
	lines.emplace_back(new char[strlen(word) + 1]);
	char *line = lines.back().get();
	strcpy(line, word);
	for (size_t i = 0; i < setup_count; i++) {
		const struct setup_option *p = &setup_table[i];
		size_t n = strlen(p->str);
		if (!strncmp(line, p->str, n) && (p->str[n - 1] == '=' || line[n] == '=' || line[n] == '\0')) {
			p->setup_func(line + n);
			return;
		}
	}
	FAIL() << "no option " << word;
}

class Slab : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_machine();
		slab_state = DOWN;
		INIT_LIST_HEAD(&slab_caches);
		memset(kmalloc_caches, 0, sizeof(kmalloc_caches));
		slab_nomerge = false;
		boot_option("slub_debug=-");
		boot_option("slub_max_order=3");
		kmem_cache_init();
		printk_lines.clear();
	}

	static struct kmem_cache_cpu *cpu_part(struct kmem_cache *s, unsigned int cpu)
	{
		return per_cpu_ptr(s->cpu_slab, cpu);
	}

	static struct page *slab_of(void *obj)
	{
		return compound_head(virt_to_page(obj));
	}

	/* Free objects of each node partial slab, in list order. */
	static std::vector<int> partial_free_counts(struct kmem_cache *s)
	{
		std::vector<int> v;
		struct page *page;
		list_for_each_entry(page, &s->node->partial, lru)
			v.push_back(static_cast<int>(page->objects) - static_cast<int>(page->inuse));
		return v;
	}

	static int nr_slabs(struct kmem_cache *s)
	{
		return atomic_read(&s->node->nr_slabs);
	}
};

TEST_F(Slab, BootCachesAndStartUpLine)
{
	EXPECT_TRUE(slab_is_available());
	EXPECT_STREQ(kmem_cache->name, "kmem_cache");
	EXPECT_STREQ(kmem_cache_node->name, "kmem_cache_node");
	EXPECT_EQ(kmem_cache->refcount, -1);
	EXPECT_EQ(kmem_cache_node->refcount, -1);
	/* Every slab of the boot caches names the bootstrapped copy, not the static record. */
	for (struct kmem_cache *s : {kmem_cache, kmem_cache_node}) {
		struct page *page;
		list_for_each_entry(page, &s->node->partial, lru)
			EXPECT_EQ(page->slab_cache, s);
	}
	/* Newest first: the kmalloc caches from 8192 down, then the two boot caches. */
	std::vector<std::string> names;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		names.push_back(s->name);
	std::vector<std::string> want = {"kmalloc-8192", "kmalloc-4096", "kmalloc-2048", "kmalloc-1024", "kmalloc-512",
					 "kmalloc-256", "kmalloc-128", "kmem_cache_node", "kmem_cache"};
	EXPECT_EQ(names, want);

	printk_lines.clear();
	boot_option("slub_max_order=20");
	kmem_cache_init();
	EXPECT_TRUE(logged("SLUB: HWalign=64, Order=0-10, MinObjects=0, CPUs=2, Nodes=1\n")) << log_text();
}

TEST_F(Slab, Alignment)
{
	struct {
		unsigned long flags, align, size, want;
	} cases[] = {
		{SLAB_HWCACHE_ALIGN, 0, 32, 32}, {SLAB_HWCACHE_ALIGN, 0, 100, 64}, {SLAB_HWCACHE_ALIGN, 0, 8, 8},
		{SLAB_HWCACHE_ALIGN, 128, 32, 128}, {0, 0, 100, 8}, {0, 2, 3, 8}, {0, 16, 3, 16},
	};
	for (auto &c : cases)
		EXPECT_EQ(calculate_alignment(c.flags, c.align, c.size), c.want) << c.flags << " " << c.align << " " << c.size;
}

TEST_F(Slab, KmallocCacheOrders)
{
	struct {
		int index, order, objects;
	} want[] = {{7, 0, 32}, {8, 0, 16}, {9, 1, 16}, {10, 2, 16}, {11, 3, 16}, {12, 3, 8}, {13, 3, 4}};
	for (auto &w : want) {
		struct kmem_cache *s = kmalloc_caches[w.index];
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->size, 1 << w.index);
		EXPECT_EQ(oo_order(s->oo), w.order) << s->name;
		EXPECT_EQ(oo_objects(s->oo), w.objects) << s->name;
		EXPECT_EQ(s->align, 128);
	}
	for (int i : {0, 1, 2, 3, 4, 5, 6})
		EXPECT_EQ(kmalloc_caches[i], nullptr);
	EXPECT_EQ(kmalloc_caches[7]->min_partial, 5u);
	EXPECT_EQ(kmalloc_caches[7]->cpu_partial, 30);
	EXPECT_EQ(kmalloc_caches[8]->cpu_partial, 13);
	EXPECT_EQ(kmalloc_caches[10]->cpu_partial, 6);
	EXPECT_EQ(kmalloc_caches[12]->cpu_partial, 2);
}

TEST_F(Slab, OrdersOfLargeObjects)
{
	struct {
		size_t size;
		int order, objects;
	} cases[] = {{1392, 3, 23}, {20000, 3, 1}, {40000, 4, 1}};
	for (auto &c : cases) {
		struct kmem_cache *s = kmem_cache_create("big", c.size, 8, SLAB_NOMERGE, nullptr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(oo_order(s->oo), c.order) << c.size;
		EXPECT_EQ(oo_objects(s->oo), c.objects) << c.size;
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		memset(p, 1, c.size);
		kmem_cache_free(s, p);
		kmem_cache_destroy(s);
	}
}

TEST_F(Slab, MaxOrderOption)
{
	boot_option("slub_max_order=2");
	struct kmem_cache *s = create_kmalloc_cache("kmalloc-2048-again", 2048, 0);
	EXPECT_EQ(oo_order(s->oo), 2);
	EXPECT_EQ(oo_objects(s->oo), 8);
	boot_option("slub_max_order=3");
}

TEST_F(Slab, ImpossibleLayoutFails)
{
	/* Larger than an order-10 block. */
	EXPECT_EQ(kmem_cache_create("huge", (4u << 20) + 8, 0, 0, nullptr), nullptr);
	EXPECT_TRUE(logged("kmem_cache_create(huge) failed with error -22")) << log_text();
}

TEST_F(Slab, MergingCompatibleCaches)
{
	struct kmem_cache *a = kmem_cache_create("a", 100, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("b", 102, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("c", 96, 0, 0, nullptr);
	auto ctor = [](void *) {};
	struct kmem_cache *d = kmem_cache_create("d", 100, 0, 0, ctor);
	struct kmem_cache *e = kmem_cache_create("e", 100, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	struct kmem_cache *f = kmem_cache_create("f", 100, 0, SLAB_RED_ZONE, nullptr);
	ASSERT_TRUE(a && b && c && d && e && f);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->refcount, 2);
	EXPECT_EQ(a->size, 104);
	EXPECT_EQ(kmem_cache_size(a), 102u);
	EXPECT_NE(c, a);
	EXPECT_NE(d, a);
	EXPECT_NE(e, a);
	EXPECT_NE(f, a);
	/* A slot of exactly a kmalloc size shares the kmalloc cache. */
	EXPECT_EQ(kmem_cache_create("k", 128, 0, 0, nullptr), kmalloc_caches[7]);

	/* The first destroy leaves the cache working for the other creator. */
	kmem_cache_destroy(a);
	void *p = kmem_cache_alloc(b, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kmem_cache_free(b, p);
	EXPECT_EQ(b->refcount, 1);
	kmem_cache_destroy(b);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		EXPECT_NE(s, b) << "destroyed cache still listed";
	for (auto *x : {c, d, e, f})
		kmem_cache_destroy(x);
}

TEST_F(Slab, NoMergeOption)
{
	boot_option("slub_nomerge");
	EXPECT_TRUE(slab_nomerge);
	struct kmem_cache *a = kmem_cache_create("a", 100, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("b", 100, 0, 0, nullptr);
	EXPECT_NE(a, b);
	EXPECT_NE(kmem_cache_create("k", 128, 0, 0, nullptr), kmalloc_caches[7]);
}

TEST_F(Slab, CreateFlagsAreMasked)
{
	struct kmem_cache *s = kmem_cache_create("m", 100, 0, 0x100000 | SLAB_NOMERGE | SLAB_PANIC, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->flags & 0x100000, 0u);
	EXPECT_TRUE(s->flags & SLAB_NOMERGE);
	/* The name is the cache's own copy. */
	char name[] = "temp";
	struct kmem_cache *t = kmem_cache_create(name, 300, 0, SLAB_NOMERGE, nullptr);
	name[0] = 'X';
	EXPECT_STREQ(t->name, "temp");
	/* A name in the image's read-only data is shared, and destroying the cache leaves it alone. */
	struct kmem_cache *r = kmem_cache_create(test_rodata, 400, 0, SLAB_NOMERGE, nullptr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->name, test_rodata);
	kmem_cache_destroy(r);
	EXPECT_STREQ(test_rodata, "ro_cache");
	kmem_cache_destroy(t);
}

TEST_F(Slab, SecondSlabAtThe33rdObject)
{
	struct kmem_cache *s = kmem_cache_create("t128", 128, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(oo_objects(s->oo), 32);
	std::vector<void *> objs;
	for (int i = 0; i < 33; i++) {
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
		ASSERT_NE(objs.back(), nullptr);
		EXPECT_EQ(nr_slabs(s), i < 32 ? 1 : 2) << i;
	}
	for (int i = 1; i < 32; i++)
		EXPECT_EQ(slab_of(objs[i]), slab_of(objs[0]));
	EXPECT_NE(slab_of(objs[32]), slab_of(objs[0]));
	/* Objects are distinct slots of their slab. */
	std::sort(objs.begin(), objs.end());
	EXPECT_EQ(std::unique(objs.begin(), objs.end()), objs.end());
	for (void *p : objs)
		kmem_cache_free(s, p);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(nr_slabs(s), 0);
}

TEST_F(Slab, RemoteFreeWaitsForTheOwnerToEmptyItsList)
{
	struct kmem_cache *s = kmem_cache_create("remote", 128, 0, SLAB_NOMERGE, nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	this_cpu = 1;
	kmem_cache_free(s, a);
	EXPECT_EQ(slab_of(a)->freelist, a) << "remote free goes to the slab's own list";
	EXPECT_EQ(cpu_part(s, 1)->page, nullptr);
	this_cpu = 0;
	for (int i = 0; i < 30; i++)
		EXPECT_NE(kmem_cache_alloc(s, GFP_KERNEL), a) << i;
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), a);
	(void)b;
}

TEST_F(Slab, FreeIntoFullSlabUsesThisCpusPartialChain)
{
	struct kmem_cache *s = kmem_cache_create("chain", 128, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(s->cpu_partial, 30);
	/* 34 full slabs: CPU 0 deactivates each full one when it moves on (no list); the last stays active. */
	std::vector<std::vector<void *>> slabs(34);
	for (auto &v : slabs)
		for (int i = 0; i < 32; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	EXPECT_EQ(s->node->nr_partial, 0u);

	/* One free in each full slab from CPU 1: each slab joins CPU 1's chain with one free object. */
	this_cpu = 1;
	for (int i = 0; i < 31; i++) {
		kmem_cache_free(s, slabs[i][0]);
		EXPECT_EQ(cpu_part(s, 1)->partial, slab_of(slabs[i][0]));
		EXPECT_TRUE(slab_of(slabs[i][0])->frozen);
		EXPECT_EQ(cpu_part(s, 1)->partial->pobjects, i + 1);
	}
	EXPECT_EQ(s->node->nr_partial, 0u);
	/* The chain holds 31 > 30 free objects: the next such free moves it to the node first. */
	kmem_cache_free(s, slabs[31][0]);
	EXPECT_EQ(s->node->nr_partial, 31u);
	EXPECT_EQ(cpu_part(s, 1)->partial, slab_of(slabs[31][0]));
	EXPECT_EQ(cpu_part(s, 1)->partial->pages, 1);
	this_cpu = 0;

	/* With cpu_partial 0 such slabs go straight to the node. */
	s->cpu_partial = 0;
	this_cpu = 1;
	kmem_cache_free(s, slabs[32][0]);
	EXPECT_EQ(cpu_part(s, 1)->partial, nullptr);
	EXPECT_EQ(s->node->nr_partial, 33u);
	this_cpu = 0;
}

TEST_F(Slab, EmptySlabsKeptUpToMinPartial)
{
	struct kmem_cache *s = kmem_cache_create("minp", 128, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(s->min_partial, 5u);
	s->cpu_partial = 0; /* frees into full slabs reach the node list at once */
	std::vector<std::vector<void *>> slabs(9);
	for (auto &v : slabs)
		for (int i = 0; i < 32; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	int before = nr_slabs(s);
	/* Empty the first eight slabs completely. */
	for (int k = 0; k < 8; k++)
		for (void *p : slabs[k])
			kmem_cache_free(s, p);
	/*
	 * An emptied slab counts itself among the node's partial slabs: the
	 * first four stay, each later one finds five and goes back.
	 */
	EXPECT_EQ(s->node->nr_partial, 4u);
	EXPECT_EQ(nr_slabs(s), before - 4);
	EXPECT_EQ(slab_pages_counted, pages_live - 0) << "slab pages counted as the pages handed out";
}

TEST_F(Slab, ShrinkOrdersPartialListByFreeObjects)
{
	struct kmem_cache *s = kmem_cache_create("shrink", 64, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(oo_objects(s->oo), 64);
	std::vector<std::vector<void *>> slabs(3);
	for (auto &v : slabs)
		for (int i = 0; i < 64; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	void *d = kmem_cache_alloc(s, GFP_KERNEL); /* a fourth slab becomes the active one */
	for (int i = 0; i < 5; i++)
		kmem_cache_free(s, slabs[0][i]);
	kmem_cache_free(s, slabs[1][0]);
	for (int i = 0; i < 40; i++)
		kmem_cache_free(s, slabs[2][i]);
	kmem_cache_free(s, d); /* the active slab is empty now */

	EXPECT_EQ(kmem_cache_shrink(s), 1);
	EXPECT_EQ(partial_free_counts(s), (std::vector<int>{1, 5, 40}));
	EXPECT_EQ(nr_slabs(s), 3) << "the empty slab is freed";
	EXPECT_EQ(cpu_part(s, 0)->page, nullptr);
	EXPECT_EQ(cpu_part(s, 0)->partial, nullptr);
}

TEST_F(Slab, ConstructorRunsAtSlabCreationOnly)
{
	static int calls;
	calls = 0;
	struct kmem_cache *s = kmem_cache_create("ctor", 60, 0, 0,
						 [](void *p) { calls++; memset(p, 0x77, 60); });
	EXPECT_EQ(s->offset, s->inuse) << "free pointer outside the object";
	int per_slab = oo_objects(s->oo);
	std::vector<void *> objs;
	for (int i = 0; i < per_slab; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	EXPECT_EQ(calls, per_slab);
	for (void *p : objs)
		kmem_cache_free(s, p);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(calls, per_slab);
	/* The constructed state survives a free and a new allocation. */
	for (int i = 0; i < 60; i++)
		ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0x77) << i;
	kmem_cache_free(s, p);
}

TEST_F(Slab, ZeroFlagClearsTheObjectNotThePadding)
{
	struct kmem_cache *s = kmem_cache_create("zero", 100, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(s->size, 104);
	unsigned char *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	memset(p, 0xee, 104);
	kmem_cache_free(s, p);
	unsigned char *q = static_cast<unsigned char *>(kmem_cache_zalloc(s, GFP_KERNEL));
	ASSERT_EQ(q, p);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(q[i], 0) << i;
	for (int i = 100; i < 104; i++)
		EXPECT_EQ(q[i], 0xee) << i;
}

TEST_F(Slab, KmallocSizeClasses)
{
	struct {
		size_t size;
		const char *cache;
	} cases[] = {{1, "kmalloc-128"},     {128, "kmalloc-128"},   {129, "kmalloc-256"},   {192, "kmalloc-256"},
		     {193, "kmalloc-256"},   {256, "kmalloc-256"},   {257, "kmalloc-512"},   {1000, "kmalloc-1024"},
		     {4097, "kmalloc-8192"}, {8192, "kmalloc-8192"}};
	for (auto &c : cases) {
		EXPECT_STREQ(kmalloc_slab(c.size, 0)->name, c.cache) << c.size;
		void *p = __kmalloc(c.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 128, 0u) << c.size;
		EXPECT_STREQ(slab_of(p)->slab_cache->name, c.cache);
		EXPECT_EQ(ksize(p), static_cast<size_t>(slab_of(p)->slab_cache->size));
		memset(p, 0x11, ksize(p));
		kfree(p);
	}
	EXPECT_EQ(kmalloc_slab(0, 0), ZERO_SIZE_PTR);
}

TEST_F(Slab, ZeroSizeAndLargeBlocks)
{
	void *z = __kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(z), 16u);
	kfree(z);
	kfree(nullptr);
	kzfree(z);
	EXPECT_EQ(ksize(z), 0u);

	long before = pages_live;
	void *big = __kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(big) % PAGE_SIZE, 0u);
	EXPECT_EQ(ksize(big), 16384u);
	EXPECT_EQ(pages_live, before + 4);
	kfree(big);
	EXPECT_EQ(pages_live, before);

	EXPECT_NE(__kmalloc(4u << 20, GFP_KERNEL), nullptr);
	EXPECT_EQ(__kmalloc((4u << 20) + 1, GFP_KERNEL), nullptr);
}

TEST_F(Slab, Krealloc)
{
	char *p = static_cast<char *>(kmalloc(100, GFP_KERNEL));
	strcpy(p, "contents");
	EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p) << "fits in ksize";

	char *q = static_cast<char *>(__krealloc(p, 300, GFP_KERNEL));
	ASSERT_NE(q, p);
	EXPECT_STREQ(q, "contents");
	EXPECT_STREQ(p, "contents") << "__krealloc never frees the old block";

	char *r = static_cast<char *>(krealloc(q, 5000, GFP_KERNEL));
	ASSERT_NE(r, q);
	EXPECT_STREQ(r, "contents");
	/* q went back: the next 512-byte allocation on this CPU is q again. */
	EXPECT_EQ(kmalloc(300, GFP_KERNEL), q);

	EXPECT_EQ(krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *n = krealloc(nullptr, 50, GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	EXPECT_STREQ(slab_of(n)->slab_cache->name, "kmalloc-128");

	/* On failure the old block stays. */
	fail_allocs = 100;
	EXPECT_EQ(krealloc(n, 100000, GFP_KERNEL), nullptr);
	fail_allocs = 0;
	EXPECT_EQ(ksize(n), 128u);
	kfree(n);
	kfree(p);
}

TEST_F(Slab, KzfreeClearsTheUsableSize)
{
	unsigned char *p = static_cast<unsigned char *>(kmalloc(40, GFP_KERNEL));
	memset(p, 0xff, ksize(p));
	kzfree(p);
	unsigned char *q = static_cast<unsigned char *>(kmalloc(40, GFP_KERNEL));
	ASSERT_EQ(q, p);
	/* The first word holds the free pointer while free; the rest is cleared. */
	for (size_t i = sizeof(void *); i < 128; i++)
		ASSERT_EQ(q[i], 0) << i;
}

TEST_F(Slab, OutOfMemoryReportAndMinOrderFallback)
{
	struct kmem_cache *s = kmem_cache_create("oom", 2048, 0, SLAB_NOMERGE, nullptr);
	ASSERT_EQ(oo_order(s->oo), 3);
	/* Only single pages left: the minimum order (2 objects per slab) serves. */
	fail_min_order = 1;
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(slab_of(a)->objects, 2u);

	fail_min_order = 0;
	printk_lines.clear();
	EXPECT_NE(kmem_cache_alloc(s, GFP_KERNEL), nullptr) << "second object of the slab";
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_TRUE(printk_lines.empty()) << log_text();
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	EXPECT_TRUE(logged("SLUB: Unable to allocate memory on node -1 (gfp=0xd0)\n")) << log_text();
	EXPECT_TRUE(logged("  cache: oom, object size: 2048, buffer size: 2048, default order: 3, min order: 0\n"));
	EXPECT_TRUE(logged("  node 0: slabs: 1, objs: 2, free: 0\n")) << log_text();
	fail_min_order = 99;
}

TEST_F(Slab, DestroyWithLiveObjectsKeepsTheCache)
{
	struct kmem_cache *s = kmem_cache_create("leaky", 200, 0, SLAB_NOMERGE, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	printk_lines.clear();
	kmem_cache_destroy(s);
	EXPECT_TRUE(logged("kmem_cache_destroy leaky: Slab cache still has objects\n")) << log_text();
	EXPECT_TRUE(logged("Objects remaining in leaky on kmem_cache_close()")) << log_text();
	std::string line;
	line = kfmt("INFO: Object 0x%p @offset=0\n", p);
	EXPECT_TRUE(logged(line)) << log_text();
	EXPECT_EQ(s->refcount, 0);
	bool listed = false;
	struct kmem_cache *c;
	list_for_each_entry(c, &slab_caches, list)
		listed |= c == s;
	EXPECT_TRUE(listed);
}

TEST_F(Slab, DestroyByRcuFreesPagesAfterTheGracePeriod)
{
	struct kmem_cache *s = kmem_cache_create("rcu", 1024, 0, SLAB_DESTROY_BY_RCU, nullptr);
	EXPECT_EQ(s->offset, s->inuse);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	long with_slab = pages_live;
	kmem_cache_free(s, p);
	/* Freed object reused at once. */
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), p);
	kmem_cache_free(s, p);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(pages_live, with_slab) << "pages still wait for the grace period";
	EXPECT_EQ(rcu_queue.size(), 1u);
	rcu_barrier();
	EXPECT_EQ(pages_live, with_slab - (1L << oo_order(s->oo)));
	kmem_cache_destroy(s);
}

TEST_F(Slab, DeadCpuSlabsMoveToTheNode)
{
	struct kmem_cache *s = kmem_cache_create("hot", 256, 0, SLAB_NOMERGE, nullptr);
	this_cpu = 1;
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	this_cpu = 0;
	ASSERT_NE(cpu_part(s, 1)->page, nullptr);
	ASSERT_NE(cpu_notifier, nullptr);
	EXPECT_EQ(cpu_notifier->callback(cpu_notifier, CPU_DEAD, reinterpret_cast<void *>(1UL)), NOTIFY_OK);
	EXPECT_EQ(cpu_part(s, 1)->page, nullptr);
	EXPECT_EQ(s->node->nr_partial, 1u);
	kmem_cache_free(s, p);
}

TEST_F(Slab, SleepingAllocationsOfferTheCpuOnlyWhenReschedulingIsDue)
{
	struct kmem_cache *s = kmem_cache_create("resched", 64, 0, SLAB_NOMERGE, nullptr);
	void *warm = kmem_cache_alloc(s, GFP_KERNEL);
	static const struct {
		gfp_t flags;
		bool due;
		int calls;
	} cases[] = {{GFP_KERNEL, false, 0}, {GFP_KERNEL, true, 1}, {GFP_ATOMIC, true, 0}};
	for (const auto &c : cases) {
		cond_rescheds = 0;
		host_set_need_resched(c.due);
		void *p = kmem_cache_alloc(s, c.flags);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(cond_rescheds, c.calls);
		kmem_cache_free(s, p);
	}
	host_set_need_resched(false);
	kmem_cache_free(s, warm);
	kmem_cache_destroy(s);
}

TEST_F(Slab, FastPathCommitRefusesAChangedListOrTid)
{
	void *objs[2] = {};
	static const struct {
		bool same_head, same_tid, stored;
	} cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
	for (const auto &c : cases) {
		struct kmem_cache_cpu cpu = {};
		cpu.freelist = reinterpret_cast<void **>(&objs[0]);
		cpu.tid = 7;
		void *head = c.same_head ? &objs[0] : &objs[1];
		unsigned long tid = c.same_tid ? 7 : 9;
		EXPECT_EQ(this_cpu_slab_commit(&cpu, head, tid, &objs[1]), c.stored);
		EXPECT_EQ(cpu.freelist, reinterpret_cast<void **>(c.stored ? &objs[1] : &objs[0]));
		EXPECT_EQ(cpu.tid, c.stored ? 8ul : 7ul);
		EXPECT_FALSE(irqs_disabled()) << "the commit restores the interrupt state";
	}
}

/*
 * The same workload on a plain cache, served by the per-CPU fast paths,
 * and on a checked cache of the same layout, every operation of which
 * takes the general (slow) paths: both hand out distinct slots of their
 * own slabs, and after a shrink, which flushes the CPUs' slabs, both
 * slab accounts agree with the objects
 * the workload holds.  On the plain cache every change of a CPU list
 * moves that CPU's tid by one.
 */
TEST_F(Slab, FastPathsAgreeWithTheGeneralPaths)
{
	struct kmem_cache *fast = kmem_cache_create("fast", 96, 0, SLAB_NOMERGE, nullptr);
	struct kmem_cache *slow = kmem_cache_create("general", 96, 0, SLAB_NOMERGE | SLAB_SANITY_CHECKS, nullptr);
	ASSERT_NE(fast, nullptr);
	ASSERT_NE(slow, nullptr);
	ASSERT_EQ(fast->size, slow->size);
	ASSERT_EQ(fast->oo.x, slow->oo.x);

	struct kmem_cache *caches[] = {fast, slow};
	std::vector<void *> live[2];
	unsigned int seed = 12345;
	auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };

	auto account_matches = [&](int k) {
		struct kmem_cache *s = caches[k];
		EXPECT_GE(kmem_cache_shrink(s), 0); /* flushes every CPU's slabs to the node */
		long free_on_partial = 0;
		struct page *page;
		list_for_each_entry(page, &s->node->partial, lru)
			free_on_partial += static_cast<long>(page->objects) - static_cast<long>(page->inuse);
		return atomic_read(&s->node->total_objects) - free_on_partial == static_cast<long>(live[k].size());
	};

	for (int round = 0; round < 6; round++) {
		for (int step = 0; step < 400; step++) {
			unsigned int r = next();
			this_cpu = r & 1;
			bool alloc = live[0].empty() || (r >> 1) % 8 < (round % 2 ? 3u : 5u);
			size_t victim = live[0].empty() ? 0 : (r >> 4) % live[0].size();
			for (int k = 0; k < 2; k++) {
				struct kmem_cache *s = caches[k];
				struct kmem_cache_cpu *c = cpu_part(s, this_cpu);
				void *list = c->freelist;
				unsigned long tid = c->tid;
				if (alloc) {
					void *p = kmem_cache_alloc(s, GFP_KERNEL);
					ASSERT_NE(p, nullptr);
					struct page *page = slab_of(p);
					ASSERT_TRUE(PageSlab(page));
					ASSERT_EQ(page->slab_cache, s);
					char *base = static_cast<char *>(page_address(page));
					ASSERT_EQ((static_cast<char *>(p) - base) % s->size, 0);
					ASSERT_EQ(std::find(live[k].begin(), live[k].end(), p), live[k].end())
						<< "a live object handed out again";
					if (k == 0 && list) {
						EXPECT_EQ(p, list) << "the fast path takes the head of the CPU list";
						EXPECT_EQ(c->tid, tid + 1);
					}
					live[k].push_back(p);
				} else {
					void *p = live[k][victim];
					bool on_active = k == 0 && slab_of(p) == c->page;
					kmem_cache_free(s, p);
					if (on_active) {
						EXPECT_EQ(c->freelist, p) << "the fast path puts the object at the head";
						EXPECT_EQ(c->tid, tid + 1);
					}
					live[k][victim] = live[k].back();
					live[k].pop_back();
				}
			}
		}
		this_cpu = 0;
		EXPECT_TRUE(account_matches(0)) << "round " << round;
		EXPECT_TRUE(account_matches(1)) << "round " << round;
		EXPECT_EQ(cpu_part(slow, 0)->page, nullptr) << "the checked cache keeps no CPU slab";
	}
	for (int k = 0; k < 2; k++) {
		for (void *p : live[k])
			kmem_cache_free(caches[k], p);
		EXPECT_EQ(kmem_cache_shrink(caches[k]), 0);
		EXPECT_EQ(nr_slabs(caches[k]), 0);
		kmem_cache_destroy(caches[k]);
	}
}

/* Debugging. */

class SlabDebug : public Slab {
protected:
	struct kmem_cache *s = nullptr;
	void SetUp() override
	{
		Slab::SetUp();
		s = kmem_cache_create("dbg", 100, 0, SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER,
				      nullptr);
		ASSERT_NE(s, nullptr);
	}
};

TEST_F(SlabDebug, LayoutAndFreshObjects)
{
	EXPECT_TRUE(s->flags & OBJECT_POISON);
	EXPECT_EQ(s->cpu_partial, 0);
	EXPECT_EQ(s->inuse, 104);
	EXPECT_EQ(s->offset, 104);
	EXPECT_EQ(static_cast<size_t>(s->size),
		  (104 + sizeof(void *) + 2 * sizeof(struct track) + sizeof(void *) + 7) / 8 * 8);
	unsigned char *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(ksize(p), 100u);
	/* Poisoned at creation, red zone active now. */
	EXPECT_EQ(p[0], 0x6b);
	EXPECT_EQ(p[99], 0xa5);
	for (int i = 100; i < 104; i++)
		EXPECT_EQ(p[i], 0xcc);
	struct track *t = reinterpret_cast<struct track *>(p + s->offset + sizeof(void *));
	EXPECT_NE(t[0].addr, 0u) << "allocation recorded";
	EXPECT_EQ(t[1].addr, 0u);
	EXPECT_EQ(cpu_part(s, 0)->page, nullptr) << "a debugged cache keeps no CPU slab";
	kmem_cache_free(s, p);
	EXPECT_NE(t[1].addr, 0u) << "free recorded";
	EXPECT_EQ(p[0], 0x6b);
	for (int i = 100; i < 104; i++)
		EXPECT_EQ(p[i], 0xbb);
	EXPECT_TRUE(printk_lines.empty()) << log_text();
}

TEST_F(SlabDebug, RedZoneOverwriteReportedAtFree)
{
	unsigned char *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	p[100] = 0;
	kmem_cache_free(s, p);
	EXPECT_TRUE(logged("=============================================================================\n"));
	EXPECT_TRUE(logged("BUG dbg (Tainted: B): Redzone overwritten\n")) << log_text();
	std::string line;
	line = kfmt("INFO: 0x%p-0x%p. First byte 0x0 instead of 0xcc\n", p + 100, p + 100);
	EXPECT_TRUE(logged(line)) << log_text();
	line = kfmt("FIX dbg: Restoring 0x%p-0x%p=0xcc\n", p + 100, p + 100);
	EXPECT_TRUE(logged(line)) << log_text();
	EXPECT_TRUE(logged("INFO: Allocated in "));
	EXPECT_TRUE(logged("Redzone "));
	EXPECT_EQ(p[100], 0xcc);
	/* The free went ahead. */
	EXPECT_EQ(slab_of(p)->inuse, 0u);
}

TEST_F(SlabDebug, DoubleFreeIsRefused)
{
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	void *keep = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, p);
	printk_lines.clear();
	kmem_cache_free(s, p);
	EXPECT_TRUE(logged("BUG dbg (Tainted: B): Object already free\n")) << log_text();
	std::string line;
	line = kfmt("FIX dbg: Object at 0x%p not freed\n", p);
	EXPECT_TRUE(logged(line)) << log_text();
	EXPECT_EQ(slab_of(keep)->inuse, 1u);
	/* Still usable. */
	printk_lines.clear();
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	kmem_cache_free(s, q);
	kmem_cache_free(s, keep);
	EXPECT_TRUE(printk_lines.empty()) << log_text();
}

TEST_F(SlabDebug, WriteAfterFreeTakesTheSlabOutOfUse)
{
	unsigned char *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	void *keep = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, p);
	p[10] = 0x42;
	printk_lines.clear();
	/* The freed object is the slab's first free one: the next allocation checks it. */
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_TRUE(logged("BUG dbg (Tainted: B): Poison overwritten\n")) << log_text();
	std::string line;
	line = kfmt("INFO: 0x%p-0x%p. First byte 0x42 instead of 0x6b\n", p + 10, p + 10);
	EXPECT_TRUE(logged(line)) << log_text();
	EXPECT_TRUE(logged("FIX dbg: Marking all objects used\n")) << log_text();
	ASSERT_NE(q, nullptr);
	struct page *bad = slab_of(p);
	EXPECT_NE(slab_of(q), bad) << "no object from the marked slab";
	EXPECT_EQ(bad->inuse, bad->objects);
	EXPECT_EQ(bad->freelist, nullptr);
	(void)keep;
}

TEST_F(SlabDebug, CorruptFreePointerFixture)
{
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	/* b heads the slab's list; its free pointer now points into the middle of a slot. */
	struct page *page = slab_of(b);
	ASSERT_EQ(page->freelist, b);
	*reinterpret_cast<char **>(static_cast<char *>(b) + s->offset) = static_cast<char *>(a) + 1;
	printk_lines.clear();
	void *c = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_TRUE(logged("BUG dbg (Tainted: B): Freepointer corrupt\n")) << log_text();
	EXPECT_TRUE(logged("FIX dbg: Marking all objects used\n")) << log_text();
	ASSERT_NE(c, nullptr);
	EXPECT_NE(slab_of(c), page);
	EXPECT_EQ(*reinterpret_cast<void **>(static_cast<char *>(b) + s->offset), nullptr) << "the bad link is cut";
}

TEST_F(SlabDebug, ObjectPaddingIsCheckedAndRepaired)
{
	unsigned char *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
	size_t pad = s->size - sizeof(void *);
	ASSERT_EQ(p[pad], 0x5a);
	p[pad] = 1;
	kmem_cache_free(s, p);
	EXPECT_TRUE(logged("BUG dbg (Tainted: B): Object padding overwritten\n")) << log_text();
	EXPECT_EQ(p[pad], 0x5a);
	/* Padding damage is repaired but does not stop the free. */
	EXPECT_EQ(slab_of(p)->inuse, 0u);
}

TEST_F(SlabDebug, SlabPaddingOverwriteIsRepaired)
{
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	struct page *page = slab_of(p);
	unsigned long length = PAGE_SIZE << compound_order(page);
	unsigned long rem = length % static_cast<unsigned long>(s->size);
	ASSERT_GT(rem, 1u);
	unsigned char *end = static_cast<unsigned char *>(page_address(page)) + length;
	end[-rem + 1] = 7;
	printk_lines.clear();
	/* The next allocation from that slab checks the slab first. */
	void *q = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(slab_of(q), page);
	std::string line;
	line = kfmt("BUG dbg (Tainted: B): Padding overwritten. 0x%p-0x%p\n", end - rem + 1,
		 end - rem + 1);
	EXPECT_TRUE(logged(line)) << log_text();
	line = kfmt("FIX dbg: Restoring 0x%p-0x%p=0x5a\n", end - rem, end - 1);
	EXPECT_TRUE(logged(line)) << log_text();
	for (unsigned long i = 0; i < rem; i++)
		ASSERT_EQ(end[-rem + i], 0x5a);
}

TEST_F(Slab, SlubDebugOption)
{
	struct {
		const char *option, *name;
		unsigned long want;
	} cases[] = {
		{"slub_debug", "any", SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER},
		{"slub_debug=", "any", SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER},
		{"slub_debug=,dentry", "dentry_cache", SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER},
		{"slub_debug=,dentry", "inode", 0},
		{"slub_debug=FZ,dentry", "dentry", SLAB_SANITY_CHECKS | SLAB_RED_ZONE},
		{"slub_debug=FZ,dentry", "inode_cache", 0},
		{"slub_debug=FZ,dentry", nullptr, 0},
		{"slub_debug=pUt", "x", SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE},
		{"slub_debug=A", "x", 0},
		{"slub_debug=-", "x", 0},
		{"slub_debug=Q", "x", 0},
	};
	for (auto &c : cases) {
		boot_option("slub_debug=-");
		boot_option(c.option);
		EXPECT_EQ(kmem_cache_flags(100, SLAB_HWCACHE_ALIGN, c.name, nullptr), SLAB_HWCACHE_ALIGN | c.want)
			<< c.option << " " << (c.name ? c.name : "(null)");
	}
	EXPECT_TRUE(logged("slub_debug option 'Q' unknown. skipped\n")) << log_text();

	/* A debugged name does not merge with an undebugged cache of the same size. */
	boot_option("slub_debug=F,dentry");
	struct kmem_cache *plain = kmem_cache_create("plain", 200, 0, 0, nullptr);
	struct kmem_cache *dentry = kmem_cache_create("dentry", 200, 0, 0, nullptr);
	struct kmem_cache *other = kmem_cache_create("other", 200, 0, 0, nullptr);
	EXPECT_NE(plain, dentry);
	EXPECT_EQ(plain, other);
	EXPECT_TRUE(dentry->flags & SLAB_SANITY_CHECKS);
	boot_option("slub_debug=-");
}

/* Memory pools. */

struct PoolSource {
	bool fail = false;
	int live = 0;
	int freed = 0;
	std::vector<gfp_t> masks;
};

void *pool_alloc(gfp_t gfp, void *data)
{
	auto *src = static_cast<PoolSource *>(data);
	src->masks.push_back(gfp);
	if (src->fail)
		return nullptr;
	src->live++;
	return malloc(16);
}

void pool_free(void *element, void *data)
{
	auto *src = static_cast<PoolSource *>(data);
	src->live--;
	src->freed++;
	free(element);
}

TEST_F(Slab, MempoolReserve)
{
	PoolSource src;
	mempool_t *pool = mempool_create(3, pool_alloc, pool_free, &src);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(src.live, 3);

	src.fail = true;
	src.masks.clear();
	void *e[4];
	for (int i = 0; i < 3; i++)
		ASSERT_NE(e[i] = mempool_alloc(pool, GFP_NOIO), nullptr) << i;
	/* The allocator was asked first, without sleeping or I/O and with the no-reserve bits. */
	EXPECT_EQ(src.masks[0], static_cast<gfp_t>(__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN));
	EXPECT_EQ(pool->curr_nr, 0);
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);

	/* A sleeping request waits until an element comes back. */
	void *back = e[0];
	on_io_sleep = [&] { mempool_free(back, pool); };
	e[3] = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_EQ(e[3], back);
	EXPECT_EQ(io_sleeps, 1);
	on_io_sleep = nullptr;

	/* Frees refill the reserve first, then go to the allocator. */
	src.fail = false;
	mempool_free(e[1], pool);
	mempool_free(e[2], pool);
	mempool_free(e[3], pool);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(src.freed, 0);
	void *extra = mempool_alloc(pool, GFP_KERNEL);
	mempool_free(extra, pool);
	EXPECT_EQ(src.freed, 1) << "a full reserve hands the element to free";
	mempool_free(nullptr, pool);

	/* Shrinking frees the surplus at once; growing fills with ordinary allocations. */
	EXPECT_EQ(mempool_resize(pool, 1), 0);
	EXPECT_EQ(pool->curr_nr, 1);
	EXPECT_EQ(src.live, 1);
	src.masks.clear();
	EXPECT_EQ(mempool_resize(pool, 5), 0);
	EXPECT_EQ(pool->curr_nr, 5);
	EXPECT_EQ(src.masks, std::vector<gfp_t>(4, GFP_KERNEL));
	mempool_destroy(pool);
	EXPECT_EQ(src.live, 0);
}

TEST_F(Slab, MempoolCreateFailureFreesWhatWasMade)
{
	struct Counting : PoolSource {
		int left = 2;
	} src;
	auto alloc = [](gfp_t, void *data) -> void * {
		auto *c = static_cast<Counting *>(data);
		if (c->left-- <= 0)
			return nullptr;
		c->live++;
		return malloc(8);
	};
	EXPECT_EQ(mempool_create(4, alloc, pool_free, &src), nullptr);
	EXPECT_EQ(src.live, 0);
}

TEST_F(Slab, MempoolOverSlabAndKmalloc)
{
	struct kmem_cache *c = kmem_cache_create("pool_objs", 300, 0, 0, nullptr);
	mempool_t *a = mempool_create(2, mempool_alloc_slab, mempool_free_slab, c);
	mempool_t *b = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(700UL));
	mempool_t *pg = mempool_create(1, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void *>(2UL));
	ASSERT_TRUE(a && b && pg);
	void *x = mempool_alloc(a, GFP_KERNEL);
	EXPECT_EQ(slab_of(x)->slab_cache, c);
	void *y = mempool_alloc(b, GFP_KERNEL);
	EXPECT_GE(ksize(y), 700u);
	long before = pages_live;
	void *z = mempool_alloc(pg, GFP_KERNEL);
	EXPECT_EQ(pages_live, before + 4);
	mempool_free(x, a);
	mempool_free(y, b);
	mempool_free(z, pg);
	mempool_destroy(a);
	mempool_destroy(b);
	mempool_destroy(pg);
}

/* Page fragments. */

TEST_F(Slab, PageFragCarvesDownward)
{
	struct page_frag_cache nc = {};
	char *first = static_cast<char *>(__alloc_page_frag(&nc, 2048, GFP_ATOMIC));
	ASSERT_NE(first, nullptr);
	char *va = static_cast<char *>(nc.va);
	EXPECT_EQ(nc.size, 32768);
	EXPECT_EQ(first, va + 30720);
	std::vector<char *> frags = {first};
	for (int i = 1; i < 16; i++) {
		frags.push_back(static_cast<char *>(__alloc_page_frag(&nc, 2048, GFP_ATOMIC)));
		EXPECT_EQ(frags.back(), va + 30720 - 2048 * i);
	}
	struct page *head = virt_to_page(va);
	EXPECT_EQ(page_count(head), 32768) << "handing out fragments touches no shared count";
	/* Full while fragments are out: a new block, the old one owned by its fragments. */
	long before = pages_live;
	char *next = static_cast<char *>(__alloc_page_frag(&nc, 2048, GFP_ATOMIC));
	EXPECT_NE(nc.va, va);
	EXPECT_EQ(pages_live, before + 8);
	EXPECT_EQ(page_count(head), 16);
	for (char *f : frags)
		__free_page_frag(f + 100);
	EXPECT_EQ(pages_live, before) << "the last fragment freed the old block";
	__free_page_frag(next);
}

TEST_F(Slab, PageFragReusesAReleasedBlockAndFallsBackToPages)
{
	fail_min_order = 1;
	struct page_frag_cache nc = {};
	void *a = __alloc_page_frag(&nc, 1000, GFP_ATOMIC);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(nc.size, 4096);
	void *va = nc.va;
	std::vector<void *> frags = {a};
	for (int i = 0; i < 3; i++)
		frags.push_back(__alloc_page_frag(&nc, 1000, GFP_ATOMIC));
	EXPECT_EQ(frags.back(), static_cast<char *>(va) + 96);
	for (void *f : frags)
		__free_page_frag(f);
	long before = pages_live;
	/* Every fragment is back when the page runs out: the same page is used again. */
	EXPECT_EQ(__alloc_page_frag(&nc, 1000, GFP_ATOMIC), static_cast<char *>(va) + 3096);
	EXPECT_EQ(nc.va, va);
	EXPECT_EQ(pages_live, before);
	fail_allocs = 10;
	struct page_frag_cache empty = {};
	EXPECT_EQ(__alloc_page_frag(&empty, 64, GFP_ATOMIC), nullptr);
	EXPECT_EQ(empty.va, nullptr);
	fail_allocs = 0;
	fail_min_order = 99;
}

} // namespace
