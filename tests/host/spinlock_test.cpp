/*
 * Host tests of the ticket arithmetic and back-off wait that the kernel's
 * spin lock uses, exercised through the host's stand-in lock operations on
 * real threads (service order, mutual exclusion), and of the local-global
 * locks' ordering on two simulated CPUs.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "host_rename.h"
#include <vexor/cpumask.h>
#include <vexor/lglock.h>
#include <vexor/percpu.h>
#include <vexor/spinlock.h>

namespace {

TEST(TicketArithmetic, HalvesAndStates)
{
	struct {
		u32 word;
		u16 next, served;
		bool locked, contended;
	} cases[] = {
		{ 0x00000000u, 0, 0, false, false },
		{ 0x00010000u, 1, 0, true, false },
		{ 0x00030001u, 3, 1, true, true },
		{ 0x0000ffffu, 0, 0xffff, true, false },	/* one holder across the wrap */
		{ 0x0001ffffu, 1, 0xffff, true, true },
		{ 0xabcdabcdu, 0xabcd, 0xabcd, false, false },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(__ticket_next(c.word), c.next) << std::hex << c.word;
		EXPECT_EQ(__ticket_served(c.word), c.served) << std::hex << c.word;
		EXPECT_EQ(__ticket_word_locked(c.word), c.locked) << std::hex << c.word;
		EXPECT_EQ(__ticket_word_contended(c.word), c.contended) << std::hex << c.word;
	}
	EXPECT_EQ(__ticket_distance(2, 0xfffe), 4);
	EXPECT_EQ(__ticket_distance(7, 7), 0);
	EXPECT_EQ(__ticket_distance(0, 1), 0xffff);
}

TEST(TicketArithmetic, WaitReturnsOnceServedAcrossTheWrap)
{
	arch_spinlock_t l = __ARCH_SPIN_LOCK_UNLOCKED;
	l.slock = 0x00030002u;	/* ticket 2 is served now */
	__ticket_spin_wait(&l, 2, 0xfff0);	/* taken 18 tickets back, before the wrap */
	EXPECT_EQ(l.slock, 0x00030002u);
}

TEST(TicketLock, WrapsAfter65536Pairs)
{
	DEFINE_RAW_SPINLOCK(l);
	l.raw_lock.slock = 0xfffefffeu;
	for (int i = 0; i < 65536; i++) {
		raw_spin_lock(&l);
		raw_spin_unlock(&l);
	}
	EXPECT_EQ(l.raw_lock.slock, 0xfffefffeu);
}

/* Waits (without timing) until the lock has handed out n tickets. */
void wait_tickets(const raw_spinlock_t *l, u16 n)
{
	while (__ticket_next(__atomic_load_n(&l->raw_lock.slock, __ATOMIC_ACQUIRE)) != n)
		std::this_thread::yield();
}

TEST(TicketLock, WaitersAreServedInTicketOrder)
{
	for (int round = 0; round < 20; round++) {
		DEFINE_RAW_SPINLOCK(l);
		std::vector<int> order;
		raw_spin_lock(&l);
		std::vector<std::thread> waiters;
		for (int w = 0; w < 4; w++) {
			waiters.emplace_back([&l, &order, w]() {
				raw_spin_lock(&l);
				order.push_back(w);
				raw_spin_unlock(&l);
			});
			wait_tickets(&l, (u16)(w + 2));	/* w has its ticket before the next starts */
		}
		EXPECT_TRUE(raw_spin_is_contended(&l));
		raw_spin_unlock(&l);
		for (auto &th : waiters)
			th.join();
		EXPECT_EQ(order, (std::vector<int>{ 0, 1, 2, 3 }));
	}
}

TEST(TicketLock, ExcludesOtherThreads)
{
	DEFINE_RAW_SPINLOCK(l);
	long counter = 0;
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&]() {
			for (int n = 0; n < 20000; n++) {
				raw_spin_lock(&l);
				counter = counter + 1;
				raw_spin_unlock(&l);
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(counter, 80000);
	EXPECT_FALSE(raw_spin_is_locked(&l));
}

/* Two CPUs' copies of the local-global lock's per-CPU word. */
DEFINE_LGLOCK(test_lg);
arch_spinlock_t cpu1_copy = __ARCH_SPIN_LOCK_UNLOCKED;

class LgLock : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_offset = __per_cpu_offset[1];
		__per_cpu_offset[0] = 0;
		__per_cpu_offset[1] = reinterpret_cast<unsigned long>(&cpu1_copy) -
				      reinterpret_cast<unsigned long>(&test_lg_lock);
		cpumask_set_cpu(0, &cpu_possible_bits);
		cpumask_set_cpu(1, &cpu_possible_bits);
	}
	void TearDown() override { __per_cpu_offset[1] = saved_offset; }
	u32 word(int cpu) { return __atomic_load_n(&per_cpu_ptr(test_lg.lock, cpu)->slock, __ATOMIC_ACQUIRE); }
	unsigned long saved_offset;
};

TEST_F(LgLock, OppositeDoubleLocksDoNotDeadlock)
{
	auto run = [](int a, int b) {
		return [a, b]() {
			for (int n = 0; n < 20000; n++) {
				lg_double_lock(&test_lg, a, b);
				lg_double_unlock(&test_lg, a, b);
			}
		};
	};
	std::thread x(run(1, 0)), y(run(0, 1)), z([]() {
		for (int n = 0; n < 5000; n++) {
			lg_global_lock(&test_lg);
			lg_global_unlock(&test_lg);
		}
	});
	x.join();
	y.join();
	z.join();
	EXPECT_FALSE(__ticket_word_locked(word(0)));
	EXPECT_FALSE(__ticket_word_locked(word(1)));
}

TEST_F(LgLock, LocalLocksAreIndependentGlobalWaitsForEach)
{
	lg_local_lock_cpu(&test_lg, 0);
	std::thread other([]() {
		lg_local_lock_cpu(&test_lg, 1);	/* does not wait for CPU 0's holder */
		lg_local_unlock_cpu(&test_lg, 1);
	});
	other.join();

	u32 before1 = word(1);
	std::atomic<bool> done{ false };
	std::thread global([&]() {
		lg_global_lock(&test_lg);
		done = true;
		lg_global_unlock(&test_lg);
	});
	/* The global locker queues on CPU 0 first and has not touched CPU 1. */
	while (!__ticket_word_contended(word(0)))
		std::this_thread::yield();
	EXPECT_FALSE(done);
	EXPECT_EQ(word(1), before1);
	lg_local_unlock_cpu(&test_lg, 0);
	global.join();
	EXPECT_TRUE(done);
	EXPECT_FALSE(__ticket_word_locked(word(0)));
	EXPECT_FALSE(__ticket_word_locked(word(1)));
}

} // namespace
