/*
 * The kernel stack unwinder of this processor: a function's frame found
 * from its prologue (get_frame_info), and the step from a pc and stack
 * pointer to the caller's (unwind_stack).  Every stack read is checked
 * against the stack's bounds; 0 means the walk cannot go on.
 */
#pragma once

struct task_struct;

/* A function's frame: ra's slot in words from sp, or -1 when it saves none. */
struct frame_info {
	void *func;
	unsigned long func_size;	/* bytes to analyse; under 4: unknown */
	int frame_size;
	int pc_offset;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The frame of the scheduler's main function, found at start-up. */
extern struct frame_info schedule_mfi;

/* 0: a frame that saves ra; 1: a leaf; -1: not analysable. */
int get_frame_info(struct frame_info *info);
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp,
				      unsigned long pc, unsigned long *ra);
unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc,
			   unsigned long *ra);

#ifdef __cplusplus
}
#endif
