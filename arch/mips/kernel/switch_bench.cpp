/*
 * Benchmark of the context switch: two kernel threads bound to one CPU
 * hand a turn flag to each other, each waking the other and sleeping
 * through schedule until the flag comes back.  Every hand-over is one
 * switch, with its wake-up; the figure is guest instructions per switch.
 */
#include <vexor/bench.h>
#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/math64.h>
#include <vexor/sched.h>
#include <asm/mipsregs.h>

namespace {

constexpr int WARM_UP = 8;
constexpr int ROUNDS = 512;

struct ping_pong {
	struct task_struct *player[2];
	int turn; /* whose turn it is: 0 or 1 */
	u32 start, end;
	struct completion done;
};

ping_pong game;

int play(void *arg)
{
	const int me = static_cast<int>(reinterpret_cast<unsigned long>(arg));

	for (int round = 0; round < WARM_UP + ROUNDS; round++) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (__atomic_load_n(&game.turn, __ATOMIC_ACQUIRE) == me)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		if (me == 0 && round == WARM_UP)
			game.start = read_c0_count();
		if (me == 0 && round == WARM_UP + ROUNDS - 1)
			game.end = read_c0_count();
		__atomic_store_n(&game.turn, 1 - me, __ATOMIC_RELEASE);
		wake_up_process(game.player[1 - me]);
	}
	if (me == 1)
		complete(&game.done);
	return 0;
}

} // namespace

BENCH_LATE(context_switch)
{
	init_completion(&game.done);
	game.turn = 0;
	for (int i = 0; i < 2; i++) {
		struct task_struct *p = kthread_create(play, reinterpret_cast<void *>(static_cast<unsigned long>(i)),
						       "bench_switch/%d", i);
		if (IS_ERR(p)) {
			bench_report("kthread_switch_failed_to_start", 0, "");
			return;
		}
		get_task_struct(p);
		kthread_bind(p, 0);
		game.player[i] = p;
	}
	wake_up_process(game.player[0]);
	wake_up_process(game.player[1]);
	wait_for_completion(&game.done);

	/* From player 0's turn WARM_UP to its last turn: two switches a round. */
	u32 ticks = game.end - game.start;
	bench_report("kthread_switch", div64_u64(bench_ticks_to_insns(ticks), 2 * (ROUNDS - 1)), "insns/switch");
	for (struct task_struct *p : game.player)
		put_task_struct(p);
}
