/*
 * Entry of the firmware stand-in, reached from QEMU's boot stub with
 * a0 = argc, a1 = argv, a2 = envp, a3 = RAM size.  Every CPU that QEMU
 * starts arrives here; all but CPU 0 wait in fw_park until the kernel asks
 * for them through the CPU-control request.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

	.set noreorder
	.section .text.start, "ax"
	.globl _fw_start
_fw_start:
	mfc0	t0, $15, 1		/* EBase: CPUNum in bits 9..0 */
	andi	t0, t0, 0x3ff
	bnez	t0, fw_park
	 nop
	mfc0	t0, $12			/* kernel mode, interrupts off, BEV kept */
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, $12
	ehb
	la	t0, __fw_bss_start
	la	t1, __fw_bss_end
1:	beq	t0, t1, 2f
	 nop
	sw	zero, 0(t0)
	b	1b
	 addiu	t0, t0, 4
2:	la	sp, fw_stack_top
	addiu	sp, sp, -16
	jal	fw_main
	 nop
3:	b	3b
	 nop

/* A parked CPU polls its mailbox, uncached, until a start address appears. */
LEAF(fw_park)
	la	t1, fw_mailbox
	li	t2, 0x20000000
	or	t1, t1, t2		/* KSEG1 alias of the mailbox */
	sll	t0, t0, 4
	addu	t1, t1, t0		/* 16 bytes per CPU: start, gp, sp, a1 */
1:	lw	t3, 0(t1)
	beqz	t3, 1b
	 nop
	lw	gp, 4(t1)
	lw	sp, 8(t1)
	lw	a1, 12(t1)
	sw	zero, 0(t1)
	sync
	jr	t3
	 move	a0, zero
END(fw_park)

/*
 * On a multithreading core (QEMU's 34Kf) the second CPU is a virtual
 * processing element that does not run out of reset.  Start it at
 * _fw_start, where its CPU number sends it to fw_park and its mailbox.
 * On other cores every CPU is already in fw_park and this does nothing.
 */
LEAF(fw_start_vpe1)
	mfc0	t0, $16, 3
	andi	t0, t0, 4		/* Config3.MT */
	beqz	t0, 9f
	 nop
	mfc0	t0, $0, 2		/* MVPConf0.PVPE (bits 13..10) */
	ext	t0, t0, 10, 4
	beqz	t0, 9f
	 nop
	.set	push
	.set	mt
	dvpe	zero
	ehb
	mfc0	t0, $0, 1		/* MVPControl.VPC */
	ori	t0, t0, 2
	mtc0	t0, $0, 1
	ehb
	mfc0	t0, $1, 1		/* VPEControl.TargTC = 1 */
	li	t1, 1
	ins	t0, t1, 0, 8
	mtc0	t0, $1, 1
	ehb
	mttc0	t1, $2, 4		/* TCHalt */
	ehb
	mttc0	t1, $2, 2		/* TCBind.CurVPE = 1 */
	la	t0, _fw_start
	mttc0	t0, $2, 3		/* TCRestart */
	li	t0, 0x2000
	mttc0	t0, $2, 1		/* TCStatus.A */
	mftc0	t0, $1, 2
	ori	t0, t0, 3		/* VPEConf0.VPA | MVP */
	ins	t0, t1, 21, 8		/* XTC = 1 */
	mttc0	t0, $1, 2
	li	t0, 0x00400004
	mttc0	t0, $12, 0		/* Status: BEV, ERL */
	mttc0	zero, $13, 0
	ehb
	mttc0	zero, $2, 4		/* TCHalt = 0 */
	ehb
	mfc0	t0, $0, 1
	xori	t0, t0, 2
	mtc0	t0, $0, 1
	ehb
	evpe
	ehb
	.set	pop
9:	jr	ra
	 nop
END(fw_start_vpe1)

/* Exit QEMU with a status through the semihosting exit call. */
LEAF(fw_semihost_exit)
	li	t9, 1
	sdbbp	1
1:	b	1b
	 nop
END(fw_semihost_exit)
