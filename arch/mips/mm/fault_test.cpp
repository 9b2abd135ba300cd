/*
 * Tests of the page-fault handler: kernel copies to and from a test
 * address space taken with use_mm, which fault through the TLB handlers
 * into do_page_fault (the zero page, the first write, the exception-table
 * fix-up of a bad address); user-mode frames handed to do_page_fault,
 * whose signals are caught; and the vmalloc-area synchronisation.
 */
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <uapi/signal.h>

extern "C" void put_page(struct page *page);

namespace {

constexpr unsigned long base = 0x10000000;
constexpr unsigned long rw_private = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

/*
 * A space with a read-write mapping of 4 pages at base and a read-only
 * one of 1 page above a hole, live on this thread while the record exists.
 */
struct live_space {
	mm_struct *mm = mm_alloc();
	vm_area_struct *rw = nullptr, *ro = nullptr;

	vm_area_struct *map(unsigned long start, unsigned long pages, unsigned long flags)
	{
		vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			return nullptr;
		vma->vm_start = start;
		vma->vm_end = start + pages * PAGE_SIZE;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		down_write(&mm->mmap_sem);
		int err = insert_vm_struct(mm, vma);
		up_write(&mm->mmap_sem);
		if (err) {
			vm_area_free(vma);
			return nullptr;
		}
		return vma;
	}

	live_space()
	{
		if (!mm)
			return;
		rw = map(base, 4, rw_private);
		ro = map(base + 8 * PAGE_SIZE, 1, VM_READ | VM_MAYREAD);
		use_mm(mm);
	}

	pte_t entry(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		return pgd_none(*pgd) ? 0 : *pte_offset_kernel(pgd, addr);
	}

	/* Gives the space back: its teardown unmaps the pages, with their counts. */
	~live_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
};

/* A frame as the TLB slow paths save it. */
pt_regs frame(bool user, unsigned long epc)
{
	pt_regs regs = {};
	regs.cp0_status = user ? 0x10 : 0;
	regs.cp0_epc = (u32)epc;
	regs.regs[31] = (u32)epc;
	return regs;
}

/* Catches the signals the handler sends while the record exists. */
struct caught_signals {
	caught_signals()
	{
		traps_caught = {};
		traps_catch_signals = 1;
	}
	~caught_signals() { traps_catch_signals = 0; }
};

} // namespace

/* The kernel's copies fault the pages in: zero page on a read, a private page on the first write. */
KTEST(fault, kernel_copies_fault_pages_in, KTEST_STAGE_LATE)
{
	live_space s;
	KT_ASSERT(t, s.mm && s.rw && s.ro);
	u32 v = 0xdead;
	const unsigned long before = current->min_flt;
	KT_EXPECT_EQ(t, copy_from_user(&v, user_ptr<u32>(base + 0x104), 4), 0UL);
	KT_EXPECT_EQ(t, v, 0u);
	pte_t e = s.entry(base);
	KT_EXPECT(t, pte_present(e) && !pte_write(e) && !vm_normal_page(s.rw, base, e));

	v = 0x600dcafe;
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<u32>(base + 0x104), &v, 4), 0UL);
	e = s.entry(base);
	KT_EXPECT(t, pte_write(e));
	struct page *page = vm_normal_page(s.rw, base, e);
	KT_ASSERT(t, page);
	KT_EXPECT_EQ(t, static_cast<u32 *>(page_address(page))[0x41], 0x600dcafeu);
	u32 back = 0;
	KT_EXPECT_EQ(t, copy_from_user(&back, user_ptr<u32>(base + 0x104), 4), 0UL);
	KT_EXPECT_EQ(t, back, 0x600dcafeu);
	KT_EXPECT(t, current->min_flt >= before + 2);

	/* A copy across two pages faults each of them. */
	char buf[64];
	memset(buf, 0x5a, sizeof(buf));
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<char>(base + 3 * PAGE_SIZE - 32), buf, sizeof(buf)), 0UL);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 3UL);
	KT_EXPECT(t, pte_write(s.entry(base + 2 * PAGE_SIZE)) && pte_write(s.entry(base + 3 * PAGE_SIZE)));
}

/* A kernel access to a hole or against a mapping's permission resumes at its fix-up with the address noted. */
KTEST(fault, kernel_access_to_bad_user_address_is_fixed_up, KTEST_STAGE_LATE)
{
	live_space s;
	KT_ASSERT(t, s.mm && s.rw && s.ro);
	u32 v = 1;
	const unsigned long hole = base + 5 * PAGE_SIZE + 8;
	KT_EXPECT_EQ(t, copy_from_user(&v, user_ptr<u32>(hole), 4), 4UL);
	KT_EXPECT_EQ(t, current->thread.cp0_baduaddr, (u32)hole);
	/* Reading the read-only mapping is allowed; writing it is not. */
	const unsigned long ro = base + 8 * PAGE_SIZE + 0x20;
	KT_EXPECT_EQ(t, copy_from_user(&v, user_ptr<u32>(ro), 4), 0UL);
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<u32>(ro), &v, 4), 4UL);
	KT_EXPECT_EQ(t, current->thread.cp0_baduaddr, (u32)ro);
	KT_EXPECT(t, !pte_write(s.entry(ro)));
	/* A copy running into the hole stops there. */
	char buf[32] = {};
	unsigned long left = copy_to_user(user_ptr<char>(base + 4 * PAGE_SIZE - 16), buf, sizeof(buf));
	KT_EXPECT(t, left >= 16 && left <= sizeof(buf));
	KT_EXPECT_EQ(t, current->thread.cp0_baduaddr, (u32)(base + 4 * PAGE_SIZE));
}

/* User-mode faults: the signal and its code tell a hole from a refused access; a good one is resolved. */
KTEST(fault, user_faults_signal_or_resolve, KTEST_STAGE_LATE)
{
	live_space s;
	KT_ASSERT(t, s.mm && s.rw && s.ro);
	static constexpr struct {
		unsigned long write, addr;
		int sig, code;
	} cases[] = {
		{ 1, base + 8 * PAGE_SIZE + 4, SIGSEGV, SEGV_ACCERR },	/* write to the read-only mapping */
		{ 0, base + 6 * PAGE_SIZE, SIGSEGV, SEGV_MAPERR },	/* the hole */
		{ 0, 0x7fff0000, SIGSEGV, SEGV_MAPERR },		/* above every mapping */
		{ 1, base + 2 * PAGE_SIZE + 12, 0, 0 },			/* a good write */
		{ 0, base + 8 * PAGE_SIZE, 0, 0 },			/* a good read */
	};
	for (const auto &c : cases) {
		caught_signals catcher;
		pt_regs regs = frame(true, 0x400100);
		do_page_fault(&regs, c.write, c.addr);
		KT_EXPECT_EQ(t, traps_caught.count, c.sig ? 1 : 0);
		if (c.sig) {
			KT_EXPECT_EQ(t, traps_caught.sig, c.sig);
			KT_EXPECT_EQ(t, traps_caught.code, c.code);
			KT_EXPECT_EQ(t, traps_caught.addr, c.addr);
			KT_EXPECT_EQ(t, current->thread.cp0_badvaddr, (u32)c.addr);
			KT_EXPECT_EQ(t, current->thread.error_code, (u32)c.write);
		} else {
			pte_t e = s.entry(c.addr);
			KT_EXPECT(t, pte_present(e) && (!c.write || pte_write(e)));
		}
		KT_EXPECT_EQ(t, regs.cp0_epc, 0x400100u);
	}
	/* Process 1 has no handler: the first reports are printed. */
	KT_EXPECT(t, ktest_log_contains("do_page_fault(): sending SIGSEGV to"));
	KT_EXPECT(t, ktest_log_contains("for invalid write access to 10008004"));
}

namespace {

/* A mapping whose page cannot be had: the task gets SIGBUS. */
int sigbus_fault(vm_area_struct *, vm_fault *) { return VM_FAULT_SIGBUS; }
constexpr vm_operations_struct sigbus_vm_ops = {
	.fault = sigbus_fault,
};

} // namespace

KTEST(fault, bus_error_of_mapping_signals_user_and_fixes_up_kernel, KTEST_STAGE_LATE)
{
	live_space s;
	KT_ASSERT(t, s.mm && s.rw);
	vm_area_struct *vma = s.map(base + 12 * PAGE_SIZE, 1, VM_READ | VM_MAYREAD);
	KT_ASSERT(t, vma);
	vma->vm_ops = &sigbus_vm_ops;
	const unsigned long addr = base + 12 * PAGE_SIZE + 0x40;
	{
		caught_signals catcher;
		pt_regs regs = frame(true, 0x400200);
		do_page_fault(&regs, 0, addr);
		KT_EXPECT_EQ(t, traps_caught.count, 1);
		KT_EXPECT_EQ(t, traps_caught.sig, SIGBUS);
		KT_EXPECT_EQ(t, traps_caught.code, BUS_ADRERR);
		KT_EXPECT_EQ(t, traps_caught.addr, addr);
	}
	u32 v;
	KT_EXPECT_EQ(t, copy_from_user(&v, user_ptr<u32>(addr), 4), 4UL);
	KT_EXPECT_EQ(t, current->thread.cp0_baduaddr, (u32)addr);
}

/*
 * A vmalloc address whose directory slot this space lacks gets the
 * kernel's slot copied; the area ends at 0xff1ed000 inclusive.  Kernel
 * frames carry the address of a real fix-up, so that an access that
 * cannot be resolved resumes there.
 */
KTEST(fault, vmalloc_fault_copies_the_kernel_slot, KTEST_STAGE_LATE)
{
	live_space s;
	KT_ASSERT(t, s.mm);
	void *area = vmalloc(PAGE_SIZE);
	KT_ASSERT(t, area);
	const unsigned long fixable = __start___ex_table[0].insn;
	const unsigned long fixup = __start___ex_table[0].fixup;
	/* The top slot has a kernel table, so that its copy can be seen. */
	KT_ASSERT(t, __pte_alloc_kernel(pgd_offset_k(0xff1ed000), 0xff1ed000) == 0);

	static constexpr struct {
		unsigned long addr;
		bool copied, fixed_up;
	} cases[] = {
		{ 0, true, false },		/* the vmalloc'ed page: resolved */
		{ 0xff1ed000, true, true },	/* last address of the area, nothing mapped */
		{ 0xff1ed001, false, true },	/* outside it: no mapping of the space */
	};
	for (const auto &c : cases) {
		unsigned long addr = c.addr ? c.addr : reinterpret_cast<unsigned long>(area);
		unsigned long slot = addr >> PGDIR_SHIFT;
		pgd_t saved = s.mm->pgd[slot];
		s.mm->pgd[slot] = reinterpret_cast<unsigned long>(invalid_pte_table);
		pt_regs regs = frame(false, fixable);
		current->thread.cp0_baduaddr = 0;
		do_page_fault(&regs, 0, addr);
		KT_EXPECT_EQ(t, s.mm->pgd[slot] == init_mm.pgd[slot], c.copied);
		KT_EXPECT_EQ(t, regs.cp0_epc, (u32)(c.fixed_up ? fixup : fixable));
		KT_EXPECT_EQ(t, current->thread.cp0_baduaddr, (u32)(c.fixed_up ? addr : 0));
		s.mm->pgd[slot] = saved;
	}
	vfree(area);
}

namespace {

/* The other CPU reads a copy-on-write page through its TLB while this one breaks the sharing. */
struct cow_reader {
	mm_struct *mm;
	unsigned long addr;
	volatile int loaded;	/* the old page is in the reader's TLB */
	volatile int done;
	u32 last;
};

int cow_read_fn(void *data)
{
	auto *r = static_cast<cow_reader *>(data);
	/*
	 * A borrower holds a user of the space, as get_task_mm gives one:
	 * with a single user the TLB flushes of the space skip the other CPU.
	 */
	atomic_inc(&r->mm->mm_users);
	use_mm(r->mm);
	unsigned long end = jiffies + 2 * HZ;
	u32 v = 0;
	while (time_before(jiffies, end) && !r->done) {
		if (copy_from_user(&v, user_ptr<u32>(r->addr), 4))
			break;
		r->last = v;
		if (v == 0xb)
			break;
		r->loaded = 1;
	}
	unuse_mm(r->mm);
	mmput(r->mm);
	r->done = 1;
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A page shared by two spaces as fork leaves it: the child's write on
 * this CPU copies the page, and the other CPU, still reading the child's
 * old entry through its TLB, must see the copy at once.
 */
KTEST(fault, cow_break_reaches_the_other_cpus_tlb, KTEST_STAGE_LATE)
{
	live_space p;	/* the parent: live here until the child takes over */
	KT_ASSERT(t, p.mm && p.rw);
	u32 a = 0xa;
	KT_ASSERT(t, copy_to_user(user_ptr<u32>(base), &a, 4) == 0);
	pte_t pe = p.entry(base);
	struct page *page = vm_normal_page(p.rw, base, pe);
	KT_ASSERT(t, page);

	mm_struct *cmm = mm_alloc();
	KT_ASSERT(t, cmm);
	vm_area_struct *cv = vm_area_alloc(cmm);
	KT_ASSERT(t, cv);
	cv->vm_start = base;
	cv->vm_end = base + 4 * PAGE_SIZE;
	cv->vm_flags = rw_private;
	cv->vm_page_prot = vm_get_page_prot(rw_private);
	down_write(&cmm->mmap_sem);
	int err = insert_vm_struct(cmm, cv);
	up_write(&cmm->mmap_sem);
	KT_ASSERT(t, err == 0);
	KT_ASSERT(t, anon_vma_fork(cv, p.rw) == 0);
	pgd_t *cpgd = &cmm->pgd[base >> PGDIR_SHIFT];
	KT_ASSERT(t, __pte_alloc(cmm, cpgd, base) == 0);
	pte_t ro = pe & ~(_PAGE_WRITE | _PAGE_DIRTY);
	set_pte(pte_offset_kernel(&p.mm->pgd[base >> PGDIR_SHIFT], base), ro);
	flush_tlb_page(p.rw, base);
	set_pte(pte_offset_kernel(cpgd, base), ro);
	get_page(page);
	page_add_anon_rmap(page, cv, base);
	inc_mm_counter(cmm, MM_ANONPAGES);

	cow_reader r = { cmm, base, 0, 0, 0 };
	struct task_struct *k = ktest_kthread_on(cow_read_fn, &r, 1, "cow_reader");
	KT_ASSERT(t, !IS_ERR(k));
	unsigned long end = jiffies + 2 * HZ;
	while (!r.loaded && !r.done && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KT_EXPECT(t, r.loaded);

	use_mm(cmm);
	u32 b = 0xb;
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<u32>(base), &b, 4), 0UL);
	unuse_mm(cmm);
	use_mm(p.mm);
	while (!r.done && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	r.done = 1;
	kthread_stop(k);
	KT_EXPECT_EQ(t, r.last, 0xbu);
	/* The parent's page kept its value and is the parent's alone again. */
	KT_EXPECT_EQ(t, static_cast<u32 *>(page_address(page))[0], 0xau);
	KT_EXPECT_EQ(t, page_mapcount(page), 1);

	/* The child has a copy of its own; its space's teardown unmaps it. */
	pte_t *cp = pte_offset_kernel(cpgd, base);
	struct page *copy = vm_normal_page(cv, base, *cp);
	KT_EXPECT(t, copy && copy != page);
	mmput(cmm);
}
