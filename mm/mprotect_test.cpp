/*
 * Protection changes and remapping on a test space: mprotect splits and
 * merges mappings, rewrites present entries keeping their frames, and
 * charges a private mapping that becomes writable once; mremap moves the
 * entries themselves (the same frames at the new place, none left at the
 * old) and charges only growth, returning it when the call fails.
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/namei.h>
#include <vexor/percpu_counter.h>
#include <uapi/fcntl.h>

#include "user_space_ktest.h"

using namespace user_space_ktest;

namespace {

long committed() { return (long)percpu_counter_sum(&vm_committed_as); }

} // namespace

KTEST(mprotect, splits_merges_and_keeps_frames, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 3 * P, RW);
	KT_ASSERT(t, !is_err(a));
	for (unsigned long i = 0; i < 3; i++)
		KT_ASSERT(t, s.poke(a + i * P, 7));
	pte_t before = s.entry(a + P);
	int maps = s.map_count();

	KT_EXPECT_EQ(t, sys_mprotect(a + P, P, PROT_READ), 0L);
	KT_EXPECT_EQ(t, s.map_count(), maps + 2);
	pte_t ro = s.entry(a + P);
	KT_EXPECT_EQ(t, pte_pfn(ro), pte_pfn(before));
	KT_EXPECT(t, pte_present(ro) && !pte_write(ro) && pte_dirty(ro));
	KT_EXPECT(t, !s.poke(a + P, 8));
	KT_EXPECT(t, pte_write(s.entry(a)));

	/* PROT_NONE and back: the frame and the contents survive. */
	KT_EXPECT_EQ(t, sys_mprotect(a + P, P, PROT_NONE), 0L);
	u32 v = 0;
	KT_EXPECT(t, !s.peek(a + P, &v));
	KT_EXPECT_EQ(t, sys_mprotect(a + P, P, RW), 0L);
	KT_EXPECT_EQ(t, s.map_count(), maps);
	vm_area_struct *vma = s.at(a);
	KT_EXPECT(t, vma && vma->vm_start == (unsigned long)a && vma->vm_end == (unsigned long)a + 3 * P);
	KT_EXPECT_EQ(t, pte_pfn(s.entry(a + P)), pte_pfn(before));
	KT_EXPECT(t, s.peek(a + P, &v) && v == 7);
	KT_EXPECT(t, s.poke(a + P, 9));
	KT_EXPECT_EQ(t, pte_pfn(s.entry(a + P)), pte_pfn(before)); /* this space's page alone: reused */
}

/* A read-only private mapping is charged when it first becomes writable, and only then. */
KTEST(mprotect, writable_private_mapping_is_charged_once, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long c0 = committed();
	long a = s.mmap(0, 4 * P, PROT_READ);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, committed(), c0);
	struct {
		unsigned long prot;
		long charged;
	} steps[] = { { RW, 4 }, { PROT_READ, 4 }, { RW, 4 }, { PROT_READ | PROT_EXEC, 4 } };
	for (auto &st : steps) {
		KT_EXPECT_EQ(t, sys_mprotect(a, 4 * P, st.prot), 0L);
		KT_EXPECT_EQ(t, committed() - c0, st.charged);
	}
	KT_EXPECT(t, s.at(a)->vm_flags & VM_ACCOUNT);
	KT_EXPECT_EQ(t, sys_munmap(a, 4 * P), 0L);
	KT_EXPECT_EQ(t, committed(), c0);
}

/* A move carries the entries: same frames at the new place, nothing at the old, no new pages. */
KTEST(mremap, move_carries_page_table_entries, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 3 * P, RW);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, s.mmap(a + 3 * P, P, PROT_READ, ANON | MAP_FIXED), a + (long)(3 * P));
	unsigned long pfn[3];
	for (unsigned long i = 0; i < 3; i++) {
		KT_ASSERT(t, s.poke(a + i * P, 0x40 + i));
		pfn[i] = pte_pfn(s.entry(a + i * P));
	}
	unsigned long rss = get_mm_counter(s.mm, MM_ANONPAGES);
	long c0 = committed();

	/* Blocked and not allowed to move: nothing changes, the growth's charge is returned. */
	KT_EXPECT_EQ(t, sys_mremap(a, 3 * P, 5 * P, 0, 0), (long)-ENOMEM);
	KT_EXPECT_EQ(t, committed(), c0);

	long b = sys_mremap(a, 3 * P, 5 * P, 1, 0);
	KT_ASSERT(t, !is_err(b) && b != a);
	KT_EXPECT_EQ(t, committed() - c0, 2L);
	for (unsigned long i = 0; i < 3; i++) {
		KT_EXPECT(t, pte_none(s.entry(a + i * P)));
		KT_EXPECT(t, pte_present(s.entry(b + i * P)));
		KT_EXPECT_EQ(t, pte_pfn(s.entry(b + i * P)), pfn[i]);
	}
	KT_EXPECT(t, pte_none(s.entry(b + 3 * P)));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), rss);
	KT_EXPECT(t, !s.at(a));
	vm_area_struct *vma = s.at(b);
	KT_EXPECT(t, vma && vma->vm_end == (unsigned long)b + 5 * P && (vma->vm_flags & VM_ACCOUNT));

	/* Moving within a range: the middle page goes to a fixed place, splitting the source in three. */
	long dst = s.mmap(0, P, RW);
	KT_ASSERT(t, !is_err(dst));
	int maps = s.map_count();
	KT_EXPECT_EQ(t, sys_mremap(b + P, P, P, 3, dst), dst);
	KT_EXPECT_EQ(t, pte_pfn(s.entry(dst)), pfn[1]);
	KT_EXPECT_EQ(t, s.map_count(), maps + 1);
	KT_EXPECT(t, (s.at(b)->vm_flags & VM_ACCOUNT) && (s.at(b + 2 * P)->vm_flags & VM_ACCOUNT));
	KT_EXPECT_EQ(t, committed() - c0, 2L);
}

/* Growing in place keeps the address and extends the one mapping; a locked one counts the growth. */
KTEST(mremap, grows_in_place_and_counts_locked_growth, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 4 * P, RW);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, sys_munmap(a + P, 3 * P), 0L);
	KT_EXPECT_EQ(t, sys_mlock(a, P), 0L);
	KT_EXPECT_EQ(t, sys_mremap(a, P, 3 * P, 0, 0), a);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 3UL);
	KT_EXPECT_EQ(t, s.at(a)->vm_end, (unsigned long)a + 3 * P);
	/* The locked growth was brought in at once. */
	KT_EXPECT(t, pte_present(s.entry(a + 2 * P)));
	KT_EXPECT_EQ(t, sys_mremap(a, 3 * P, P, 0, 0), a);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 1UL);
	KT_EXPECT(t, !s.at(a + P));
}

namespace {

int refuse_remap(struct file *, struct vm_area_struct *) { return -EIO; }

} // namespace

/*
 * A file whose remap operation refuses the move: the error comes back,
 * the old mapping is whole, and no mapping is left at the destination.
 */
KTEST(mremap, refused_remap_operation_leaves_no_destination, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	struct file *f = filp_open("/ktest-mremap-refused", O_RDWR | O_CREAT | O_TRUNC, 0600);
	KT_ASSERT(t, !IS_ERR(f));
	static file_operations refusing;
	refusing = *f->f_op;
	refusing.mremap = refuse_remap;
	const file_operations *own = f->f_op;
	f->f_op = &refusing;
	int fd = get_unused_fd_flags(0);
	KT_ASSERT(t, fd >= 0);
	fd_install((unsigned int)fd, get_file(f));

	long a = sys_mips_mmap(0, 2 * P, PROT_READ, MAP_PRIVATE, (unsigned long)fd, 0);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, s.mmap(a + 2 * P, P, PROT_READ, ANON | MAP_FIXED), a + (long)(2 * P));
	int maps = s.map_count();
	unsigned long total = s.mm->total_vm;
	KT_EXPECT_EQ(t, sys_mremap(a, 2 * P, 4 * P, 1, 0), (long)-EIO);
	KT_EXPECT_EQ(t, s.map_count(), maps);
	KT_EXPECT_EQ(t, s.mm->total_vm, total);
	vm_area_struct *vma = s.at(a);
	KT_EXPECT(t, vma && vma->vm_start == (unsigned long)a && vma->vm_end == (unsigned long)a + 2 * P &&
			     vma->vm_file == f);

	f->f_op = own;
	KT_EXPECT_EQ(t, sys_munmap(a, 3 * P), 0L);
	KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);
	fput(f);
}
