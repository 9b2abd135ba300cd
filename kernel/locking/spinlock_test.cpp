/*
 * Tests of the ticket spin lock and the read-write spin lock.  Only one CPU
 * runs kernel code, so a second owner or waiter is simulated by taking a
 * ticket or a read count directly on the lock word.  The lock operations
 * run in both forms: the LL/SC form the kernel is built with, through the
 * out-of-line entry points, and the interrupts-off form, through the
 * processor's lock operations instantiated for it.  Tests that need
 * interrupts enabled enable them with every interrupt line masked in
 * Status, so nothing can actually arrive.
 */
#include <vexor/ktest.h>
#include <vexor/kallsyms.h>
#include <vexor/spinlock.h>
#include <vexor/lglock.h>
#include <vexor/percpu.h>
#include <vexor/smp.h>
#include <vexor/bottom_half.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <asm/cpu-info.h>

namespace {

/*
 * The lock operations of one form.  The kernel's own form goes through the
 * entry points (and the inline unlocks), the other through the processor's
 * operations instantiated for it.
 */
template <bool llsc>
struct form {
	static constexpr bool entry_points = llsc == kernel_llsc;

	static void lock(raw_spinlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			raw_spin_lock(l);
		else
			arch_spin_lock<llsc>(&l->raw_lock);
	}
	static bool trylock(raw_spinlock_t *l)
	{
		if constexpr (entry_points)
			return raw_spin_trylock(l);
		else
			return arch_spin_trylock<llsc>(&l->raw_lock);
	}
	/* The release of the same form, so that the lock validator sees both halves or neither. */
	static void unlock(raw_spinlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			raw_spin_unlock(l);
		else
			arch_spin_unlock(&l->raw_lock);
	}
	/* The simulated other CPU takes a ticket behind our back. */
	static u16 other_takes_ticket(raw_spinlock_t *l)
	{
		return __ticket_next(__arch_spin_take_ticket<llsc>(&l->raw_lock));
	}
	static void read_lock(rwlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			::read_lock(l);
		else
			arch_read_lock<llsc>(&l->raw_lock);
	}
	static bool read_trylock(rwlock_t *l)
	{
		if constexpr (entry_points)
			return ::read_trylock(l);
		else
			return arch_read_trylock<llsc>(&l->raw_lock);
	}
	static void read_unlock(rwlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			::read_unlock(l);
		else
			arch_read_unlock<llsc>(&l->raw_lock);
	}
	static void write_lock(rwlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			::write_lock(l);
		else
			arch_write_lock<llsc>(&l->raw_lock);
	}
	static bool write_trylock(rwlock_t *l)
	{
		if constexpr (entry_points)
			return ::write_trylock(l);
		else
			return arch_write_trylock<llsc>(&l->raw_lock);
	}
	static void write_unlock(rwlock_t *l)
		__no_thread_safety_because("a test form: the entry points or the bare processor operations")
	{
		if constexpr (entry_points)
			::write_unlock(l);
		else
			arch_write_unlock(&l->raw_lock);
	}
};

/* Runs body with the LL/SC form and then with the interrupts-off form. */
template <typename Fn>
void both_forms(Fn body)
{
	body(form<true>{});
	body(form<false>{});
}

/* Runs body with interrupts enabled in Status but every line masked. */
template <typename Fn>
void with_irqs_enabled_masked(Fn body)
{
	unsigned long status = __irq_read_status();
	__irq_write_status((status & ~0xff1fUL) | 1);
	body();
	__irq_write_status(status);
}

u32 word(const raw_spinlock_t &l) { return l.raw_lock.slock; }

void other_releases(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); }

} // namespace

KTEST(spinlock, tickets_are_served_in_order, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		DEFINE_RAW_SPINLOCK(l);
		f.lock(&l);
		KT_EXPECT_EQ(t, word(l), 0x00010000u);
		KT_EXPECT(t, !raw_spin_is_contended(&l));
		KT_EXPECT_EQ(t, f.other_takes_ticket(&l), 1u);
		KT_EXPECT(t, raw_spin_is_contended(&l));
		KT_EXPECT(t, !f.trylock(&l));
		KT_EXPECT_EQ(t, word(l), 0x00020000u);	/* the failed try took no ticket */
		f.unlock(&l);
		/* Served moved on to the other owner's ticket: still held, not ours. */
		KT_EXPECT_EQ(t, word(l), 0x00020001u);
		KT_EXPECT(t, raw_spin_is_locked(&l));
		KT_EXPECT(t, !raw_spin_is_contended(&l));
		KT_EXPECT(t, !f.trylock(&l));
		other_releases(&l);
		KT_EXPECT(t, !raw_spin_is_locked(&l));
		KT_EXPECT(t, f.trylock(&l));
		KT_EXPECT_EQ(t, word(l), 0x00030002u);
		f.unlock(&l);
		KT_EXPECT_EQ(t, word(l), 0x00030003u);
	});
}

KTEST(spinlock, trylock_cases, KTEST_STAGE_EARLY)
{
	static const struct {
		u32 before;
		bool taken;
		u32 after;
	} cases[] = {
		{ 0x00000000u, true, 0x00010000u },
		{ 0x00070007u, true, 0x00080007u },	/* waiters came and went: free */
		{ 0xffffffffu, true, 0x0000ffffu },	/* the next half wraps */
		{ 0x00010000u, false, 0x00010000u },
		{ 0x00050003u, false, 0x00050003u },	/* held with a waiter */
		{ 0x0000ffffu, false, 0x0000ffffu },	/* held across the wrap */
		{ 0x00000001u, false, 0x00000001u },	/* halves swapped are not equal */
		{ 0x80000000u, false, 0x80000000u },
	};
	both_forms([&](auto f) {
		for (const auto &c : cases) {
			raw_spinlock_t l = __RAW_SPIN_LOCK_UNLOCKED(l);
			l.raw_lock.slock = c.before;
			KT_EXPECT_EQ(t, f.trylock(&l), c.taken);
			KT_EXPECT_EQ(t, word(l), c.after);
			if (c.taken)
				f.unlock(&l);
		}
	});
}

/*
 * A lock whose halves are equal is taken at once with the next ticket
 * added, whatever the halves hold; the release then serves the next one.
 * (A held word would make lock wait for a CPU that does not exist.)
 */
KTEST(spinlock, lock_takes_free_words_at_once, KTEST_STAGE_EARLY)
{
	static const u32 free_words[] = {
		0x00000000u, 0x00010001u, 0x00070007u, 0x00ff00ffu, 0x7fff7fffu,
		0x80008000u, 0xff00ff00u, 0xfffefffeu, 0xffffffffu,
	};
	both_forms([&](auto f) {
		for (u32 before : free_words) {
			raw_spinlock_t l = __RAW_SPIN_LOCK_UNLOCKED(l);
			l.raw_lock.slock = before;
			f.lock(&l);
			KT_EXPECT_EQ(t, word(l), before + TICKET_ONE);
			KT_EXPECT(t, raw_spin_is_locked(&l));
			f.unlock(&l);
			KT_EXPECT_EQ(t, word(l), ((before + TICKET_ONE) & 0xffff0000u) | ((before + 1) & 0xffffu));
			KT_EXPECT(t, !raw_spin_is_locked(&l));
		}
	});
}

KTEST(spinlock, word_wraps_in_both_halves, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		DEFINE_RAW_SPINLOCK(l);
		for (u32 i = 0; i < 65536; i++) {
			f.lock(&l);
			f.unlock(&l);
		}
		KT_EXPECT_EQ(t, word(l), 0u);
		l.raw_lock.slock = 0xffffffffu;
		f.lock(&l);
		KT_EXPECT_EQ(t, word(l), 0x0000ffffu);
		KT_EXPECT(t, raw_spin_is_locked(&l));
		f.unlock(&l);
		KT_EXPECT_EQ(t, word(l), 0u);
		KT_EXPECT(t, !raw_spin_is_locked(&l));
	});
}

KTEST(spinlock, unlock_wait_returns_on_a_free_lock, KTEST_STAGE_EARLY)
{
	DEFINE_RAW_SPINLOCK(l);
	raw_spin_unlock_wait(&l);
	KT_EXPECT_EQ(t, word(l), 0u);
}

KTEST(spinlock, irqsave_restores_the_state, KTEST_STAGE_EARLY)
{
	DEFINE_RAW_SPINLOCK(a);
	DEFINE_RAW_SPINLOCK(b);
	DEFINE_RWLOCK(rw);
	unsigned long fa, fb;

	/* Entered with interrupts off: they stay off. */
	unsigned long outer;
	local_irq_save(outer);
	raw_spin_lock_irqsave(&a, fa);
	raw_spin_unlock_irqrestore(&a, fa);
	KT_EXPECT(t, irqs_disabled());

	with_irqs_enabled_masked([&]() {
		raw_spin_lock_irqsave(&a, fa);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_lock_irqsave(&b, fb);	/* nested */
		raw_spin_unlock_irqrestore(&b, fb);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_unlock_irqrestore(&a, fa);
		KT_EXPECT(t, !irqs_disabled());

		raw_spin_lock_irq(&a);
		KT_EXPECT(t, irqs_disabled());
		raw_spin_unlock_irq(&a);
		KT_EXPECT(t, !irqs_disabled());

		read_lock_irqsave(&rw, fa);
		KT_EXPECT(t, irqs_disabled());
		read_unlock_irqrestore(&rw, fa);
		KT_EXPECT(t, !irqs_disabled());
		write_lock_irqsave(&rw, fa);
		KT_EXPECT(t, irqs_disabled());
		write_unlock_irqrestore(&rw, fa);
		KT_EXPECT(t, !irqs_disabled());
		read_lock_irq(&rw);
		KT_EXPECT(t, irqs_disabled());
		read_unlock_irq(&rw);
		write_lock_irq(&rw);
		KT_EXPECT(t, irqs_disabled());
		write_unlock_irq(&rw);
		KT_EXPECT(t, !irqs_disabled());
	});
	KT_EXPECT(t, !raw_spin_is_locked(&a) && !raw_spin_is_locked(&b));
	KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	local_irq_restore(outer);
}

/* The INS that turns interrupts off clears bits 0-4 and nothing else. */
KTEST(spinlock, irq_off_clears_the_low_status_bits, KTEST_STAGE_EARLY)
{
	static const unsigned long statuses[] = {
		0x00000000ul, 0x00000001ul, 0x0000001ful, 0x00000020ul, 0x1000ff01ul,
		0x1040ff17ul, 0xffffffe0ul, 0xfffffffful, 0x8000001eul,
	};
	for (unsigned long s : statuses)
		KT_EXPECT_EQ(t, __irq_status_off(s), s & ~0x1fUL);
}

KTEST(spinlock, bh_forms_count_bottom_halves, KTEST_STAGE_EARLY)
{
	with_irqs_enabled_masked([&]() __no_thread_safety_because("tries a lock it holds") {
		DEFINE_SPINLOCK(l);
		DEFINE_RWLOCK(rw);
		unsigned int base = preempt_count();

		/* Plain spin locks leave the count alone. */
		spin_lock(&l);
		KT_EXPECT_EQ(t, preempt_count(), base);
		spin_unlock(&l);

		spin_lock_bh(&l);
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		KT_EXPECT(t, in_softirq());
		/* A failed try leaves the count as it was before the call. */
		KT_EXPECT(t, !spin_trylock_bh(&l));
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		spin_unlock_bh(&l);
		KT_EXPECT_EQ(t, preempt_count(), base);

		KT_EXPECT(t, spin_trylock_bh(&l));
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		spin_unlock_bh(&l);

		read_lock_bh(&rw);
		read_lock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base + 2 * SOFTIRQ_DISABLE_OFFSET);
		read_unlock_bh(&rw);
		read_unlock_bh(&rw);
		write_lock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base + SOFTIRQ_DISABLE_OFFSET);
		write_unlock_bh(&rw);
		KT_EXPECT_EQ(t, preempt_count(), base);
		KT_EXPECT(t, !spin_is_locked(&l));
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	});
}

KTEST(spinlock, rwlock_readers_exclude_writer, KTEST_STAGE_EARLY)
{
	both_forms([&](auto f) {
		DEFINE_RWLOCK(rw);
		f.read_lock(&rw);
		f.read_lock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 2u);
		KT_EXPECT(t, !f.write_trylock(&rw));
		KT_EXPECT(t, !write_can_lock(&rw) && read_can_lock(&rw));
		/* A writer is not queued: a reader arriving meanwhile still gets in. */
		KT_EXPECT(t, f.read_trylock(&rw));
		f.read_unlock(&rw);
		f.read_unlock(&rw);
		KT_EXPECT(t, !f.write_trylock(&rw));
		f.read_unlock(&rw);
		KT_EXPECT(t, f.write_trylock(&rw));
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0x80000000u);
		KT_EXPECT(t, !f.read_trylock(&rw));
		KT_EXPECT(t, !f.write_trylock(&rw));
		KT_EXPECT(t, !read_can_lock(&rw));
		f.write_unlock(&rw);
		f.write_lock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0x80000000u);
		f.write_unlock(&rw);
		KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
	});
}

KTEST(spinlock, in_lock_functions_covers_the_lock_text, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, +__lock_text_start < +__lock_text_end);
	KT_EXPECT(t, in_lock_functions((unsigned long)__lock_text_start));
	KT_EXPECT(t, !in_lock_functions((unsigned long)__lock_text_end));
	KT_EXPECT(t, !in_lock_functions((unsigned long)__lock_text_start - 1));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_spin_lock));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_write_unlock_bh));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_spin_unlock));
	KT_EXPECT(t, in_lock_functions((unsigned long)&_raw_read_unlock));
	KT_EXPECT(t, !in_lock_functions((unsigned long)&in_lock_functions));
}

/* The plain releases by name, for callers that do not expand them inline. */
KTEST(spinlock, out_of_line_plain_releases, KTEST_STAGE_EARLY)
	__no_thread_safety_because("a test of the lock itself")
{
	raw_spinlock_t lock;
	raw_spin_lock_init(&lock);
	for (int round = 0; round < 3; round++) {
		_raw_spin_lock(&lock);
		KT_EXPECT(t, raw_spin_is_locked(&lock));
		_raw_spin_unlock(&lock);
		KT_EXPECT(t, !raw_spin_is_locked(&lock));
	}
	/* Both ticket halves moved on together: the next take is served at once. */
	KT_EXPECT(t, raw_spin_trylock(&lock));
	raw_spin_unlock(&lock);

	rwlock_t rw;
	rwlock_init(&rw);
	_raw_read_lock(&rw);
	_raw_read_lock(&rw);
	KT_EXPECT_EQ(t, rw.raw_lock.lock, 2u);
	_raw_read_unlock(&rw);
	KT_EXPECT_EQ(t, rw.raw_lock.lock, 1u);
	_raw_read_unlock(&rw);
	unsigned long flags;
	local_save_flags(flags);
	KT_EXPECT(t, _raw_write_trylock(&rw));
	_raw_write_unlock_irqrestore(&rw, flags);
	KT_EXPECT_EQ(t, rw.raw_lock.lock, 0u);
}

namespace {

constexpr u32 SYNC = 0x0000000fu;
bool is_sync(u32 insn) { return (insn & 0xfc00f83fu) == SYNC; }
bool is_sc(u32 insn) { return (insn >> 26) == 0x38; }
unsigned int base_reg(u32 insn) { return (insn >> 21) & 31; }
/* A store to memory other than the function's own stack frame. */
bool is_shared_store(u32 insn)
{
	const u32 op = insn >> 26;
	return (op == 0x28 || op == 0x29 || op == 0x2b || op == 0x2a || op == 0x2e) && base_reg(insn) != 29;
}

/* How an instruction moves control, with its delay slot. */
enum class flow { next, branch, branch_likely, jump, call, ret, leave };

flow flow_of(u32 insn, unsigned long pc, unsigned long *target)
{
	const u32 op = insn >> 26, rt = (insn >> 16) & 31, fn = insn & 0x3f;
	const unsigned long rel = pc + 4 + ((unsigned long)(long)(s16)(insn & 0xffff) << 2);
	*target = rel;
	switch (op) {
	case 0:
		if (fn == 8)
			return base_reg(insn) == 31 ? flow::ret : flow::leave;
		return fn == 9 ? flow::call : flow::next;
	case 1:
		if (rt == 0 || rt == 1)
			return flow::branch;
		if (rt == 2 || rt == 3)
			return flow::branch_likely;
		return (rt >= 16 && rt <= 19) ? flow::call : flow::next;
	case 2:
		*target = ((pc + 4) & 0xf0000000ul) | ((insn & 0x03ffffffu) << 2);
		return flow::jump;
	case 3:
		return flow::call;
	case 4: case 5: case 6: case 7:
		return flow::branch;
	case 20: case 21: case 22: case 23:
		return flow::branch_likely;
	case 0x10:
		return fn == 0x18 ? flow::leave : flow::next;	/* eret */
	default:
		return flow::next;
	}
}

/*
 * What a path knows: its bit of state and the registers that hold a known
 * constant (set from $zero or by lui, copied by move).  A branch on known
 * registers goes one way only, so a trylock's "took it" flag, set beside its
 * SC, is not taken for either value.
 */
struct path_state {
	u32 known;
	u32 val[32];
	unsigned short i;
	bool s;
	bool s_before_sc;	/* the bit before the last SC, for the path where it failed */
	u8 sc_reg;		/* the register with that SC's result, 0 when overwritten */
	bool operator==(const path_state &o) const
	{
		if (i != o.i || s != o.s || known != o.known || sc_reg != o.sc_reg ||
		    (sc_reg && s_before_sc != o.s_before_sc))
			return false;
		for (unsigned int r = 0; r < 32; r++)
			if ((known >> r & 1) && val[r] != o.val[r])
				return false;
		return true;
	}
	bool has(unsigned int r) const { return r == 0 || (known >> r & 1); }
	u32 get(unsigned int r) const { return r == 0 ? 0 : val[r]; }
	void set(unsigned int r, u32 v)
	{
		if (r) {
			known |= 1u << r;
			val[r] = v;
		}
	}
	void forget(unsigned int r)
	{
		known &= ~(1u << r);
		if (r == sc_reg)
			sc_reg = 0;
	}
};

/* The effect of one instruction on the known registers (anything unlisted may write rt and rd). */
void track(path_state *st, u32 insn)
{
	const u32 op = insn >> 26, rs = base_reg(insn), rt = (insn >> 16) & 31, rd = (insn >> 11) & 31;
	const u32 fn = insn & 0x3f;
	const u32 imm = insn & 0xffff;
	if (op == 9 && st->has(rs)) {			/* addiu */
		st->forget(rt);
		st->set(rt, st->get(rs) + (u32)(s32)(s16)imm);
		return;
	}
	if (op == 13 && st->has(rs)) {			/* ori */
		st->forget(rt);
		st->set(rt, st->get(rs) | imm);
		return;
	}
	if (op == 15) {					/* lui */
		st->forget(rt);
		st->set(rt, imm << 16);
		return;
	}
	if (op == 0 && (fn == 0x21 || fn == 0x25) && st->has(rs) && st->has(rt)) {	/* addu, or */
		const u32 v = fn == 0x21 ? st->get(rs) + st->get(rt) : st->get(rs) | st->get(rt);
		st->forget(rd);
		st->set(rd, v);
		return;
	}
	const bool no_write = (op >= 0x28 && op <= 0x2f) || op == 0x33 || op == 2 ||
			      (op >= 4 && op <= 7) || (op >= 20 && op <= 23) ||
			      (op == 1 && rt < 16) || (op == 0 && (fn == 8 || fn == 0xf)) ||
			      (op == 0x10 && rs == 4);		/* stores, cache, pref, branches, jr, sync, mtc0 */
	if (no_write)
		return;
	if (op == 3 || (op == 0 && fn == 9) || (op == 1 && rt >= 16)) {
		st->known = 0;				/* a call clobbers what it likes */
		st->sc_reg = 0;
		return;
	}
	st->forget(rt);
	st->forget(rd);
	if (op == 0x38) {				/* sc: rt says whether it stored */
		st->sc_reg = (u8)rt;
		st->s_before_sc = st->s;
	}
}

/* For a beqz/bnez on the last SC's result: which edge (1 taken, 0 not) is the failed SC's. */
int sc_fail_edge(const path_state &st, u32 insn)
{
	const u32 op = insn >> 26, rs = base_reg(insn), rt = (insn >> 16) & 31;
	if (!st.sc_reg || rt != 0 || rs != st.sc_reg)
		return -1;
	if (op == 4 || op == 20)
		return 1;
	if (op == 5 || op == 21)
		return 0;
	return -1;
}

/* 1: the branch is taken, 0: it is not, -1: unknown. */
int branch_taken(const path_state &st, u32 insn)
{
	const u32 op = insn >> 26, rs = base_reg(insn), rt = (insn >> 16) & 31;
	if (!st.has(rs))
		return -1;
	const s32 a = (s32)st.get(rs);
	switch (op) {
	case 4: case 20: case 5: case 21:
		if (!st.has(rt))
			return -1;
		return ((st.get(rs) == st.get(rt)) == (op == 4 || op == 20)) ? 1 : 0;
	case 6: case 22: return a <= 0;
	case 7: case 23: return a > 0;
	case 1: return (rt & 1) ? a >= 0 : a < 0;
	default: return -1;
	}
}

/*
 * Walks every path through the entry point text[0..n) (branches both ways
 * unless the registers decide them, jumps within its extent, calls stepped
 * over), carrying one bit of state.  step sees each executed instruction and
 * updates the bit; it returns false for a violation.  done judges the bit
 * where a path leaves the function.  A path that runs off the end went
 * through a call that does not return.
 */
constexpr unsigned int max_insns = 256, max_states = 512;
path_state path_seen[max_states], path_work[max_states];

template <typename Step, typename Done>
bool all_paths(const u32 *text, unsigned int n, bool state0, Step step, Done done)
{
	if (n < 2 || n > max_insns)
		return false;
	const unsigned long start = (unsigned long)text;
	unsigned int nseen = 0, top = 0;
	bool overflow = false;
	auto push = [&](unsigned long pc, path_state st) {
		if (pc < start || pc >= start + 4ul * n || (pc & 3))
			return done(st.s);		/* leaves the function: a tail call */
		st.i = (unsigned short)((pc - start) / 4);
		for (unsigned int k = 0; k < nseen; k++)
			if (path_seen[k] == st)
				return true;
		if (nseen == max_states || top == max_states) {
			overflow = true;
			return false;
		}
		path_seen[nseen++] = st;
		path_work[top++] = st;
		return true;
	};
	path_state first = {};
	first.s = state0;
	if (!push(start, first))
		return false;
	while (top) {
		const path_state at = path_work[--top];
		const u32 insn = text[at.i];
		path_state st = at;
		const bool before = st.s;
		if (!step(insn, &st.s))
			return false;
		unsigned long target;
		const flow f = flow_of(insn, start + 4ul * at.i, &target);
		if (f == flow::next) {
			track(&st, insn);
			if (st.sc_reg && is_sc(insn))
				st.s_before_sc = before;
			if (at.i + 1 < n && !push(start + 4ul * (at.i + 1), st))
				return false;
			continue;
		}
		/* The condition is read before the delay slot runs; the slot runs unless a likely branch falls through. */
		const bool is_branch = f == flow::branch || f == flow::branch_likely;
		const int taken = is_branch ? branch_taken(st, insn) : 1;
		const int fail_edge = is_branch ? sc_fail_edge(st, insn) : -1;
		const bool fail_s = st.s_before_sc;
		track(&st, insn);
		if (at.i + 1 >= n)
			continue;
		path_state slot = st;
		const bool slot_before = slot.s;
		if (!step(text[at.i + 1], &slot.s))
			return false;
		track(&slot, text[at.i + 1]);
		if (slot.sc_reg && is_sc(text[at.i + 1]))
			slot.s_before_sc = slot_before;
		if (f == flow::call)
			slot.known = 0, slot.sc_reg = 0;
		/* On the edge where the SC failed nothing was stored: the bit is as before the SC. */
		path_state taken_st = slot, fall_st = f == flow::branch_likely ? st : slot;
		if (fail_edge == 1)
			taken_st.s = fail_s;
		else if (fail_edge == 0)
			fall_st.s = fail_s;
		const unsigned long fall = start + 4ul * (at.i + 2);
		const bool has_fall = at.i + 2 < n;
		bool ok = true;
		switch (f) {
		case flow::branch:
		case flow::branch_likely:
			ok = (taken == 0 || push(target, taken_st)) && (taken == 1 || !has_fall || push(fall, fall_st));
			break;
		case flow::jump:
			ok = push(target, slot);
			break;
		case flow::call:
			ok = !has_fall || push(fall, slot);
			break;
		case flow::ret:
		case flow::leave:
			ok = done(slot.s);
			break;
		case flow::next:
			break;
		}
		if (!ok)
			return false;
	}
	return !overflow;
}

/* The instructions of the function that starts at fn (0 if unknown). */
unsigned int extent(void *fn)
{
	unsigned long size = 0, ofs = 0;
	if (!kallsyms_lookup_size_offset((unsigned long)fn, &size, &ofs) || ofs != 0)
		return 0;
	return size / 4 < max_insns ? (unsigned int)(size / 4) : max_insns;
}

/* Every return after an SC passes a SYNC first, and some path has an SC. */
bool sync_after_sc(const u32 *text, unsigned int n)
{
	bool any_sc = false;
	const bool ok = all_paths(text, n, false,
		[&](u32 insn, bool *pending) {
			if (is_sc(insn))
				*pending = any_sc = true;
			else if (is_sync(insn))
				*pending = false;
			return true;
		},
		[](bool pending) { return !pending; });
	return ok && any_sc;
}

/* On every path a SYNC comes before the first store or SC, and before the return. */
bool sync_before_store(const u32 *text, unsigned int n)
{
	return all_paths(text, n, false,
		[](u32 insn, bool *synced) {
			if (is_sync(insn))
				*synced = true;
			else if (!*synced && (is_sc(insn) || is_shared_store(insn)))
				return false;
			return true;
		},
		[](bool synced) { return synced; });
}

bool sync_after_sc(void *fn) { return sync_after_sc(static_cast<const u32 *>(fn), extent(fn)); }
bool sync_before_store(void *fn) { return sync_before_store(static_cast<const u32 *>(fn), extent(fn)); }

} // namespace

KTEST(spinlock, acquires_and_rwlock_releases_have_barriers, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, sync_after_sc((void *)&_raw_spin_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_spin_trylock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_read_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_read_trylock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_write_lock));
	KT_EXPECT(t, sync_after_sc((void *)&_raw_write_trylock));
	KT_EXPECT(t, sync_before_store((void *)&_raw_read_unlock));
	KT_EXPECT(t, sync_before_store((void *)&_raw_read_unlock_irqrestore));
	KT_EXPECT(t, sync_before_store((void *)&_raw_spin_unlock));
	KT_EXPECT(t, sync_before_store((void *)&_raw_write_unlock_irqrestore));
	KT_EXPECT(t, sync_before_store((void *)&_raw_spin_unlock_irqrestore));
}

/* The checkers see a barrier skipped on one path only, in a delay slot, or behind a loop. */
KTEST(spinlock, barrier_checker_follows_every_path, KTEST_STAGE_EARLY)
{
	constexpr u32 ll = 0xc0820000u;		/* ll v0, 0(a0) */
	constexpr u32 sc = 0xe0820000u;		/* sc v0, 0(a0) */
	constexpr u32 beqz_v0_back = 0x1040fffcu;	/* beqz v0, ll (from index 3) */
	constexpr u32 bnez_a1_2 = 0x14a00002u;		/* bnez a1, +2 */
	constexpr u32 jr_ra = 0x03e00008u, nop = 0, sync = 0x0000000fu;
	constexpr u32 sw = 0xac820000u;			/* sw v0, 0(a0) */
	constexpr u32 sw_sp = 0xafbf0000u;		/* sw ra, 0(sp) */

	static const u32 acquire_ok[] = { ll, nop, sc, beqz_v0_back, nop, sync, jr_ra, nop };
	static const u32 acquire_sync_in_slot[] = { ll, nop, sc, beqz_v0_back, nop, jr_ra, sync };
	/* One branch returns before the barrier. */
	static const u32 acquire_early_return[] = { ll, nop, sc, beqz_v0_back, nop, bnez_a1_2, nop,
						    jr_ra, nop, sync, jr_ra, nop };
	static const u32 acquire_no_sc[] = { sync, jr_ra, nop };
	/*
	 * A trylock: a held lock returns 0 at once, a failed SC retries, and the
	 * "took it" flag set beside the SC leads to the barrier.
	 */
	constexpr u32 ll_a1 = 0xc0850000u;		/* ll a1, 0(a0) */
	constexpr u32 bnez_a1_to_flag = 0x14a00005u;	/* bnez a1, index 7 (from 1) */
	constexpr u32 move_v0_zero = 0x00001021u;	/* move v0, zero */
	constexpr u32 addiu_a2_a1_1 = 0x24a60001u;	/* addiu a2, a1, 1 */
	constexpr u32 sc_a2 = 0xe0860000u;		/* sc a2, 0(a0) */
	constexpr u32 beqz_a2_retry = 0x10c0fffau;	/* beqz a2, index 0 (from 5) */
	constexpr u32 li_v0_1 = 0x24020001u;		/* li v0, 1 */
	constexpr u32 beqz_v0_to_ret = 0x10400002u;	/* beqz v0, index 10 (from 7) */
	static const u32 trylock_ok[] = { ll_a1, bnez_a1_to_flag, move_v0_zero, addiu_a2_a1_1, sc_a2,
					  beqz_a2_retry, li_v0_1, beqz_v0_to_ret, nop, sync, jr_ra, nop };
	/* The same with the flag never set: the taken lock returns without the barrier. */
	static const u32 trylock_flag_lost[] = { ll_a1, bnez_a1_to_flag, move_v0_zero, addiu_a2_a1_1, sc_a2,
						 beqz_a2_retry, nop, beqz_v0_to_ret, nop, sync, jr_ra, nop };
	static const u32 release_ok[] = { sw_sp, sync, sw, jr_ra, nop };
	static const u32 release_store_first[] = { sw, sync, jr_ra, nop };
	/* One branch stores without the barrier. */
	static const u32 release_one_path[] = { bnez_a1_2, nop, sync, nop, sw, jr_ra, nop };
	static const u32 release_no_sync[] = { jr_ra, nop };

	KT_EXPECT(t, sync_after_sc(acquire_ok, ARRAY_SIZE(acquire_ok)));
	KT_EXPECT(t, sync_after_sc(acquire_sync_in_slot, ARRAY_SIZE(acquire_sync_in_slot)));
	KT_EXPECT(t, !sync_after_sc(acquire_early_return, ARRAY_SIZE(acquire_early_return)));
	KT_EXPECT(t, !sync_after_sc(acquire_no_sc, ARRAY_SIZE(acquire_no_sc)));
	KT_EXPECT(t, sync_after_sc(trylock_ok, ARRAY_SIZE(trylock_ok)));
	KT_EXPECT(t, !sync_after_sc(trylock_flag_lost, ARRAY_SIZE(trylock_flag_lost)));
	KT_EXPECT(t, sync_before_store(release_ok, ARRAY_SIZE(release_ok)));
	KT_EXPECT(t, !sync_before_store(release_store_first, ARRAY_SIZE(release_store_first)));
	KT_EXPECT(t, !sync_before_store(release_one_path, ARRAY_SIZE(release_one_path)));
	KT_EXPECT(t, !sync_before_store(release_no_sync, ARRAY_SIZE(release_no_sync)));
}

namespace {
DEFINE_STATIC_LGLOCK(test_lglock);
}

/*
 * A local lock takes this CPU's bare ticket lock only (no preemption or
 * interrupt change); the global lock takes every CPU's.
 */
KTEST(spinlock, lglock_local_and_global, KTEST_STAGE_EARLY)
{
	arch_spinlock_t *mine = per_cpu_ptr(test_lglock.lock, smp_processor_id());
	auto count = preempt_count();
	lg_local_lock(&test_lglock);
	KT_EXPECT(t, arch_spin_is_locked(mine));
	KT_EXPECT_EQ(t, preempt_count(), count);
	lg_local_unlock(&test_lglock);
	KT_EXPECT(t, !arch_spin_is_locked(mine));

	lg_global_lock(&test_lglock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KT_EXPECT(t, arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));
	lg_global_unlock(&test_lglock);
	for_each_possible_cpu(cpu)
		KT_EXPECT(t, !arch_spin_is_locked(per_cpu_ptr(test_lglock.lock, cpu)));
}
