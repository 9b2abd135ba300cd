/*
 * Tests of file mapping faults over a RAM-backed file mapped into test
 * address spaces: the last page of the file maps and the next one is a
 * bus error, the fault-around window over cached neighbours, read-around
 * stopping for a file that keeps missing, the retry answers on a locked
 * page, write notification on a shared writable mapping, two CPUs
 * faulting one file page, the map routines' refusals, and a file mapped
 * through the mapping call.  The faults are called as the architecture's
 * handler calls them, under mmap_sem.
 */
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mm_init.h>
#include <vexor/pagemap.h>
#include <vexor/percpu_counter.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/swap.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

#include "ramfile_ktest.h"

using namespace ramfile;

namespace {

constexpr unsigned long base = 0x400000;	/* 64 KiB aligned: fault-around windows start here */
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long ro_private = VM_READ | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long rw_shared = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

/* The super block's writer levels, which write notification enters. */
struct writers {
	ram_file *rf;
	bool ok = true;
	explicit writers(ram_file *f) : rf(f)
	{
		for (auto &c : rf->sb.s_writers.counter)
			ok = ok && percpu_counter_init(&c, 0, GFP_KERNEL) == 0;
		init_waitqueue_head(&rf->sb.s_writers.wait);
		init_waitqueue_head(&rf->sb.s_writers.wait_unfrozen);
	}
	~writers()
	{
		for (auto &c : rf->sb.s_writers.counter)
			percpu_counter_destroy(&c);
	}
};

/* A space whose file mappings each hold a reference on the test's file; pages are unmapped by hand before it goes. */
struct file_space {
	mm_struct *mm = mm_alloc();

	vm_area_struct *map(ram_file *rf, unsigned long start, unsigned long pages, unsigned long flags,
			    unsigned long prot_flags = ~0UL)
	{
		if (!mm)
			return nullptr;
		vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			return nullptr;
		vma->vm_start = start;
		vma->vm_end = start + pages * P;
		vma->vm_flags = flags;
		/* A mapping that wants write notification starts without write permission. */
		vma->vm_page_prot = vm_get_page_prot(prot_flags == ~0UL ? flags : prot_flags);
		vma->vm_pgoff = 0;
		if (generic_file_mmap(&rf->file, vma)) {
			vm_area_free(vma);
			return nullptr;
		}
		vma->vm_file = get_file(&rf->file);
		down_write(&mm->mmap_sem);
		int err = insert_vm_struct(mm, vma);
		up_write(&mm->mmap_sem);
		if (err) {
			fput(&rf->file);
			vm_area_free(vma);
			return nullptr;
		}
		return vma;
	}

	pte_t *pte(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		return pgd_none(*pgd) ? nullptr : pte_offset_kernel(pgd, addr);
	}

	pte_t entry(unsigned long addr)
	{
		pte_t *p = pte(addr);
		return p ? *p : 0;
	}

	/* The result less VM_FAULT_LOCKED, which a file fault passes up and the architecture's handler ignores. */
	int fault(vm_area_struct *vma, unsigned long addr, unsigned int flags)
	{
		down_read(&mm->mmap_sem);
		int ret = handle_mm_fault(mm, vma, addr, flags);
		up_read(&mm->mmap_sem);
		return ret & ~VM_FAULT_LOCKED;
	}

	/* The present entries of [first, first + n) pages from base, as a bit mask. */
	unsigned long present(unsigned long n)
	{
		unsigned long mask = 0;
		for (unsigned long i = 0; i < n; i++)
			if (pte_present(entry(base + i * P)))
				mask |= 1UL << i;
		return mask;
	}

	void unmap_all() __no_thread_safety_because("the test's own space, no other user")
	{
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			for (unsigned long a = vma->vm_start; a < vma->vm_end; a += P) {
				pte_t *p = pte(a);
				if (!p || !pte_present(*p))
					continue;
				struct page *page = vm_normal_page(vma, a, *p);
				pte_clear(p);
				if (!page)
					continue;
				dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
				page_remove_rmap(page);
				put_page(page);
			}
		}
	}

	~file_space()
	{
		if (!mm)
			return;
		unmap_all();
		mmput(mm);
	}
};

struct page *page_of(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }

/* Puts up-to-date pages with the file's bytes at the indexes of mask, without the readahead path. */
bool cache_pages(ram_file *rf, unsigned long mask)
{
	for (unsigned int i = 0; i < 32; i++) {
		if (!(mask & (1UL << i)))
			continue;
		struct page *page = find_or_create_page(&rf->inode.i_data, i, GFP_KERNEL);
		if (!page)
			return false;
		fill_page(page, i_size_read(&rf->inode));
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	return true;
}

/*
 * filemap_fault called as a fault calls it, with mmap_sem held for
 * reading; *held says whether it came back still held (a writer could not
 * get in), and the semaphore is free again on return either way.
 */
int fault_direct(mm_struct *mm, vm_area_struct *vma, struct vm_fault *vmf, bool *held)
	__no_thread_safety_because("a retry answer may come back with mmap_sem released")
{
	down_read(&mm->mmap_sem);
	int ret = filemap_fault(vma, vmf);
	*held = !down_write_trylock(&mm->mmap_sem);
	if (*held)
		up_read(&mm->mmap_sem);
	else
		up_write(&mm->mmap_sem);
	return ret;
}

/* The fault-around setting for one test, put back afterwards. */
struct around {
	unsigned long saved = fault_around_bytes_get();
	explicit around(unsigned long bytes) { (void)fault_around_bytes_set(bytes); }
	~around() { (void)fault_around_bytes_set(saved); }
};

} // namespace

/*
 * The page holding the file's last byte maps, with the file's bytes and
 * zeros after the end; the page after it and one further are bus errors,
 * though the mapping covers them.  The first fault of a page is a major
 * one and reads around it; a second touch finds it.
 */
KTEST(filemap_fault, last_page_maps_and_the_next_is_a_bus_error, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(3 * 4096 - 100);
	KT_ASSERT(t, rf);
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 5, ro_private);
		KT_ASSERT(t, vma);
		KT_EXPECT_EQ(t, s.fault(vma, base + 2 * P + 8, 0), VM_FAULT_MAJOR);
		pte_t e = s.entry(base + 2 * P);
		KT_ASSERT(t, pte_present(e) && !pte_write(e));
		const u8 *p = static_cast<const u8 *>(page_address(page_of(e)));
		bool bytes = true;
		for (unsigned int i = 0; i < 4096; i++)
			bytes = bytes && p[i] == (i < 4096 - 100 ? byte_at(2 * 4096 + i) : 0);
		KT_EXPECT(t, bytes);
		KT_EXPECT_EQ(t, s.fault(vma, base + 3 * P, 0), VM_FAULT_SIGBUS);
		KT_EXPECT_EQ(t, s.fault(vma, base + 4 * P + 100, 0), VM_FAULT_SIGBUS);
		KT_EXPECT(t, !pte_present(s.entry(base + 3 * P)) && !pte_present(s.entry(base + 4 * P)));
		/* Read around: the rest of the file came with the first miss. */
		KT_EXPECT_EQ(t, nr_cached(rf), 3UL);
		KT_EXPECT_EQ(t, s.fault(vma, base, 0), 0);
		KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 2UL);
	}
	rf_destroy(rf);
}

/*
 * Truncation of a mapped file takes its pages out of the mapping too; a
 * fault there afterwards is a bus error, one below the new size maps.
 */
KTEST(filemap_fault, truncation_unmaps_and_later_faults_are_bus_errors, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(4 * 4096);
	KT_ASSERT(t, rf);
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 4, ro_private);
		KT_ASSERT(t, vma);
		for (unsigned long i = 0; i < 4; i++)
			KT_EXPECT_EQ(t, s.fault(vma, base + i * P, 0) & VM_FAULT_ERROR, 0);
		KT_EXPECT_EQ(t, s.present(4), 0xfUL);
		truncate_setsize(&rf->inode, 4096 + 10);
		KT_EXPECT_EQ(t, s.present(4), 0x3UL);
		KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 2UL);
		KT_EXPECT_EQ(t, s.fault(vma, base + 2 * P, 0), VM_FAULT_SIGBUS);
		KT_EXPECT_EQ(t, nr_cached(rf), 2UL);
	}
	rf_destroy(rf);
}

/*
 * One read fault maps the cached, up-to-date, unmarked neighbours inside
 * the window aligned to its size, within the mapping and the file: a page
 * not up to date, one carrying the readahead marker and one already
 * mapped are left alone, and a window of one page maps only the fault.
 */
KTEST(filemap_fault, fault_around_maps_the_cached_neighbours_in_its_window, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long bytes;
		unsigned long fault_page;
		unsigned long premapped;	/* pages touched before */
		unsigned long expect;		/* present entries of pages 0-15 afterwards */
	} rows[] = {
		{ 4096, 5, 0, 1UL << 5 },
		{ 16384, 5, 0, 0x30 },			/* 4-7: 6 not up to date, 7 marked */
		{ 16384, 9, 0, 0xf00 },			/* 8-11 */
		{ 65536, 5, 0, 0xf3f },			/* 0-11 but 6 and 7; the mapping ends at 11 */
		{ 65536, 2, 1UL << 4, 0xf3f },		/* an entry in use (mapped alone) stays as it is */
	};
	/* Twelve pages in the mapping, thirteen in the file; page 12 is cached but outside the mapping. */
	ram_file *rf = rf_create(13 * 4096 - 1);
	KT_ASSERT(t, rf);
	KT_ASSERT(t, cache_pages(rf, 0x1fbf));
	struct page *marked = find_get_page(&rf->inode.i_data, 7);
	KT_ASSERT(t, marked);
	SetPageReadahead(marked);
	struct page *stale = find_or_create_page(&rf->inode.i_data, 6, GFP_KERNEL);
	KT_ASSERT(t, stale && !PageUptodate(stale));
	unlock_page(stale);
	/* Page 6 stays not up to date: its readpage would fill it, so keep it away from one. */
	for (const auto &row : rows) {
		around win(row.bytes);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 12, ro_private);
		KT_ASSERT(t, vma);
		struct page *before = nullptr;
		for (unsigned long i = 0; i < 16; i++)
			if (row.premapped & (1UL << i)) {
				around alone(4096);
				KT_EXPECT_EQ(t, s.fault(vma, base + i * P, 0), 0);
				before = page_of(s.entry(base + i * P));
			}
		/* The faulting page itself is cached and unmarked in every row. */
		KT_EXPECT_EQ(t, s.fault(vma, base + row.fault_page * P, 0), 0);
		KT_EXPECT_EQ(t, s.present(16), row.expect);
		if (before)
			KT_EXPECT_EQ(t, page_mapcount(before), 1);
		KT_EXPECT(t, PageReadahead(marked) && !PageUptodate(stale));
	}
	put_page(marked);
	put_page(stale);
	rf_destroy(rf);
}

/*
 * A miss reads around the faulting page while the file's misses do not
 * outnumber its hits by more than 100; beyond that a miss reads the one
 * page.  A mapping that advises random access never reads around.
 */
KTEST(filemap_fault, read_around_stops_for_a_file_that_keeps_missing, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int misses_before;
		unsigned long flags;
		unsigned int expect_reads;
	} rows[] = {
		{ 0, ro_private, 32 },
		{ 99, ro_private, 32 },
		{ 100, ro_private, 1 },
		{ 0, ro_private | VM_RAND_READ, 1 },
	};
	for (const auto &row : rows) {
		ram_file *rf = rf_create(1000 * 4096);
		KT_ASSERT(t, rf);
		{
			around off(4096);
			file_space s;
			vm_area_struct *vma = s.map(rf, base, 1000, row.flags);
			KT_ASSERT(t, vma);
			rf->file.f_ra.mmap_miss = row.misses_before;
			KT_EXPECT_EQ(t, s.fault(vma, base + 500 * P, 0), VM_FAULT_MAJOR);
			KT_EXPECT_EQ(t, static_cast<unsigned int>(atomic_read(&rf->reads)), row.expect_reads);
			KT_EXPECT(t, cached(rf, 500));
			/* The window is centred on the fault. */
			if (row.expect_reads == 32)
				KT_EXPECT(t, cached(rf, 484) && cached(rf, 515) && !cached(rf, 483) && !cached(rf, 516));
		}
		rf_destroy(rf);
	}
}

/*
 * A page under I/O (locked): with retry allowed and no waiting the fault
 * answers retry and keeps mmap_sem; with waiting it answers retry after
 * releasing mmap_sem; without retry it waits and maps.
 */
KTEST(filemap_fault, locked_page_answers_retry_as_the_flags_ask, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(4 * 4096);
	KT_ASSERT(t, rf);
	KT_ASSERT(t, cache_pages(rf, 0xf));
	struct page *page = find_get_page(&rf->inode.i_data, 1);
	KT_ASSERT(t, page);
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 4, ro_private);
		KT_ASSERT(t, vma);
		lock_page(page);
		struct vm_fault vmf = {};
		vmf.pgoff = 1;
		vmf.virtual_address = reinterpret_cast<void *>(base + P);
		vmf.flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
		bool held;
		KT_EXPECT_EQ(t, fault_direct(s.mm, vma, &vmf, &held), VM_FAULT_RETRY);
		KT_EXPECT(t, held);

		/* Waiting: the lock is let go first, and the wait ends when the page is unlocked. */
		struct task_struct *unlocker = ktest_kthread_on(
			[](void *p) -> int {
				schedule_timeout_uninterruptible(HZ / 20);
				unlock_page(static_cast<struct page *>(p));
				ktest_wait_for_stop();
				return 0;
			},
			page, 1, "fault_unlock");
		KT_ASSERT(t, !IS_ERR(unlocker));
		vmf.flags = FAULT_FLAG_ALLOW_RETRY;
		KT_EXPECT_EQ(t, fault_direct(s.mm, vma, &vmf, &held), VM_FAULT_RETRY);
		KT_EXPECT(t, !held);
		kthread_stop(unlocker);
		KT_EXPECT(t, !PageLocked(page));

		/* The retried fault finds the page and maps it. */
		KT_EXPECT_EQ(t, s.fault(vma, base + P, FAULT_FLAG_TRIED), 0);
		KT_EXPECT_EQ(t, page_to_pfn(page_of(s.entry(base + P))), page_to_pfn(page));
	}
	put_page(page);
	rf_destroy(rf);
}

/*
 * A shared writable mapping: the first write (a write fault on an empty
 * entry, or the write after a read) dirties the page through write
 * notification before the entry becomes writable; a page truncated
 * meanwhile answers "no page" so that the fault is repeated.
 */
KTEST(filemap_fault, shared_write_dirties_the_page_first, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(4 * 4096);
	KT_ASSERT(t, rf);
	writers w(rf);
	KT_ASSERT(t, w.ok);
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 4, rw_shared, VM_READ | VM_SHARED);
		KT_ASSERT(t, vma);
		KT_EXPECT_EQ(t, atomic_read(&rf->inode.i_data.i_mmap_writable), 1);

		KT_EXPECT(t, !(s.fault(vma, base, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
		pte_t e = s.entry(base);
		KT_EXPECT(t, pte_present(e) && pte_write(e) && pte_dirty(e));
		KT_EXPECT(t, PageDirty(page_of(e)));
		KT_EXPECT_EQ(t, atomic_read(&rf->dirtied), 1);

		KT_EXPECT_EQ(t, s.fault(vma, base + P, 0) & VM_FAULT_ERROR, 0);
		e = s.entry(base + P);
		KT_EXPECT(t, pte_present(e) && !pte_write(e) && !PageDirty(page_of(e)));
		KT_EXPECT(t, !(s.fault(vma, base + P, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
		e = s.entry(base + P);
		KT_EXPECT(t, pte_write(e) && PageDirty(page_of(e)));
		KT_EXPECT_EQ(t, atomic_read(&rf->dirtied), 2);

		/* A page that left the file: no dirtying, the fault is to be repeated. */
		struct page *gone = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, gone);
		struct vm_fault vmf = {};
		vmf.page = gone;
		vmf.pgoff = 2;
		vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
		KT_EXPECT_EQ(t, filemap_page_mkwrite(vma, &vmf), VM_FAULT_NOPAGE);
		KT_EXPECT(t, !PageLocked(gone) && !PageDirty(gone));
		put_page(gone);
	}
	KT_EXPECT_EQ(t, atomic_read(&rf->inode.i_data.i_mmap_writable), 0);
	rf_destroy(rf);
}

namespace {

struct race {
	file_space *s;
	vm_area_struct *vma;
	atomic_t ready;
	atomic_t bad;
};

constexpr unsigned long race_pages = 32;

int file_racer(void *data)
{
	auto *r = static_cast<race *>(data);
	atomic_inc(&r->ready);
	while (atomic_read(&r->ready) < 2)
		cpu_relax();
	for (unsigned long i = 0; i < race_pages; i++)
		if (r->s->fault(r->vma, base + i * P, 0) & ~VM_FAULT_MAJOR)
			atomic_inc(&r->bad);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Both CPUs fault the same uncached pages of a file at once: every fault
 * succeeds, each page is read from the file once, and each entry maps the
 * cache's page exactly once.
 */
KTEST(filemap_fault, two_cpus_faulting_one_file_page_map_it_once, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(race_pages * 4096);
	KT_ASSERT(t, rf);
	/* No read-around: each page is read by the faults themselves. */
	rf->file.f_ra.ra_pages = 0;
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, race_pages, ro_private);
		KT_ASSERT(t, vma);
		race r = { &s, vma, ATOMIC_INIT(0), ATOMIC_INIT(0) };
		struct task_struct *k0 = ktest_kthread_create_on(file_racer, &r, 0, SCHED_NORMAL, 0, "file_race0");
		struct task_struct *k1 = ktest_kthread_create_on(file_racer, &r, 1, SCHED_NORMAL, 0, "file_race1");
		KT_ASSERT(t, !IS_ERR(k0) && !IS_ERR(k1));
		wake_up_process(k0);
		wake_up_process(k1);
		schedule_timeout_uninterruptible(50);
		kthread_stop(k0);
		kthread_stop(k1);
		KT_EXPECT_EQ(t, atomic_read(&r.bad), 0);
		KT_EXPECT_EQ(t, static_cast<unsigned long>(atomic_read(&rf->reads)), race_pages);
		KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), race_pages);
		bool once = true;
		for (unsigned long i = 0; i < race_pages; i++) {
			pte_t e = s.entry(base + i * P);
			struct page *cached_page = find_get_page(&rf->inode.i_data, i);
			once = once && pte_present(e) && cached_page == page_of(e) && page_mapcount(page_of(e)) == 1;
			if (cached_page)
				put_page(cached_page);
		}
		KT_EXPECT(t, once);
	}
	rf_destroy(rf);
}

/*
 * The map routines: a file whose mapping cannot read pages is refused with
 * ENOEXEC; the read-only routine refuses a shared writable area with
 * EINVAL and takes a shared read-only one; both install the generic
 * operations.
 */
KTEST(filemap_fault, map_routines_refuse_what_they_cannot_serve, KTEST_STAGE_LATE)
{
	static constexpr struct address_space_operations no_readpage = {};
	ram_file *rf = rf_create(4096);
	ram_file *blind = rf_create(4096, &no_readpage);
	KT_ASSERT(t, rf && blind);
	struct vm_area_struct vma = {};
	vma.vm_flags = VM_SHARED | VM_MAYWRITE;
	KT_EXPECT_EQ(t, generic_file_readonly_mmap(&rf->file, &vma), -EINVAL);
	KT_EXPECT(t, vma.vm_ops == nullptr);
	vma.vm_flags = VM_SHARED;
	KT_EXPECT_EQ(t, generic_file_readonly_mmap(&rf->file, &vma), 0);
	KT_EXPECT(t, vma.vm_ops == &generic_file_vm_ops);
	vma.vm_ops = nullptr;
	vma.vm_flags = VM_MAYWRITE;
	KT_EXPECT_EQ(t, generic_file_mmap(&blind->file, &vma), -ENOEXEC);
	KT_EXPECT(t, vma.vm_ops == nullptr);
	rf_destroy(blind);
	rf_destroy(rf);
}

namespace {

constexpr struct file_operations rf_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
};

/* A fresh space with the processor's layout, live on this thread while the fixture lives. */
struct call_space {
	mm_struct *mm = mm_alloc();
	call_space()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
	}
	~call_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
};

} // namespace

/*
 * Through the mapping call: a private mapping of the file faults its
 * bytes in, and holds the file in its tree and by a reference until it is
 * unmapped; a deny-write mapping keeps writers out meanwhile; a shared
 * writable mapping of a file not open for writing is refused, a shared
 * read-only one is not.
 */
KTEST(filemap_fault, mapping_call_maps_a_file_and_unmapping_lets_it_go, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(3 * 4096);
	KT_ASSERT(t, rf);
	rf->file.f_op = &rf_fops;
	{
		call_space cs;
		KT_ASSERT(t, cs.mm);
		unsigned long addr = vm_mmap(&rf->file, 0, 3 * P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, P);
		KT_ASSERT(t, !IS_ERR_VALUE(addr));
		KT_EXPECT_EQ(t, file_count(&rf->file), 2L);
		KT_EXPECT(t, !RB_EMPTY_ROOT(&rf->inode.i_data.i_mmap));
		KT_EXPECT_EQ(t, atomic_read(&rf->inode.i_writecount), -1);
		u8 got[16];
		/* Offset 4096 of the file is the mapping's first byte; its third page is past the end. */
		KT_EXPECT_EQ(t, copy_from_user(got, user_ptr<>(addr + 10), sizeof(got)), 0UL);
		KT_EXPECT(t, got[0] == byte_at(4106) && got[15] == byte_at(4121));
		KT_EXPECT_EQ(t, copy_from_user(got, user_ptr<>(addr + 2 * P), 1), 1UL);

		rf->file.f_mode &= ~FM_WRITE;
		KT_EXPECT_EQ(t, (long)vm_mmap(&rf->file, 0, P, PROT_READ | PROT_WRITE, MAP_SHARED, 0), (long)-EACCES);
		unsigned long ro = vm_mmap(&rf->file, 0, P, PROT_READ, MAP_SHARED, 0);
		KT_EXPECT(t, !IS_ERR_VALUE(ro));
		/* Not open for writing: the shared mapping counts as no writable one. */
		KT_EXPECT_EQ(t, atomic_read(&rf->inode.i_data.i_mmap_writable), 0);
		rf->file.f_mode |= FM_WRITE;

		KT_EXPECT_EQ(t, vm_munmap(addr, 3 * P), 0);
		KT_EXPECT_EQ(t, atomic_read(&rf->inode.i_writecount), 0);
		KT_EXPECT_EQ(t, vm_munmap(ro, P), 0);
		KT_EXPECT(t, RB_EMPTY_ROOT(&rf->inode.i_data.i_mmap));
	}
	KT_EXPECT_EQ(t, file_count(&rf->file), 1L);
	rf_destroy(rf);
}

namespace {

int failing_mmap(struct file *, struct vm_area_struct *) { return -EIO; }

constexpr struct file_operations failing_fops = {
	.read_iter = generic_file_read_iter,
	.mmap = failing_mmap,
};

} // namespace

/* A file whose mmap operation fails leaves no mapping, no file reference and no commit charge behind. */
KTEST(filemap_fault, failed_mmap_operation_returns_its_charge, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(2 * 4096);
	KT_ASSERT(t, rf);
	rf->file.f_op = &failing_fops;
	{
		call_space cs;
		KT_ASSERT(t, cs.mm);
		const long before = (long)percpu_counter_sum(&vm_committed_as);
		/* Private and writable: a charged mapping. */
		KT_EXPECT_EQ(t, (long)vm_mmap(&rf->file, 0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0), (long)-EIO);
		KT_EXPECT_EQ(t, (long)percpu_counter_sum(&vm_committed_as), before);
		KT_EXPECT_EQ(t, file_count(&rf->file), 1L);
		down_read(&cs.mm->mmap_sem);
		KT_EXPECT(t, cs.mm->mmap == nullptr);
		up_read(&cs.mm->mmap_sem);
	}
	rf_destroy(rf);
}

/*
 * The reverse map of a file page mapped by a shared writable mapping in
 * one space and a private read-only one in another: aging finds both
 * references once, cleaning write-protects only the shared entry, an
 * unmap that meets a freshly used entry fails and leaves the page mapped
 * there, the next one unmaps it everywhere and passes a dirty entry on to
 * the page, and a locked mapping keeps its page and marks it mlocked.
 */
KTEST(filemap_fault, reverse_map_ages_cleans_and_unmaps_file_pages, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(4 * 4096);
	KT_ASSERT(t, rf);
	writers w(rf);
	KT_ASSERT(t, w.ok);
	{
		around off(4096);
		file_space a, b, c;
		vm_area_struct *va = a.map(rf, base, 4, rw_shared, VM_READ | VM_SHARED);
		vm_area_struct *vb = b.map(rf, base, 4, ro_private);
		vm_area_struct *vc = c.map(rf, base, 4, ro_private | VM_LOCKED);
		KT_ASSERT(t, va && vb && vc);
		KT_EXPECT(t, !(a.fault(va, base, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
		KT_EXPECT_EQ(t, b.fault(vb, base, 0) & VM_FAULT_ERROR, 0);
		/* A new entry starts old; the next touch of a present one marks it young, as a TLB miss would. */
		KT_EXPECT(t, !pte_young(b.entry(base)));
		KT_EXPECT_EQ(t, a.fault(va, base, 0) & VM_FAULT_ERROR, 0);
		KT_EXPECT_EQ(t, b.fault(vb, base, 0) & VM_FAULT_ERROR, 0);
		struct page *page = page_of(a.entry(base));
		KT_ASSERT(t, page == page_of(b.entry(base)));
		KT_EXPECT_EQ(t, page_mapcount(page), 2);
		KT_EXPECT_EQ(t, page_address_in_vma(page, vb), base);

		lock_page(page);
		unsigned long vm_flags = 0;
		KT_EXPECT_EQ(t, page_referenced(page, 1, nullptr, &vm_flags), 2);
		KT_EXPECT(t, vm_flags & VM_SHARED);
		KT_EXPECT_EQ(t, page_referenced(page, 1, nullptr, &vm_flags), 0);

		KT_EXPECT_EQ(t, page_mkclean(page), 1);
		pte_t ea = a.entry(base), eb = b.entry(base);
		KT_EXPECT(t, pte_present(ea) && !pte_write(ea) && !pte_dirty(ea));
		KT_EXPECT(t, pte_present(eb) && !pte_write(eb));
		KT_EXPECT_EQ(t, page_mkclean(page), 0);
		unlock_page(page);

		/* Written again through the shared mapping; the page's own mark is dropped to see the entry's passed on. */
		KT_EXPECT(t, !(a.fault(va, base, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
		KT_EXPECT(t, pte_dirty(a.entry(base)) && pte_young(a.entry(base)));
		lock_page(page);
		ClearPageDirty(page);
		int dirtied = atomic_read(&rf->dirtied);
		KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), (int)SWAP_FAIL);
		KT_EXPECT(t, page_mapped(page));
		KT_EXPECT(t, pte_present(a.entry(base)));
		KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), (int)SWAP_SUCCESS);
		KT_EXPECT(t, !page_mapped(page));
		KT_EXPECT(t, !pte_present(a.entry(base)) && !pte_present(b.entry(base)));
		KT_EXPECT_EQ(t, get_mm_counter(a.mm, MM_FILEPAGES), 0UL);
		KT_EXPECT_EQ(t, get_mm_counter(b.mm, MM_FILEPAGES), 0UL);
		KT_EXPECT(t, PageDirty(page));
		KT_EXPECT_EQ(t, atomic_read(&rf->dirtied), dirtied + 1);
		unlock_page(page);

		/* Page 1 mapped by the locked mapping only. */
		KT_EXPECT_EQ(t, c.fault(vc, base + P, 0) & VM_FAULT_ERROR, 0);
		struct page *locked = page_of(c.entry(base + P));
		lock_page(locked);
		KT_EXPECT_EQ(t, try_to_unmap(locked, TTU_UNMAP), (int)SWAP_MLOCK);
		KT_EXPECT(t, page_mapped(locked) && PageMlocked(locked));
		KT_EXPECT(t, pte_present(c.entry(base + P)));
		/* Ignoring the lock and the access bit, it goes like any other. */
		KT_EXPECT_EQ(t, try_to_unmap(locked, static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_MLOCK |
										 TTU_IGNORE_ACCESS)), (int)SWAP_SUCCESS);
		KT_EXPECT(t, !page_mapped(locked) && !PageMlocked(locked));
		unlock_page(locked);
	}
	rf_destroy(rf);
}

extern "C" unsigned long ktest_shrink_page_list(struct list_head *page_list, struct zone *zone,
						struct reclaim_control *rc, unsigned long counts[5]);

namespace {

bool page_cached(ram_file *rf, pgoff_t index)
{
	struct page *page = find_get_page(&rf->inode.i_data, index);
	if (page)
		put_page(page);
	return page != nullptr;
}

} // namespace

/*
 * Reclaim meets a clean file page mapped into a space: the reverse map
 * takes it out of the page table and the page leaves the cache; the next
 * touch reads it again.  One that its mapping used since the last look is
 * kept for another round.
 */
KTEST(filemap_fault, reclaim_unmaps_and_drops_a_mapped_clean_page, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(2 * 4096);
	KT_ASSERT(t, rf);
	{
		around off(4096);
		file_space s;
		vm_area_struct *vma = s.map(rf, base, 2, ro_private);
		KT_ASSERT(t, vma);
		for (int young = 1; young >= 0; young--) {
			KT_EXPECT_EQ(t, s.fault(vma, base, 0) & VM_FAULT_ERROR, 0);
			if (young)
				KT_EXPECT_EQ(t, s.fault(vma, base, 0) & VM_FAULT_ERROR, 0);
			struct page *page = page_of(s.entry(base));
			lru_add_drain();
			KT_ASSERT(t, isolate_lru_page(page) == 0);
			struct zone *zone = page_zone(page);
			mod_zone_page_state(zone, NR_ISOLATED_FILE, 1);
			LIST_HEAD(list);
			list_add(&page->lru, &list);
			struct reclaim_control rc = {};
			rc.nr_to_reclaim = 32;
			rc.gfp_mask = GFP_KERNEL;
			rc.priority = 12;
			rc.may_writepage = 1;
			rc.may_unmap = 1;
			rc.may_swap = 1;
			unsigned long counts[5] = {};
			unsigned long reclaimed = ktest_shrink_page_list(&list, zone, &rc, counts);
			mod_zone_page_state(zone, NR_ISOLATED_FILE, -1);
			if (young) {
				/* Used through its entry: back to the list, still mapped and cached. */
				KT_EXPECT_EQ(t, reclaimed, 0UL);
				KT_EXPECT(t, pte_present(s.entry(base)) && page_mapped(page));
				KT_EXPECT(t, page_cached(rf, 0));
				if (!list_empty(&list)) {
					list_del(&page->lru);
					putback_lru_page(page);
				}
				s.unmap_all();
			} else {
				KT_EXPECT_EQ(t, reclaimed, 1UL);
				KT_EXPECT(t, list_empty(&list));
				KT_EXPECT(t, !pte_present(s.entry(base)));
				KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 0UL);
				KT_EXPECT(t, !page_cached(rf, 0));
			}
		}
		int reads = atomic_read(&rf->reads);
		KT_EXPECT_EQ(t, s.fault(vma, base + 8, 0), VM_FAULT_MAJOR);
		KT_EXPECT_EQ(t, atomic_read(&rf->reads), reads + 1);
		const u8 *p = static_cast<const u8 *>(page_address(page_of(s.entry(base))));
		KT_EXPECT(t, p[8] == byte_at(8) && p[4095] == byte_at(4095));
	}
	rf_destroy(rf);
}
