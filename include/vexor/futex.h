/*
 * Futexes: 32-bit words in user memory that user threads sleep and are
 * woken on through the futex system call (kernel/futex.cpp), the
 * priority-inheriting form whose word holds the owner's thread id, and
 * the robust lists through which a dying thread releases the user locks
 * it still holds.  The exit and exec path calls the two release hooks
 * before it lets go of the address space.
 */
#pragma once

#include <vexor/types.h>

struct task_struct;
struct restart_block;

/* Commands (the second argument, bits 7 and 8 cleared). */
#define FUTEX_WAIT		0
#define FUTEX_WAKE		1
#define FUTEX_FD		2
#define FUTEX_REQUEUE		3
#define FUTEX_CMP_REQUEUE	4
#define FUTEX_WAKE_OP		5
#define FUTEX_LOCK_PI		6
#define FUTEX_UNLOCK_PI		7
#define FUTEX_TRYLOCK_PI	8
#define FUTEX_WAIT_BITSET	9
#define FUTEX_WAKE_BITSET	10
#define FUTEX_WAIT_REQUEUE_PI	11
#define FUTEX_CMP_REQUEUE_PI	12

#define FUTEX_PRIVATE_FLAG	128
#define FUTEX_CLOCK_REALTIME	256
#define FUTEX_CMD_MASK		(~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

/* Wake-op comparisons (bits 24-27 of the encoded operation). */
#define FUTEX_OP_CMP_EQ		0
#define FUTEX_OP_CMP_NE		1
#define FUTEX_OP_CMP_LT		2
#define FUTEX_OP_CMP_LE		3
#define FUTEX_OP_CMP_GT		4
#define FUTEX_OP_CMP_GE		5
/* Bit 31 of the encoded operation: the argument is a shift count. */
#define FUTEX_OP_OPARG_SHIFT	8

/* The word of a priority-inheriting futex. */
#define FUTEX_WAITERS		0x80000000u
#define FUTEX_OWNER_DIED	0x40000000u
#define FUTEX_TID_MASK		0x3fffffffu

#define FUTEX_BITSET_MATCH_ANY	0xffffffffu

/* Entries of a robust list walked at exit, at most. */
#define ROBUST_LIST_LIMIT	2048

/*
 * The user's robust-list head, 12 bytes: the first entry (the list is
 * circular through the head), the byte offset from an entry to its futex
 * word, and the entry being locked or unlocked right now.  Bit 0 of every
 * pointer word marks a priority-inheriting futex.
 */
struct robust_list {
	u32 next;
};
struct robust_list_head {
	struct robust_list list;
	s32 futex_offset;
	u32 list_op_pending;
};
static_assert(sizeof(struct robust_list_head) == 12, "the user's robust-list head is three words");

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when compare-exchange on user memory works; the PI and robust commands need it. */
extern int futex_cmpxchg_enabled;

/*
 * The futex call after its time-out argument was decoded: timeout points
 * to an absolute time (ns, on the command's clock) or is null.
 */
long do_futex(u32 uaddr, int op, u32 val, s64 *timeout, u32 uaddr2, u32 val2, u32 val3);
long sys_futex(unsigned long uaddr, unsigned long op, unsigned long val, unsigned long utime,
	       unsigned long uaddr2, unsigned long val3);
long sys_set_robust_list(unsigned long head, unsigned long len);
long sys_get_robust_list(unsigned long pid, unsigned long head_ptr, unsigned long len_ptr);

/* At exit or exec, before the space goes: release what the thread still holds. */
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
/* 0, or -1 when the word can be neither read nor written. */
int handle_futex_death(u32 uaddr, struct task_struct *curr, int pi);

long futex_wait_restart(struct restart_block *restart);

#ifdef __cplusplus
}
#endif
