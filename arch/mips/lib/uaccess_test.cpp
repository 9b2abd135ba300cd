/*
 * Tests of the fault recovery of the user-copy routines with real faults.
 * The fixture (ktest_fault_window) maps one user page followed by one
 * that faults, and the fault vectors store the fault address in the real
 * task record's bad-user-address word, so a fix-up that reads it at a
 * wrong offset gets a wrong count.  Everything is restored afterwards.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/sched.h>
#include <vexor/timekeeping.h>
#include <vexor/types.h>
#include <asm/uaccess.h>
#include <asm/mipsregs.h>
#include <asm/checksum.h>
#include <asm/ktest_user_window.h>

extern "C" void *memset(void *dst, int c, size_t n);

namespace {

constexpr unsigned long UPAGE = 0x10000000;	/* mapped user page */
constexpr unsigned long UHOLE = UPAGE + 4096;	/* the unmapped one after it */
constexpr unsigned long UTOP = 0x7ffff000;	/* the same page again, just below kernel space */

u8 user_page[4096] __aligned(4096);
u8 kbuf[512] __aligned(8);
u8 pattern[512] __aligned(8);

/* The user page with the hole after it, and the same page again at the top. */
struct fault_fixture : ktest_fault_window {
	fault_fixture() : ktest_fault_window(UPAGE, user_page, 1) {}
	ktest_user_pages top{UTOP, user_page, 1};
};

void fill(volatile u8 *p, u8 c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = c;
}

void fill_pattern(volatile u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 7 + 3);
}

/* The user page's last `readable` bytes followed by the hole. */
user_ptr<> user_at_end(size_t readable) { return user_ptr<>(UHOLE - readable); }
volatile u8 *kernel_view(size_t readable) { return user_page + 4096 - readable; }

constexpr size_t copy_lengths[] = { 1, 2, 3, 4, 7, 16, 33, 100, 200 };

} // namespace

/*
 * A source fault copies every readable byte, zeroes the rest (or leaves it,
 * in-atomic) and returns the exact count, whatever the alignment: this
 * covers the byte loop, both aligned and unaligned block loops, the partial
 * first store and an LWL that faults three bytes into its word.
 */
KTEST(uaccess, copy_from_user_fault_is_exact, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	int bad = 0;
	fill_pattern(user_page, 4096);
	for (int inatomic = 0; inatomic < 2; inatomic++)
		for (size_t readable = 0; readable <= 40; readable++)
			for (size_t n : copy_lengths)
				for (size_t dof = 0; dof < 4; dof++) {
					u8 *dst = kbuf + 8 + dof;
					fill(kbuf, 0xEE, sizeof(kbuf));
					unsigned long r = inatomic
						? __copy_from_user_inatomic(dst, user_at_end(readable), n)
						: copy_from_user(dst, user_at_end(readable), n);
					size_t got = n < readable ? n : readable;
					bool ok = r == n - got && kbuf[7 + dof] == 0xEE && dst[n] == 0xEE;
					for (size_t i = 0; i < got; i++)
						ok = ok && dst[i] == kernel_view(readable)[i];
					for (size_t i = got; i < n; i++)
						ok = ok && dst[i] == (inatomic ? 0xEE : 0);
					if (!ok && !bad++)
						ktest_fail(t, __FILE__, __LINE__,
							   "inatomic=%d readable=%u n=%u dst+%u: returned %lu",
							   inatomic, (unsigned)readable, (unsigned)n,
							   (unsigned)dof, r);
				}
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/* The example of a 100-byte copy from a page that ends 37 bytes in. */
KTEST(uaccess, copy_from_user_37_of_100, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fill_pattern(user_page, 4096);
	fill(kbuf, 0xEE, sizeof(kbuf));
	unsigned int faults = ktest_fault_count;
	KT_EXPECT_EQ(t, copy_from_user(kbuf, user_at_end(37), 100), 63ul);
	KT_EXPECT(t, ktest_fault_count != faults);
	KT_EXPECT_EQ(t, kbuf[36], kernel_view(37)[36]);
	KT_EXPECT_EQ(t, kbuf[37], 0);
	KT_EXPECT_EQ(t, kbuf[99], 0);
	KT_EXPECT_EQ(t, kbuf[100], 0xEE);
}

/*
 * A destination fault returns an upper bound: never fewer than the bytes
 * that could not be stored, never more than one group beyond, and all
 * bytes it reports as copied are there.
 */
KTEST(uaccess, copy_to_user_fault_bound, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	int bad = 0;
	fill_pattern(pattern, sizeof(pattern));
	for (size_t writable = 0; writable <= 40; writable++)
		for (size_t n : copy_lengths)
			for (size_t sof = 0; sof < 4; sof++) {
				fill(user_page, 0, 4096);
				unsigned long r = copy_to_user(user_at_end(writable), pattern + sof, n);
				size_t done = n - r;
				size_t must_fail = n > writable ? n - writable : 0;
				bool ok = r <= n && r >= must_fail && r <= must_fail + 32;
				for (size_t i = 0; ok && i < done; i++)
					ok = kernel_view(writable)[i] == pattern[sof + i];
				if (!ok && !bad++)
					ktest_fail(t, __FILE__, __LINE__, "writable=%u n=%u src+%u: returned %lu",
						   (unsigned)writable, (unsigned)n, (unsigned)sof, r);
			}
	KT_EXPECT_EQ(t, bad, 0);
}

/*
 * Clearing: the count is exact except when the first partial store of an
 * unaligned start already faults, where nothing is counted as cleared.
 */
KTEST(uaccess, clear_user_fault_counts, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	int bad = 0;
	static constexpr size_t lengths[] = { 1, 2, 3, 4, 5, 9, 63, 64, 65, 100, 130, 300 };
	for (size_t writable = 0; writable <= 140; writable++)
		for (size_t n : lengths) {
			fill(user_page, 0x77, 4096);
			unsigned long addr = UHOLE - writable;
			unsigned long r = clear_user(user_ptr<>(addr), n);
			size_t cleared = n < writable ? n : writable;
			size_t head = (4 - (addr & 3)) & 3;
			unsigned long want = n - cleared;
			if (n >= 4 && head && writable < head)
				want = n;
			bool ok = r == want;
			for (size_t i = 0; ok && i < n - r; i++)
				ok = kernel_view(writable)[i] == 0;
			if (!ok && !bad++)
				ktest_fail(t, __FILE__, __LINE__, "writable=%u n=%u: returned %lu, want %lu",
					   (unsigned)writable, (unsigned)n, r, want);
		}
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, clear_user(user_ptr<>(UHOLE), 2), 2ul);
	KT_EXPECT_EQ(t, clear_user(user_ptr<>(UHOLE - 10), 100), 90ul);
}

/*
 * The fix-ups find the fault address in the task record at
 * TASK_THREAD_BUADDR; the handler stores it in the real record's field, so
 * an offset that drifted from the record gives a wrong count here.
 */
KTEST(uaccess, fixup_reads_fault_address_at_task_record_offset, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fill_pattern(user_page, 4096);
	static constexpr size_t readables[] = { 5, 37 };
	for (size_t readable : readables) {
		current->thread.cp0_baduaddr = 0;
		fill(kbuf, 0xEE, sizeof(kbuf));
		KT_EXPECT_EQ(t, copy_from_user(kbuf, user_at_end(readable), 100), 100ul - readable);
		KT_EXPECT(t, current->thread.cp0_baduaddr - (u32)UHOLE < 4);	/* the faulting access's address */
		fill(user_page, 0, 4096);
		KT_EXPECT_EQ(t, copy_to_user(user_at_end(readable), pattern, 4), 0ul);
	}
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/*
 * A user_ptr built from a kernel address (or moved past the user bound) is
 * rejected whatever the address limit: every routine fails as for a fault,
 * without touching the address (no fault is taken, the kernel data stays).
 */
KTEST(uaccess, user_ptr_rejects_kernel_address_untouched, KTEST_STAGE_EARLY)
{
	fault_fixture fx;	/* the address limit is open: only the bound refuses */
	fill_pattern(pattern, sizeof(pattern));
	const unsigned long kernel_addrs[] = {
		0x80000000ul, (unsigned long)(uintptr_t)pattern, 0xc0000000ul, 0xfffffff0ul,
	};
	unsigned int faults = ktest_fault_count;
	for (unsigned long a : kernel_addrs) {
		user_ptr<> p(a);
		KT_EXPECT(t, !p.is_user());
		fill(kbuf, 0xEE, sizeof(kbuf));
		KT_EXPECT_EQ(t, copy_from_user(kbuf, p, 16), 16ul);
		KT_EXPECT_EQ(t, kbuf[0], 0);
		KT_EXPECT_EQ(t, __copy_from_user_inatomic(kbuf, p, 16), 16ul);
		KT_EXPECT_EQ(t, copy_to_user(p, kbuf, 16), 16ul);
		KT_EXPECT_EQ(t, clear_user(p, 16), 16ul);
		char buf[16];
		KT_EXPECT_EQ(t, strncpy_from_user(buf, p, 16), (long)-EFAULT);
		KT_EXPECT_EQ(t, strnlen_user(p, 16), 0l);
		KT_EXPECT_EQ(t, strlen_user(p), 0l);
	}
	/* Moving a user pointer past the bound rejects it too; a rejected one stays rejected. */
	KT_EXPECT(t, !(user_ptr<>(0x7ffffff0) + 0x10).is_user());
	KT_EXPECT(t, (user_ptr<>(0x7ffffff0) + 0xf).is_user());
	KT_EXPECT(t, !(user_ptr<>(0x80000000) + 0x80000000ul).is_user());
	/* A range from a user address into kernel space is refused as well. */
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(0x7ffffff0), kbuf, 32), 32ul);
	KT_EXPECT_EQ(t, ktest_fault_count, faults);
	KT_EXPECT_EQ(t, pattern[0], (u8)3);
	KT_EXPECT_EQ(t, pattern[15], (u8)(15 * 7 + 3));
}

/* A kernel probe reads and writes kernel memory and turns a fault into -EFAULT. */
KTEST(uaccess, probe_kernel_faults_give_efault, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fill_pattern(pattern, sizeof(pattern));
	u32 word = 0;
	KT_EXPECT_EQ(t, probe_kernel_read(&word, pattern, sizeof(word)), 0l);
	KT_EXPECT_EQ(t, word, *reinterpret_cast<const u32 *>(pattern));
	KT_EXPECT_EQ(t, probe_kernel_write(kbuf, &word, sizeof(word)), 0l);
	KT_EXPECT_EQ(t, *reinterpret_cast<const u32 *>(kbuf), word);
	/* The unmapped page after the test's user page stands for a bad kernel pointer. */
	unsigned int faults = ktest_fault_count;
	KT_EXPECT_EQ(t, probe_kernel_read(&word, reinterpret_cast<const void *>(UHOLE), sizeof(word)), (long)-EFAULT);
	KT_EXPECT_EQ(t, probe_kernel_write(reinterpret_cast<void *>(UHOLE), &word, sizeof(word)), (long)-EFAULT);
	KT_EXPECT(t, ktest_fault_count != faults);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/* With a user address limit, kernel addresses and ranges into them are refused. */
KTEST(uaccess, address_limit_refuses_kernel_range, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	fill(kbuf, 0xEE, sizeof(kbuf));
	KT_EXPECT_EQ(t, copy_from_user(kbuf, user_ptr<>((unsigned long)(uintptr_t)pattern), 16), 16ul);
	KT_EXPECT_EQ(t, kbuf[0], 0);
	KT_EXPECT_EQ(t, kbuf[15], 0);
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(0x7ffffff0), pattern, 32), 32ul);
	KT_EXPECT_EQ(t, clear_user(user_ptr<>(0x80000000), 4), 4ul);
	KT_EXPECT_EQ(t, copy_from_user(kbuf, user_ptr<>(UPAGE), 16), 0ul);
}

/* Strings: lengths include the terminator; faults give 0 or -EFAULT. */
KTEST(uaccess, user_strings, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	char buf[16];
	volatile u8 *abc = kernel_view(8);
	abc[0] = 'a'; abc[1] = 'b'; abc[2] = 'c'; abc[3] = 0;
	fill(kernel_view(4), 'x', 4);			/* the last 4 bytes: no terminator */

	KT_EXPECT_EQ(t, strnlen_user(user_at_end(8), 10), 4l);
	KT_EXPECT_EQ(t, strnlen_user(user_at_end(8), 2), 2l);
	KT_EXPECT_EQ(t, strnlen_user(user_at_end(4), 10), 0l);	/* runs into the hole */
	KT_EXPECT_EQ(t, strlen_user(user_at_end(8)), 4l);
	KT_EXPECT_EQ(t, strlen_user(user_ptr<>(UHOLE)), 0l);

	fill((volatile u8 *)buf, 0x55, sizeof(buf));
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_at_end(8), 10), 3l);
	KT_EXPECT_STREQ(t, buf, "abc");
	fill((volatile u8 *)buf, 0x55, sizeof(buf));
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_at_end(8), 2), 2l);
	KT_EXPECT_EQ(t, buf[1], 'b');
	KT_EXPECT_EQ(t, buf[2], 0x55);
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_at_end(8), 0), 0l);
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_at_end(4), 10), -14l);

	/* The same page seen just below 0x80000000: an unterminated string crosses into the kernel. */
	fx.set_limit(USER_ADDR_LIMIT);
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_ptr<>(UTOP + 4096 - 4), 16), -14l);
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_ptr<>(UTOP + 4096 - 8), 16), 3l);
	KT_EXPECT_EQ(t, strncpy_from_user(buf, user_ptr<>(0x80000000), 16), -14l);
	KT_EXPECT_EQ(t, strnlen_user(user_ptr<>(0x80000000), 16), 0l);
	KT_EXPECT_EQ(t, strlen_user(user_ptr<>(0x80001000)), 0l);
}

/*
 * Checksum copies from user memory sum what could be read and report the
 * fault; towards user memory a fault gives -1 as the sum.
 */
KTEST(uaccess, csum_copy_faults, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fill_pattern(user_page, 4096);
	const u8 *src = (const u8 *)(uintptr_t)user_at_end(37).uaddr();
	int err = 0;
	fill(kbuf, 0xEE, sizeof(kbuf));
	u32 s = __csum_partial_copy_from_user(src, kbuf, 100, 0, &err);
	KT_EXPECT_EQ(t, err, -14);
	KT_EXPECT_EQ(t, kbuf[99], 0);
	fill(pattern, 0, sizeof(pattern));
	for (int i = 0; i < 37; i++)
		pattern[i] = kernel_view(37)[i];
	KT_EXPECT_EQ(t, s, csum_partial(pattern, 100, 0));

	err = 0;
	s = __csum_partial_copy_from_user(src, kbuf, 37, 9, &err);
	KT_EXPECT_EQ(t, err, 0);
	KT_EXPECT_EQ(t, s, csum_partial(pattern, 37, 9));

	err = 0;
	KT_EXPECT_EQ(t, __csum_partial_copy_to_user(pattern, (void *)(uintptr_t)(UHOLE - 10), 40, 0, &err),
		     0xffffffffu);
	KT_EXPECT_EQ(t, err, -14);
}

/*
 * The window in process 1, with interrupts on when it is made: a tick that
 * falls due while the window's vectors are in (interrupts stay off then)
 * is taken once the kernel's vectors are back, not under the BEV that
 * swapping EBase needs, which sends it to the boot ROM's vectors and
 * stops the machine there.  A fault in the window still recovers.
 */
KTEST(uaccess, fault_window_gone_with_a_tick_due_keeps_running, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	bool tick_due = false, irqs_were_off = false;
	unsigned long left = 0;
	unsigned int faults = ktest_fault_count;
	{
		fault_fixture fx;
		irqs_were_off = irqs_disabled();
		left = copy_from_user(kbuf, user_at_end(5), 10);
		/* A tick is at most 10 ms away; the bound only keeps a lost one from hanging the test. */
		const s64 give_up = ktime_get() + NSEC_PER_SEC;
		for (unsigned int polls = 0; !(tick_due = read_c0_cause() & CAUSEF_TI);)
			if (ktest_deadline_passed(&polls, give_up))
				break;
	}
	KT_EXPECT(t, irqs_were_off);
	KT_EXPECT(t, tick_due);
	KT_EXPECT(t, !irqs_disabled());
	KT_EXPECT_EQ(t, left, 5ul);
	KT_EXPECT(t, ktest_fault_count != faults);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}
