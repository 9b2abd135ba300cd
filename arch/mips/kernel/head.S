/*
 * Kernel entry.  The boot firmware jumps to __kernel_entry (image offset
 * 0x400, behind the space kept for exception vectors) or straight to the
 * ELF entry kernel_entry, with its call handle in a0, its call entry in a2
 * and the seal in a3.  This code keeps those, puts the processor into
 * kernel mode with interrupts off, clears the zero-initialised data, sets
 * up the boot task's stack and enters start_kernel.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/stackframe.h>

	.set noreorder

	.section .text.vectors, "ax"
	.globl __vector_space
__vector_space:
	.fill 0x400 / 4, 4, 0

	.section .text.head, "ax"
	.globl __kernel_entry
__kernel_entry:
	j	kernel_entry
	 nop

	.section .init.text, "ax"
NESTED(kernel_entry, 16, sp)
#ifdef CONFIG_BENCH
	mfc0	t0, CP0_COUNT		/* start of the boot benchmark */
	la	t1, bench_entry_count
	sw	t0, 0(t1)
#endif
	/* 1. The firmware's handle, entry and seal.  These live in initialised
	 * data: the zero-initialised area is cleared only below. */
	la	t0, qfw_handle
	sw	a0, 0(t0)
	la	t0, qfw_entry
	sw	a2, 0(t0)
	la	t0, qfw_seal
	sw	a3, 0(t0)

	/* 2. Open the core's register window (runs on the firmware's stack). */
	move	s0, a0
	move	s1, a1
	move	s2, a2
	move	s3, a3
	addiu	sp, sp, -16
	jal	vmips_enable_xks01
	 nop
	addiu	sp, sp, 16

	/* 3. Kernel mode, interrupts off, coprocessor 0 usable. */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0
	or	t0, t0, t1
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	ehb

	/* 4. Continue at the linked address. */
	la	t0, 1f
	jr	t0
	 nop
1:
	/* 5. Clear the zero-initialised data. */
	la	t0, __bss_start
	la	t1, __bss_stop
	beq	t0, t1, 3f
	 nop
2:	sw	zero, 0(t0)
	addiu	t0, t0, 4
	bne	t0, t1, 2b
	 nop
3:
	/* 6. The four hand-over words. */
	la	t0, fw_arg0
	sw	s0, 0(t0)
	la	t0, fw_arg1
	sw	s1, 0(t0)
	la	t0, fw_arg2
	sw	s2, 0(t0)
	la	t0, fw_arg3
	sw	s3, 0(t0)

	/* 7. CPU 0's Context: this also makes the kernelsp index 0. */
	mtc0	zero, CP0_CONTEXT

	/* 8. Boot task stack: one empty frame and 32 spare bytes at the top. */
	la	gp, init_thread_union
	addiu	sp, gp, THREAD_SIZE - 32 - PT_SIZE
	ehb
	mfc0	t0, CP0_CONTEXT
	srl	t0, t0, 23
	la	t1, kernelsp
	addu	t1, t1, t0
	sw	sp, 0(t1)
	addiu	sp, sp, -16

	/* Into C, never to return. */
	j	start_kernel
	 nop
END(kernel_entry)

	.data
	.align 2
	.globl qfw_handle, qfw_entry, qfw_seal
qfw_handle:	.word 0
qfw_entry:	.word 0
qfw_seal:	.word 0

	.section .bss
	.align 2
	.globl fw_arg0, fw_arg1, fw_arg2, fw_arg3, kernelsp
fw_arg0:	.word 0
fw_arg1:	.word 0
fw_arg2:	.word 0
fw_arg3:	.word 0
kernelsp:	.word 0, 0
