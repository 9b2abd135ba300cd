// Futexes from user space: waiting and waking between threads made with
// clone (and processes made with fork), requeueing, the wake-op table,
// priority-inheriting locks with their hand-over and boost, robust lists
// released at a thread's exit, and the clear-child-tid wake that joins a
// thread.  Each thread is joined by waiting on its clear-child-tid word.
#include "utest.h"

namespace {

constexpr int FUTEX_WAIT = 0;
constexpr int FUTEX_WAKE = 1;
constexpr int FUTEX_REQUEUE = 3;
constexpr int FUTEX_CMP_REQUEUE = 4;
constexpr int FUTEX_WAKE_OP = 5;
constexpr int FUTEX_LOCK_PI = 6;
constexpr int FUTEX_UNLOCK_PI = 7;
constexpr int FUTEX_TRYLOCK_PI = 8;
constexpr int FUTEX_WAIT_BITSET = 9;
constexpr int FUTEX_WAKE_BITSET = 10;
constexpr int FUTEX_WAIT_REQUEUE_PI = 11;
constexpr int FUTEX_CMP_REQUEUE_PI = 12;
constexpr int FUTEX_PRIVATE = 128;
constexpr int FUTEX_CLOCK_RT = 256;
constexpr uint32_t WAITERS = 0x80000000u;
constexpr uint32_t OWNER_DIED = 0x40000000u;
constexpr uint32_t TID_MASK = 0x3fffffffu;
constexpr int64_t MS = 1000000;

typedef volatile uint32_t fword;

long futex(fword *uaddr, int op, uint32_t val, const struct timespec *ts = nullptr, fword *uaddr2 = nullptr,
	   uint32_t val3 = 0)
{
	return vx_syscall(__NR_futex, (long)uaddr, op, (long)val, (long)ts, (long)uaddr2, (long)val3);
}

/* The commands that take a second count where the others take the time-out. */
long futex_val2(fword *uaddr, int op, uint32_t val, uint32_t val2, fword *uaddr2, uint32_t val3)
{
	return vx_syscall(__NR_futex, (long)uaddr, op, (long)val, (long)val2, (long)uaddr2, (long)val3);
}

long wait_ms(fword *uaddr, uint32_t val, int64_t ms, int op = FUTEX_WAIT)
{
	struct timespec ts = vx_ns_ts(ms * MS);
	return futex(uaddr, op, val, &ts);
}

uint32_t cas(fword *p, uint32_t old, uint32_t nv)
{
	uint32_t o = old;
	__atomic_compare_exchange_n(const_cast<uint32_t *>(p), &o, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return o;
}

uint32_t load(fword *p)
{
	return __atomic_load_n(const_cast<uint32_t *>(p), __ATOMIC_SEQ_CST);
}

void store(fword *p, uint32_t v)
{
	__atomic_store_n(const_cast<uint32_t *>(p), v, __ATOMIC_SEQ_CST);
}

uint32_t my_tid()
{
	return (uint32_t)vx_gettid();
}

/* Waits (bounded) until *p holds v. */
bool await(fword *p, uint32_t v, int64_t ms = 5000)
{
	int64_t end = vx_now_ns() + ms * MS;
	while (load(p) != v) {
		if (vx_now_ns() > end)
			return false;
		vx_sched_yield();
	}
	return true;
}

/* Threads: a stack and a clear-child-tid word per slot. */
constexpr int SLOTS = 6;
constexpr size_t STACK = 16384;
alignas(16) char stacks[SLOTS][STACK];
fword ctid[SLOTS];
long tids[SLOTS];

long spawn(int slot, int (*fn)(void *), void *arg)
{
	store(&ctid[slot], 1);
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(fn, stacks[slot] + STACK, flags, arg, nullptr, 0, (int *)&ctid[slot]);
	tids[slot] = tid;
	if (tid <= 0)
		store(&ctid[slot], 0);
	return tid;
}

/* Joins a thread through the futex wake of its clear-child-tid word; false on a time-out. */
bool join(int slot, int64_t ms = 10000)
{
	int64_t end = vx_now_ns() + ms * MS;
	while (load(&ctid[slot]) != 0) {
		int64_t left = end - vx_now_ns();
		if (left <= 0)
			return false;
		struct timespec ts = vx_ns_ts(left);
		(void)futex(&ctid[slot], FUTEX_WAIT, 1, &ts);
	}
	return true;
}

/* A thread that waits once on a word and records what the wait returned. */
struct waiter {
	fword *word;
	uint32_t val;
	int op;
	uint32_t bitset;
	fword started;
	volatile long result;
	bool untimed;
};

int waiter_body(void *p)
{
	auto *w = static_cast<waiter *>(p);
	store(&w->started, 1);
	struct timespec ts = vx_ns_ts(5000 * MS);
	if ((w->op & ~FUTEX_PRIVATE) == FUTEX_WAIT_BITSET) {
		/* Absolute on the monotonic clock. */
		struct timespec now;
		vx_clock_gettime(CLOCK_MONOTONIC, &now);
		ts = vx_ns_ts(vx_ts_ns(&now) + 5000 * MS);
	}
	w->result = futex(w->word, w->op, w->val, w->untimed ? nullptr : &ts, nullptr, w->bitset);
	return 0;
}

/*
 * Waiters queued on word, up to most: a requeue onto the word itself
 * counts them where they are, and wakes nobody.
 */
long queued_on(fword *word, int op, uint32_t most)
{
	return futex_val2(word, FUTEX_REQUEUE | (op & FUTEX_PRIVATE), 0, most, word, 0);
}

/*
 * Starts n waiters on word and returns once each is queued (or its wait
 * ended early): on a loaded host a thread that has started may still be
 * far from its wait.
 */
void start_waiters(waiter *w, int n, fword *word, uint32_t val, int op = FUTEX_WAIT | FUTEX_PRIVATE,
		   uint32_t bitset = 0xffffffffu)
{
	for (int i = 0; i < n; i++) {
		w[i] = waiter{word, val, op, bitset, 0, 1, false};
		spawn(i, waiter_body, &w[i]);
		await(&w[i].started, 1);
		int64_t end = vx_now_ns() + 20000 * MS;
		while (queued_on(word, op, (uint32_t)i + 1) < i + 1 && w[i].result == 1 && vx_now_ns() < end)
			vx_sched_yield();
	}
}

} // namespace

UTEST(calls_that_fail_at_once_give_their_error)
{
	alignas(8) static fword word[2] = {7, 0};
	struct timespec zero = {0, 0}, bad_ns = {0, 1000000000}, neg = {-1, 0};
	struct {
		const char *row;
		long got;
		long want;
	} rows[] = {
		{"misaligned word", futex((fword *)((char *)word + 2), FUTEX_WAKE, 1), -EINVAL},
		{"kernel address", futex((fword *)0x80001000u, FUTEX_WAKE, 1), -EFAULT},
		{"value differs", futex(word, FUTEX_WAIT, 8, &zero), -EAGAIN},
		{"zero time-out", futex(word, FUTEX_WAIT, 7, &zero), -ETIMEDOUT},
		{"nanoseconds of a whole second", futex(word, FUTEX_WAIT, 7, &bad_ns), -EINVAL},
		{"negative seconds", futex(word, FUTEX_WAIT, 7, &neg), -EINVAL},
		{"time-out pointer not readable", futex(word, FUTEX_WAIT, 7, (struct timespec *)0x80000000u), -EFAULT},
		{"realtime clock on a plain wait", futex(word, FUTEX_WAIT | FUTEX_CLOCK_RT, 7, &zero), -ENOSYS},
		{"realtime clock on a wake", futex(word, FUTEX_WAKE | FUTEX_CLOCK_RT, 1), -ENOSYS},
		{"realtime absolute time in the past", futex(word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_RT, 7, &zero, nullptr, ~0u),
		 -ETIMEDOUT},
		{"wait with bitset 0", futex(word, FUTEX_WAIT_BITSET, 7, &zero, nullptr, 0), -EINVAL},
		{"wake with bitset 0", futex(word, FUTEX_WAKE_BITSET, 1, nullptr, nullptr, 0), -EINVAL},
		{"command 2", futex(word, 2, 0), -ENOSYS},
		{"command 13", futex(word, 13, 0), -ENOSYS},
		{"wake with nobody waiting", futex(word, FUTEX_WAKE, 10), 0},
		{"stale compare value", futex_val2(word, FUTEX_CMP_REQUEUE, 1, 1, word + 1, 6), -EAGAIN},
		{"wake-op with op 5", futex_val2(word, FUTEX_WAKE_OP, 1, 1, word + 1, 5u << 28), -ENOSYS},
		{"own PI lock again", (store(word + 1, my_tid()), futex(word + 1, FUTEX_LOCK_PI, 0)), -EDEADLK},
		{"unlock a free PI word", (store(word + 1, 0), futex(word + 1, FUTEX_UNLOCK_PI, 0)), -EPERM},
		{"unlock another's PI word", (store(word + 1, my_tid() + 1), futex(word + 1, FUTEX_UNLOCK_PI, 0)), -EPERM},
		{"requeue-PI waking 2", futex_val2(word, FUTEX_CMP_REQUEUE_PI, 2, 0, word + 1, 7), -EINVAL},
		{"requeue-PI onto itself", futex_val2(word, FUTEX_CMP_REQUEUE_PI, 1, 0, word, 7), -EINVAL},
		{"wait-requeue-PI onto itself", futex(word, FUTEX_WAIT_REQUEUE_PI, 7, &zero, word), -EINVAL},
		{"robust head of 16 bytes", vx_syscall(__NR_set_robust_list, (long)word, 16, 0, 0, 0, 0), -EINVAL},
		{"robust list of no such task",
		 vx_syscall(__NR_get_robust_list, 0x3fff0000, (long)&word[1], (long)&word[1], 0, 0, 0), -ESRCH},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	UT_EQ(load(word), 7u);
}

UTEST(wake_reaches_only_waiters_whose_bitset_matches)
{
	static fword word = 0;
	static waiter w[2];
	start_waiters(w, 1, &word, 0, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0x2);
	UT_EQ(futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, nullptr, nullptr, 0x1), 0);
	UT_EQ(futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 10, nullptr, nullptr, 0x6), 1);
	UT_EXPECT(join(0));
	UT_EQ(w[0].result, 0);
	/* A shared wake does not reach a private waiter of the same word: the keys differ in kind. */
	start_waiters(w, 1, &word, 0);
	UT_EQ(futex(&word, FUTEX_WAKE, 10), 0);
	UT_EQ(futex(&word, FUTEX_WAKE | FUTEX_PRIVATE, 10), 1);
	UT_EXPECT(join(0));
	UT_EQ(w[0].result, 0);
}

namespace {

fword pingpong;
/* Each round crosses CPUs twice; under the emulator 20000 rounds take about 14 s. */
constexpr uint32_t ROUNDS = 20000;
volatile int lost_wakeups;

/* Each side waits for its turn (even or odd) and passes it on; a lost wake-up shows as a time-out. */
int pingpong_body(void *p)
{
	uint32_t side = (uint32_t)(uintptr_t)p;
	/* One side on each CPU, so that the two race for real. */
	uint32_t mask = 1u << side;
	(void)vx_syscall(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask, 0, 0, 0);
	for (uint32_t i = side; i < 2 * ROUNDS; i += 2) {
		uint32_t v;
		while ((v = load(&pingpong)) != i) {
			if (wait_ms(&pingpong, v, 2000, FUTEX_WAIT | FUTEX_PRIVATE) == -ETIMEDOUT && load(&pingpong) == v)
				__atomic_fetch_add(&lost_wakeups, 1, __ATOMIC_SEQ_CST);
		}
		store(&pingpong, i + 1);
		futex(&pingpong, FUTEX_WAKE | FUTEX_PRIVATE, 1);
	}
	return 0;
}

} // namespace

UTEST(racing_waiter_and_waker_never_lose_a_wake_up)
{
	store(&pingpong, 0);
	lost_wakeups = 0;
	spawn(0, pingpong_body, (void *)0);
	spawn(1, pingpong_body, (void *)1);
	UT_EXPECT(join(0, 120000));
	UT_EXPECT(join(1, 120000));
	UT_EQ(load(&pingpong), 2 * ROUNDS);
	UT_EQ(lost_wakeups, 0);
}

UTEST(requeue_moves_waiters_and_counts_them)
{
	static fword f1 = 0, f2 = 0;
	static waiter w[4];
	struct {
		const char *row;
		int op;
		uint32_t nr_wake, nr_requeue;
		long want;		/* the call's result */
		long left_on_f2;	/* what a wake of f2 then finds */
	} rows[] = {
		{"compare-requeue: wake 1, requeue all", FUTEX_CMP_REQUEUE, 1, 0x7fffffff, 4, 3},
		{"requeue: wake 0, requeue 2", FUTEX_REQUEUE, 0, 2, 2, 2},
		{"requeue: wake 2, requeue 0", FUTEX_REQUEUE, 2, 0, 2, 0},
	};
	for (auto &r : rows) {
		start_waiters(w, 4, &f1, 0);
		UT_EQ_ROW(r.row, futex_val2(&f1, r.op | FUTEX_PRIVATE, r.nr_wake, r.nr_requeue, &f2, 0), r.want);
		UT_EQ_ROW(r.row, futex(&f2, FUTEX_WAKE | FUTEX_PRIVATE, 10), r.left_on_f2);
		long rest = 4 - r.want + (r.want - (long)r.nr_wake - r.left_on_f2);
		UT_EQ_ROW(r.row, futex(&f1, FUTEX_WAKE | FUTEX_PRIVATE, 10), rest);
		int woken = 0;
		for (int i = 0; i < 4; i++) {
			UT_EXPECT(join(i));
			woken += w[i].result == 0;
		}
		UT_EQ_ROW(r.row, woken, 4);
	}
	/* A stale compare value changes nothing: every waiter is still on f1. */
	start_waiters(w, 2, &f1, 0);
	UT_EQ(futex_val2(&f1, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 10, &f2, 1), -EAGAIN);
	UT_EQ(futex(&f2, FUTEX_WAKE | FUTEX_PRIVATE, 10), 0);
	UT_EQ(futex(&f1, FUTEX_WAKE | FUTEX_PRIVATE, 10), 2);
	UT_EXPECT(join(0));
	UT_EXPECT(join(1));
}

namespace {

constexpr uint32_t wake_op(uint32_t op, uint32_t cmp, uint32_t oparg, uint32_t cmparg, bool shift = false)
{
	return (shift ? 1u << 31 : 0) | (op & 7) << 28 | (cmp & 15) << 24 | (oparg & 0xfff) << 12 | (cmparg & 0xfff);
}

} // namespace

UTEST(wake_op_applies_the_operation_and_wakes_on_the_comparison)
{
	static fword f1 = 0, f2 = 0;
	struct {
		const char *row;
		uint32_t before, op, after;
		long want;
	} rows[] = {
		{"set", 5, wake_op(0, 0, 9, 0), 9, 0},
		{"add", 5, wake_op(1, 0, 3, 0), 8, 0},
		{"add negative", 5, wake_op(1, 0, 0xfff, 0), 4, 0},
		{"or", 5, wake_op(2, 0, 0x10, 0), 0x15, 0},
		{"andn", 7, wake_op(3, 0, 2, 0), 5, 0},
		{"xor", 5, wake_op(4, 0, 1, 0), 4, 0},
		{"shifted argument", 1, wake_op(2, 0, 4, 0, true), 0x11, 0},
		{"unknown op leaves the word", 5, wake_op(5, 0, 1, 0), 5, -ENOSYS},
		{"unknown comparison after the op", 5, wake_op(0, 6, 1, 0), 1, -ENOSYS},
	};
	for (auto &r : rows) {
		store(&f2, r.before);
		UT_EQ_ROW(r.row, futex_val2(&f1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &f2, r.op), r.want);
		UT_EQ_ROW(r.row, load(&f2), r.after);
	}

	/* The comparison is on the old value, signed; a waiter on the second word wakes only when it holds. */
	struct {
		const char *row;
		uint32_t before;
		uint32_t cmp, cmparg;
		long want;
	} conds[] = {
		{"eq holds", 3, 0, 3, 1}, {"eq fails", 3, 0, 4, 0},   {"ne holds", 3, 1, 4, 1},
		{"lt signed", (uint32_t)-2, 2, 0, 1}, {"le fails", 5, 3, 4, 0}, {"gt holds", 5, 4, 4, 1},
		{"ge fails", (uint32_t)-1, 5, 0, 0},
	};
	static waiter w[1];
	for (auto &c : conds) {
		store(&f2, c.before);
		start_waiters(w, 1, &f2, c.before);
		/* The operation stores the old value back, so the waiter stays valid either way. */
		long got = futex_val2(&f1, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &f2,
				      wake_op(0, c.cmp, c.before & 0xfff, c.cmparg & 0xfff));
		UT_EQ_ROW(c.row, got, c.want);
		if (got == 0)
			futex(&f2, FUTEX_WAKE | FUTEX_PRIVATE, 1);
		UT_EXPECT(join(0));
	}
}

namespace {

volatile int handled;
void on_usr1(int)
{
	__atomic_fetch_add(&handled, 1, __ATOMIC_SEQ_CST);
}

} // namespace

namespace {

/* Signals the main thread while it waits, lets the handler run, then wakes the word. */
struct interrupter {
	fword *word;
	long main_tid;
	volatile long woke;
};

int interrupter_body(void *p)
{
	auto *in = static_cast<interrupter *>(p);
	struct timespec ts = vx_ns_ts(50 * MS);
	vx_nanosleep(&ts, nullptr);
	vx_tgkill((pid_t)vx_getpid(), (pid_t)in->main_tid, SIGUSR1);
	await((fword *)&handled, 1);
	vx_nanosleep(&ts, nullptr);
	in->woke = futex(in->word, FUTEX_WAKE | FUTEX_PRIVATE, 1);
	return 0;
}

} // namespace

namespace {

/* Runs in a child of its own, so that a fault of signal delivery cannot end the other cases. */
int signal_cases(void *)
{
	int count = 0, *failures = &count;
	static fword word = 0;
	static interrupter in;
	struct {
		const char *row;
		unsigned sa_flags;
		bool timed;
		long want;
	} rows[] = {
		{"no restart, no time-out", 0, false, -EINTR},
		{"no restart, time-out", 0, true, -EINTR},
		/* Restarted: still asleep after the handler, so the wake finds it. */
		{"restart, no time-out", SA_RESTART, false, 0},
		/* A timed wait restarts through its restart record, with the same expiry. */
		{"restart, time-out", SA_RESTART, true, -EINTR},
	};
	for (auto &r : rows) {
		handled = 0;
		UT_EQ(vx_signal(SIGUSR1, on_usr1, r.sa_flags), 0);
		in = interrupter{&word, vx_gettid(), -1};
		spawn(0, interrupter_body, &in);
		struct timespec ts = vx_ns_ts(5000 * MS);
		long got = futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, r.timed ? &ts : nullptr);
		UT_EXPECT(join(0));
		UT_EQ_ROW(r.row, handled, 1);
		UT_EQ_ROW(r.row, got, r.want);
		UT_EQ_ROW(r.row, in.woke, r.want == 0 ? 1 : 0);
	}
	vx_signal(SIGUSR1, SIG_DFL, 0);

	/* Stopped and continued (no handler): the timed wait restarts with its old expiry, not a new one. */
	long pid = vx_fork();
	if (pid == 0) {
		static fword mine = 0;
		int64_t t0 = vx_now_ns();
		long r = wait_ms(&mine, 0, 300, FUTEX_WAIT | FUTEX_PRIVATE);
		int64_t took = vx_now_ns() - t0;
		vx_exit(r != -ETIMEDOUT ? 2 : took < 450 * MS ? 0 : 1);
	}
	struct timespec ts = vx_ns_ts(50 * MS);
	vx_nanosleep(&ts, nullptr);
	UT_EQ(vx_kill((pid_t)pid, SIGSTOP), 0);
	ts = vx_ns_ts(200 * MS);
	vx_nanosleep(&ts, nullptr);
	UT_EQ(vx_kill((pid_t)pid, SIGCONT), 0);
	int status = 0;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 0);
	return count;
}

} // namespace

UTEST(signal_interrupts_a_wait_and_restarts_it_when_asked)
{
	int status = ut_in_child(signal_cases, nullptr, 30000);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 0);
}

namespace {

/* In a forked child: waits on the word, 0 when woken, 1 on a time-out, 2 otherwise. */
struct child_wait {
	fword *word;
	int op;
	fword *ready;
};

int child_waits(void *p)
{
	auto *c = static_cast<child_wait *>(p);
	store(c->ready, 1);
	long r = wait_ms(c->word, 0, 2000, c->op);
	return r == 0 ? 0 : r == -ETIMEDOUT ? 1 : 2;
}

fword cow_word;

} // namespace

UTEST(shared_futexes_meet_across_processes_private_ones_do_not)
{
	/* A file page mapped shared: the flags the two processes see, and the word of the last row. */
	long fd = vx_open("/tmp/futex-shared", O_RDWR | O_CREAT | O_TRUNC, 0600);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	static char page[4096];
	UT_EQ(vx_write((int)fd, page, sizeof(page)), (long)sizeof(page));
	auto *a = (fword *)vx_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
	UT_EXPECT(a != MAP_FAILED);
	if (a == MAP_FAILED) {
		vx_close((int)fd);
		return;
	}
	store(&cow_word, 0);
	struct {
		const char *row;
		int op;
		bool file;
		long woken;
		int child_result;
	} rows[] = {
		/* Same address, copied on write: each key names its own address space. */
		{"private word of a forked copy", FUTEX_WAIT | FUTEX_PRIVATE, false, 0, 1},
		{"shared key of a private anonymous page", FUTEX_WAIT, false, 0, 1},
		/* The child maps the file again, at another address: the inode and page index meet. */
		{"file page at two addresses", FUTEX_WAIT, true, 1, 0},
	};
	for (auto &r : rows) {
		store(&a[0], 0);
		store(&a[1], 0);
		long pid = vx_fork();
		if (pid == 0) {
			child_wait c{&cow_word, r.op, &a[1]};
			if (r.file) {
				auto *b = (fword *)vx_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
				if (b == MAP_FAILED || b == a)
					vx_exit(3);
				c.word = &b[0];
			}
			vx_exit(child_waits(&c));
		}
		UT_EXPECT(await(&a[1], 1));
		struct timespec ts = vx_ns_ts(100 * MS);
		vx_nanosleep(&ts, nullptr);
		UT_EQ_ROW(r.row, futex(r.file ? &a[0] : &cow_word, r.op == FUTEX_WAIT ? FUTEX_WAKE : FUTEX_WAKE | FUTEX_PRIVATE, 1),
			  r.woken);
		int status = 0;
		vx_wait4((pid_t)pid, &status, 0, nullptr);
		UT_EQ_ROW(r.row, WEXITSTATUS(status), r.child_result);
	}
	vx_munmap((void *)a, 4096);
	vx_close((int)fd);
	vx_unlink("/tmp/futex-shared");
}

namespace {

/* A thread that takes the PI lock through the kernel and records the word it then saw. */
struct pi_locker {
	fword *lock;
	int op;
	fword started;
	volatile long result;
	volatile uint32_t word_after;
	volatile uint32_t tid;
	fword release;
};

int pi_locker_body(void *p)
{
	auto *l = static_cast<pi_locker *>(p);
	l->tid = my_tid();
	store(&l->started, 1);
	if (cas(l->lock, 0, l->tid) == 0) {
		l->result = 0;
	} else {
		l->result = futex(l->lock, l->op, 0);
	}
	l->word_after = load(l->lock);
	if (l->result == 0) {
		await(&l->release, 1);
		/* The user-space unlock works only while nobody waits. */
		if (cas(l->lock, l->tid, 0) != l->tid)
			l->result = futex(l->lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	}
	return 0;
}

} // namespace

UTEST(pi_lock_is_handed_to_the_waiter_on_unlock)
{
	static fword lock = 0;
	static pi_locker l;
	uint32_t me = my_tid();
	store(&lock, me);

	l = pi_locker{&lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 1, 0, 0, 0};
	spawn(0, pi_locker_body, &l);
	await(&l.started, 1);
	/* Blocked in the kernel: the word says so. */
	UT_EXPECT(await(&lock, me | WAITERS));
	UT_EQ(futex(&lock, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0), -EDEADLK);
	UT_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	UT_EXPECT(await((fword *)&l.result, 0));
	UT_EQ(l.word_after & TID_MASK, l.tid);
	store(&l.release, 1);
	UT_EXPECT(join(0));
	UT_EQ(l.result, 0);
	UT_EQ(load(&lock), 0u);

	/* Trylock of a held lock fails at once; the waiters bit it set sends the owner to the kernel. */
	store(&lock, me);
	l = pi_locker{&lock, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, 1, 0, 0, 1};
	spawn(0, pi_locker_body, &l);
	UT_EXPECT(join(0));
	UT_EQ(l.result, -EAGAIN);
	UT_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	UT_EQ(load(&lock), 0u);

	/* Owner died, no owner id: the next locker takes it and keeps the bit. */
	store(&lock, OWNER_DIED);
	UT_EQ(futex(&lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0), 0);
	UT_EQ(load(&lock), OWNER_DIED | me);
	UT_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	UT_EQ(load(&lock), 0u);
}

namespace {

/* A waiter of the requeue-PI kind: waits on the condition word, to own the PI lock on return. */
struct rq_waiter {
	fword *cond;
	fword *lock;
	fword started;
	volatile long result;
	volatile uint32_t word_after;
	volatile uint32_t tid;
};

int rq_waiter_body(void *p)
{
	auto *w = static_cast<rq_waiter *>(p);
	w->tid = my_tid();
	store(&w->started, 1);
	struct timespec now;
	vx_clock_gettime(CLOCK_MONOTONIC, &now);
	struct timespec ts = vx_ns_ts(vx_ts_ns(&now) + 5000 * MS);
	w->result = futex(w->cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, &ts, w->lock);
	w->word_after = load(w->lock);
	if (w->result == 0 && cas(w->lock, w->tid, 0) != w->tid)
		(void)futex(w->lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	return 0;
}

} // namespace

UTEST(requeue_pi_hands_the_lock_or_queues_on_it)
{
	static fword cond = 0, lock = 0;
	static rq_waiter w[2];
	uint32_t me = my_tid();
	struct timespec settle = vx_ns_ts(50 * MS);

	/* The lock is free: the top waiter gets it at once and returns owning it. */
	store(&lock, 0);
	w[0] = rq_waiter{&cond, &lock, 0, 1, 0, 0};
	spawn(0, rq_waiter_body, &w[0]);
	await(&w[0].started, 1);
	vx_nanosleep(&settle, nullptr);
	UT_EQ(futex_val2(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 0, &lock, 0), 1);
	UT_EXPECT(join(0));
	UT_EQ(w[0].result, 0);
	UT_EQ(w[0].word_after & TID_MASK, w[0].tid);
	UT_EQ(load(&lock), 0u);

	/* The lock is held: both waiters are requeued onto it and get it one after the other. */
	store(&lock, me);
	for (int i = 0; i < 2; i++) {
		w[i] = rq_waiter{&cond, &lock, 0, 1, 0, 0};
		spawn(i, rq_waiter_body, &w[i]);
		await(&w[i].started, 1);
	}
	vx_nanosleep(&settle, nullptr);
	UT_EQ(futex_val2(&cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 10, &lock, 0), 2);
	/* Nobody left on the condition word. */
	UT_EQ(futex(&cond, FUTEX_WAKE | FUTEX_PRIVATE, 10), 0);
	UT_EQ(load(&lock), me | WAITERS);
	UT_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	UT_EXPECT(join(0));
	UT_EXPECT(join(1));
	UT_EQ(w[0].result, 0);
	UT_EQ(w[1].result, 0);
	UT_EQ(load(&lock), 0u);

	/* A plain wake refuses a requeue-PI waiter; a time-out before any requeue ends its wait. */
	w[0] = rq_waiter{&cond, &lock, 0, 1, 0, 0};
	spawn(0, rq_waiter_body, &w[0]);
	await(&w[0].started, 1);
	vx_nanosleep(&settle, nullptr);
	UT_EQ(futex(&cond, FUTEX_WAKE | FUTEX_PRIVATE, 1), -EINVAL);
	UT_EXPECT(join(0));
	UT_EQ(w[0].result, -ETIMEDOUT);
}

namespace {

/* The thread's robust list: one entry whose futex word follows its link. */
struct robust_lock {
	uint32_t next;
	fword word;
};
struct robust_head {
	uint32_t list;
	int32_t futex_offset;
	uint32_t list_op_pending;
};

struct robust_owner {
	robust_head head;
	robust_lock locks[2];
	bool pi;
	bool circular;
	fword locked;
	fword go;
	volatile long got_head, got_len;
};

int robust_owner_body(void *p)
{
	auto *o = static_cast<robust_owner *>(p);
	uint32_t tid = my_tid();
	o->head.futex_offset = (int32_t)__builtin_offsetof(robust_lock, word);
	o->head.list_op_pending = 0;
	if (o->circular) {
		/* Two entries pointing at each other: the walk never meets the head again. */
		o->head.list = (uint32_t)&o->locks[0];
		o->locks[0].next = (uint32_t)&o->locks[1];
		o->locks[1].next = (uint32_t)&o->locks[0];
	} else {
		o->head.list = (uint32_t)&o->locks[0] | (o->pi ? 1 : 0);
		o->locks[0].next = (uint32_t)&o->head;
	}
	store(&o->locks[0].word, tid);
	if (vx_syscall(__NR_set_robust_list, (long)&o->head, sizeof(o->head), 0, 0, 0, 0) != 0)
		return 1;
	uint32_t got_head = 0, got_len = 0;
	vx_syscall(__NR_get_robust_list, 0, (long)&got_head, (long)&got_len, 0, 0, 0);
	o->got_head = got_head;
	o->got_len = got_len;
	store(&o->locked, 1);
	await(&o->go, 1);
	return 0;	/* exits holding the lock */
}

} // namespace

UTEST(robust_lock_of_an_exiting_owner_is_marked_and_a_waiter_woken)
{
	static robust_owner o;
	static waiter w[1];
	static pi_locker l;

	/* Plain lock: a waiter sleeps on the word with the waiters bit set. */
	o = robust_owner{};
	spawn(1, robust_owner_body, &o);
	UT_EXPECT(await(&o.locked, 1));
	UT_EQ(o.got_head, (long)(uintptr_t)&o.head);
	UT_EQ(o.got_len, 12);
	uint32_t head = 0, len = 0;
	UT_EQ(vx_syscall(__NR_get_robust_list, tids[1], (long)&head, (long)&len, 0, 0, 0), 0);
	UT_EQ(head, (uint32_t)(uintptr_t)&o.head);
	uint32_t tid = load(&o.locks[0].word);
	store(&o.locks[0].word, tid | WAITERS);
	w[0] = waiter{&o.locks[0].word, tid | WAITERS, FUTEX_WAIT, ~0u, 0, 1, false};
	spawn(0, waiter_body, &w[0]);
	await(&w[0].started, 1);
	struct timespec settle = vx_ns_ts(50 * MS);
	vx_nanosleep(&settle, nullptr);
	store(&o.go, 1);
	UT_EXPECT(join(1));
	UT_EXPECT(join(0));
	UT_EQ(w[0].result, 0);
	UT_EQ(load(&o.locks[0].word), WAITERS | OWNER_DIED);

	/* PI lock with a waiter blocked on it: the waiter gets it, owner-died kept. */
	o = robust_owner{};
	o.pi = true;
	spawn(1, robust_owner_body, &o);
	UT_EXPECT(await(&o.locked, 1));
	l = pi_locker{&o.locks[0].word, FUTEX_LOCK_PI, 0, 1, 0, 0, 1};
	spawn(0, pi_locker_body, &l);
	UT_EXPECT(await(&o.locks[0].word, (uint32_t)tids[1] | WAITERS));
	store(&o.go, 1);
	UT_EXPECT(join(1));
	UT_EXPECT(join(0));
	UT_EQ(l.result, 0);
	UT_EQ(l.word_after, OWNER_DIED | WAITERS | l.tid);

	/* A circular list: the walk stops by its limit and the thread still exits. */
	o = robust_owner{};
	o.circular = true;
	spawn(1, robust_owner_body, &o);
	UT_EXPECT(await(&o.locked, 1));
	store(&o.go, 1);
	UT_EXPECT(join(1));
	UT_EQ(load(&o.locks[0].word), OWNER_DIED);
}

namespace {

/* Threads pinned to CPU 1 at a real-time priority. */
struct rt_thread {
	int prio;
	fword *lock;
	fword started;
	fword done;
	volatile int64_t done_ns;
	volatile long result;
};

/* The priority first: a fair task moved to CPU 1 would wait behind the real-time ones there. */
long set_rt(int prio)
{
	int param = prio;
	long r = vx_syscall(__NR_sched_setscheduler, 0, 1 /* SCHED_FIFO */, (long)&param, 0, 0, 0);
	if (r)
		return r;
	uint32_t mask = 2;
	return vx_syscall(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask, 0, 0, 0);
}

/* Low: takes the lock, then works 100 ms of its own CPU time and unlocks. */
int low_body(void *p)
{
	auto *t = static_cast<rt_thread *>(p);
	t->result = set_rt(t->prio);
	uint32_t tid = my_tid();
	cas(t->lock, 0, tid);
	store(&t->started, 1);
	vx_spin_ns(CLOCK_THREAD_CPUTIME_ID, 100 * MS);
	if (cas(t->lock, tid, 0) != tid)
		(void)futex(t->lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	t->done_ns = vx_now_ns();
	store(&t->done, 1);
	return 0;
}

rt_thread pi_low, pi_medium, pi_high;

/*
 * Medium: keeps CPU 1 busy, which starves low unless low is boosted, until
 * high is through (boosted, low's 100 ms let it in) or 5 s passed (no
 * boost: low ran only after medium).  A host that holds the emulator back
 * then cannot end medium's turn before high's has come.
 */
int medium_body(void *p)
{
	auto *t = static_cast<rt_thread *>(p);
	t->result = set_rt(t->prio);
	store(&t->started, 1);
	int64_t end = vx_now_ns() + 5000 * MS;
	while (!load(&pi_high.done) && vx_now_ns() < end)
		;
	t->done_ns = vx_now_ns();
	store(&t->done, 1);
	return 0;
}

/* High: blocks on the lock, which boosts its owner above medium. */
int high_body(void *p)
{
	auto *t = static_cast<rt_thread *>(p);
	t->result = set_rt(t->prio);
	store(&t->started, 1);
	uint32_t tid = my_tid();
	if (cas(t->lock, 0, tid) != 0) {
		long r = futex(t->lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
		if (r)
			t->result = r;
	}
	t->done_ns = vx_now_ns();
	if (cas(t->lock, tid, 0) != tid)
		(void)futex(t->lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	store(&t->done, 1);
	return 0;
}

} // namespace

UTEST(pi_lock_owner_is_boosted_above_a_busy_middle_priority)
{
	/* The main thread stays off CPU 1 so that it can watch. */
	uint32_t mask0 = 1;
	UT_EQ(vx_syscall(__NR_sched_setaffinity, 0, sizeof(mask0), (long)&mask0, 0, 0, 0), 0);
	static fword lock = 0;
	store(&lock, 0);
	pi_low = rt_thread{10, &lock, 0, 0, 0, 1};
	pi_medium = rt_thread{20, &lock, 0, 0, 0, 1};
	pi_high = rt_thread{30, &lock, 0, 0, 0, 1};
	spawn(0, low_body, &pi_low);
	UT_EXPECT(await(&pi_low.started, 1));
	spawn(1, medium_body, &pi_medium);
	UT_EXPECT(await(&pi_medium.started, 1));
	spawn(2, high_body, &pi_high);
	UT_EXPECT(join(0));
	UT_EXPECT(join(1));
	UT_EXPECT(join(2));
	UT_EQ(pi_low.result, 0);
	UT_EQ(pi_medium.result, 0);
	UT_EQ(pi_high.result, 0);
	/* Boosted, low finished its 100 ms and handed the lock to high while medium still ran. */
	UT_EXPECT(pi_high.done_ns < pi_medium.done_ns);
	UT_EQ(load(&lock), 0u);
	uint32_t all = 3;
	vx_syscall(__NR_sched_setaffinity, 0, sizeof(all), (long)&all, 0, 0, 0);
}

namespace {

/*
 * A chain of two PI locks on CPU 1: low holds A; mid holds B and blocks on
 * A; high blocks on B.  The boost walks the chain down to low.
 */
fword chain_a, chain_b, chain_release;

struct chain_thread {
	int prio;
	fword holding;
	volatile int prio_after;
	volatile long result;
};

void pi_lock(fword *lock, uint32_t tid, volatile long *result)
{
	if (cas(lock, 0, tid) != 0) {
		long r = futex(lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
		if (r)
			*result = r;
	}
}

void pi_unlock(fword *lock, uint32_t tid)
{
	if (cas(lock, tid, 0) != tid)
		(void)futex(lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
}

/* Field 18 (the scheduling priority the task runs at) of a thread's stat line, or 1000 if unreadable. */
int stat_priority(long tid)
{
	char path[64], buf[512];
	vx_snprintf(path, sizeof(path), "/proc/%ld/task/%ld/stat", vx_getpid(), tid);
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return 1000;
	long n = vx_read((int)fd, buf, sizeof(buf) - 1);
	vx_close((int)fd);
	if (n <= 0)
		return 1000;
	buf[n] = 0;
	const char *c = buf + n;
	while (c > buf && *c != ')')
		c--;
	/* After the name: field 3 onwards, space-separated. */
	for (int field = 2; field < 18 && *c; c++)
		if (*c == ' ')
			field++;
	int sign = 1, v = 0;
	if (*c == '-') {
		sign = -1;
		c++;
	}
	while (*c >= '0' && *c <= '9')
		v = v * 10 + (*c++ - '0');
	return sign * v;
}

/*
 * The priority a boost gives a thread once the chain walk that gives it is
 * through: the walk runs after the waiter's bit is in the lock word, on
 * the other CPU; the last priority read when 5 s passed without it.
 */
int await_priority(long tid, int want)
{
	int64_t end = vx_now_ns() + 5000 * MS;
	int prio;
	while ((prio = stat_priority(tid)) != want && vx_now_ns() < end)
		vx_sched_yield();
	return prio;
}

long base_priority(long tid)
{
	int param = -1;
	long r = vx_syscall(__NR_sched_getparam, tid, (long)&param, 0, 0, 0, 0);
	return r ? r : param;
}

int chain_low_body(void *p)
{
	auto *t = static_cast<chain_thread *>(p);
	t->result = set_rt(t->prio);
	uint32_t tid = my_tid();
	pi_lock(&chain_a, tid, &t->result);
	store(&t->holding, 1);
	/* Runs boosted while the others block; bounded, so that a lost boost still ends. */
	int64_t end = vx_now_ns() + 5000 * MS;
	while (!load(&chain_release) && vx_now_ns() < end)
		;
	pi_unlock(&chain_a, tid);
	t->prio_after = stat_priority(tid);
	return 0;
}

int chain_mid_body(void *p)
{
	auto *t = static_cast<chain_thread *>(p);
	t->result = set_rt(t->prio);
	uint32_t tid = my_tid();
	pi_lock(&chain_b, tid, &t->result);
	store(&t->holding, 1);
	pi_lock(&chain_a, tid, &t->result);
	pi_unlock(&chain_a, tid);
	pi_unlock(&chain_b, tid);
	t->prio_after = stat_priority(tid);
	return 0;
}

int chain_high_body(void *p)
{
	auto *t = static_cast<chain_thread *>(p);
	t->result = set_rt(t->prio);
	uint32_t tid = my_tid();
	store(&t->holding, 1);
	pi_lock(&chain_b, tid, &t->result);
	pi_unlock(&chain_b, tid);
	return 0;
}

bool proc_mounted()
{
	long fd = vx_open("/proc/self/stat", O_RDONLY, 0);
	if (fd >= 0) {
		vx_close((int)fd);
		return true;
	}
	return vx_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0) == 0;
}

} // namespace

UTEST(pi_chain_boosts_every_owner_down_the_chain_and_unboosts_at_release)
{
	UT_EXPECT(proc_mounted());
	uint32_t mask0 = 1;
	UT_EQ(vx_syscall(__NR_sched_setaffinity, 0, sizeof(mask0), (long)&mask0, 0, 0, 0), 0);
	static chain_thread low, mid, high;
	store(&chain_a, 0);
	store(&chain_b, 0);
	store(&chain_release, 0);
	low = chain_thread{10, 0, 0, 0};
	mid = chain_thread{20, 0, 0, 0};
	high = chain_thread{30, 0, 0, 0};
	/* A real-time priority r runs at scheduling priority -1 - r. */
	spawn(0, chain_low_body, &low);
	UT_EXPECT(await(&low.holding, 1));
	UT_EQ(stat_priority(tids[0]), -11);
	spawn(1, chain_mid_body, &mid);
	UT_EXPECT(await(&chain_a, (uint32_t)tids[0] | WAITERS));
	UT_EQ(await_priority(tids[0], -21), -21);
	spawn(2, chain_high_body, &high);
	UT_EXPECT(await(&chain_b, (uint32_t)tids[1] | WAITERS));
	/* Both owners run at high's priority; their own (base) priorities are unchanged. */
	UT_EQ(await_priority(tids[1], -31), -31);
	UT_EQ(await_priority(tids[0], -31), -31);
	UT_EQ(base_priority(tids[0]), 10);
	UT_EQ(base_priority(tids[1]), 20);
	store(&chain_release, 1);
	UT_EXPECT(join(0));
	UT_EXPECT(join(1));
	UT_EXPECT(join(2));
	UT_EQ(low.result, 0);
	UT_EQ(mid.result, 0);
	UT_EQ(high.result, 0);
	/* Each owner is back at its own priority once it has let its lock go. */
	UT_EQ(low.prio_after, -11);
	UT_EQ(mid.prio_after, -21);
	UT_EQ(load(&chain_a), 0u);
	UT_EQ(load(&chain_b), 0u);
	uint32_t all = 3;
	vx_syscall(__NR_sched_setaffinity, 0, sizeof(all), (long)&all, 0, 0, 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("futex", argc, argv);
}
