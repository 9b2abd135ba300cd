/*
 * Low-level start of the core's second hardware thread: the reset/NMI
 * vector copied to the low vector area, the reset path that prepares a
 * starting thread and enters start_secondary on the stack and thread_info
 * that vmips_boot_secondary left, the re-entry of a CPU woken from
 * play_dead, and the warm-restart vector that only clears Status.IE.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

	.set	noreorder
	.text

/* Copied to 0x80000000: a reset goes to the start path, an NMI to the NMI entry. */
LEAF(vmips_reset_nmi_vec)
	mfc0	k0, $12
	li	k1, 0x80000		/* Status.NMI */
	and	k0, k0, k1
	bnez	k0, 1f
	 nop
	la	k0, vmips_smp_entry
	jr	k0
	 nop
1:	la	k0, nmi_handler
	jr	k0
	 nop
END(vmips_reset_nmi_vec)
	.globl	vmips_reset_nmi_vec_end
vmips_reset_nmi_vec_end:

/* Copied to 0x80000380: return from the wake-up interrupt with interrupts off. */
LEAF(vmips_smp_int_vec)
	mfc0	k0, $12
	ori	k0, k0, 1
	xori	k0, k0, 1
	mtc0	k0, $12
	ehb
	eret
	 nop
END(vmips_smp_int_vec)
	.globl	vmips_smp_int_vec_end
vmips_smp_int_vec_end:

LEAF(vmips_smp_entry)
	li	k0, 0x30000000		/* CU0 | CU1, kernel mode, interrupts off */
	mtc0	k0, $12
	ehb
	mfc0	k0, $16			/* Config.K0 = cacheable */
	ori	k0, k0, 7
	xori	k0, k0, 4
	mtc0	k0, $16
	ehb
	mfc0	k0, $15			/* vmips21xx family: invalidate this thread's I-cache */
	srl	k0, k0, 8
	andi	k0, k0, 0xff
	li	k1, 0xa0
	bne	k0, k1, 2f
	 nop
	mtc0	zero, $28, 0
	mtc0	zero, $28, 1
	ehb
	li	k0, 0x80000000
	li	k1, 0x80010000
1:	cache	0x08, 0(k0)		/* Index_Store_Tag_I */
	addiu	k0, k0, 16
	bne	k0, k1, 1b
	 nop
2:	la	k0, 3f			/* on at the cached address */
	jr	k0
	 nop
3:	/*
	 * The starting CPU's own idle stack serves the C calls below: nothing
	 * else can be trusted to be free memory at this point.
	 */
	la	k0, vmips_smp_boot_sp
	lw	sp, 0(k0)
	jal	vmips_enable_xks01
	 nop
	jal	plat_wired_tlb_setup
	 nop
	/* fall through */
END(vmips_smp_entry)

LEAF(vmips_secondary_reentry)
	la	k0, vmips_smp_boot_sp
	lw	sp, 0(k0)
	la	k0, vmips_smp_boot_gp
	lw	gp, 0(k0)
	la	k0, start_secondary
	jr	k0
	 nop
END(vmips_secondary_reentry)
