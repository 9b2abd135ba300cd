/*
 * Tests only: the fault-recording exception vectors of ktest_fault_window
 * (see asm/ktest_user_window.h).
 */
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/types.h>
#include <asm/ktest_user_window.h>
#include <asm/mipsregs.h>

extern "C" {
unsigned int ktest_fault_count;
unsigned long ktest_fault_unhandled;
u32 *ktest_fault_buaddr;
void ktest_fault_entry(void);
extern const u32 ktest_vec_stub[], ktest_vec_stub_end[];
}

/*
 * The handler.  It runs with EXL set on the faulting thread's stack and
 * keeps every register but k0/k1: the recovery code needs them all.
 */
__asm__(
	"	.text\n"
	"	.set	push\n"
	"	.set	noreorder\n"
	"	.set	noat\n"
	"	.globl	ktest_vec_stub, ktest_vec_stub_end, ktest_fault_entry\n"
	"ktest_vec_stub:\n"
	"	la	$26, ktest_fault_entry\n"
	"	jr	$26\n"
	"	 nop\n"
	"ktest_vec_stub_end:\n"
	"ktest_fault_entry:\n"
	"	mfc0	$26, $13\n"			/* Cause: only TLB faults (codes 1-3) */
	"	andi	$27, $26, 0x7c\n"
	"	srl	$27, $27, 2\n"
	"	addiu	$27, $27, -1\n"
	"	sltiu	$27, $27, 3\n"
	"	beqz	$27, 9f\n"
	"	 mfc0	$27, $14\n"
	"	bgez	$26, 1f\n"			/* BD: the instruction after the branch */
	"	 nop\n"
	"	addiu	$27, $27, 4\n"
	"1:	sw	$8, -8($29)\n"
	"	sw	$9, -4($29)\n"
	"	la	$8, __start___ex_table\n"
	"	la	$9, __stop___ex_table\n"
	"2:	beq	$8, $9, 8f\n"
	"	 nop\n"
	"	lw	$26, 0($8)\n"
	"	beq	$26, $27, 3f\n"
	"	 nop\n"
	"	b	2b\n"
	"	 addiu	$8, $8, 8\n"
	"3:	lw	$26, 4($8)\n"
	"	mtc0	$26, $14\n"
	"	mfc0	$26, $8\n"			/* BadVAddr into the task's word */
	"	la	$8, ktest_fault_buaddr\n"
	"	lw	$8, 0($8)\n"
	"	sw	$26, 0($8)\n"
	"	la	$8, ktest_fault_count\n"
	"	lw	$9, 0($8)\n"
	"	addiu	$9, $9, 1\n"
	"	sw	$9, 0($8)\n"
	"	lw	$8, -8($29)\n"
	"	lw	$9, -4($29)\n"
	"	ehb\n"
	"	eret\n"
	"8:	lw	$8, -8($29)\n"
	"	lw	$9, -4($29)\n"
	"	mfc0	$27, $14\n"
	"9:	la	$26, ktest_fault_unhandled\n"
	"	sw	$27, 0($26)\n"
	"10:	b	10b\n"				/* the runner's time-out reports it */
	"	 nop\n"
	"	.set	pop\n");

namespace {

/* EBase while the window lives: the refill vector at 0, the general one at 0x180. */
u8 vectors[0x200] __aligned(4096);

#define MFC0(reg, sel) \
	({ u32 __v; __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v)); __v; })
#define MTC0(reg, sel, v) \
	__asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tehb" :: "Jr"((u32)(v)) : "memory")

} // namespace

ktest_fault_vectors::ktest_fault_vectors()
{
	ktest_fault_buaddr = &current->thread.cp0_baduaddr;
	saved_buaddr_ = *ktest_fault_buaddr;

	const u32 *s = ktest_vec_stub;
	u32 *v0 = reinterpret_cast<u32 *>(vectors);
	u32 *v180 = reinterpret_cast<u32 *>(vectors + 0x180);
	for (int i = 0; s + i < ktest_vec_stub_end; i++)
		v0[i] = v180[i] = s[i];
	for (unsigned off = 0; off < sizeof(vectors); off += 16)
		__asm__ __volatile__("synci 0(%0)" :: "r"(vectors + off));
	__asm__ __volatile__("sync" ::: "memory");

	/*
	 * EBase may change only under BEV, and an exception under BEV goes to
	 * the boot ROM's vectors, from which nothing comes back: interrupts go
	 * off before BEV goes on (a tick that fell due meanwhile was taken
	 * there), and stay off while the vectors are ours.  Nor may this CPU
	 * switch to another task meanwhile (an allocation's resched point):
	 * that one would turn interrupts on under our vectors, and the first
	 * interrupt would stop in the unhandled-fault loop.
	 */
	local_irq_save(irq_flags_);
	preempt_disable();
	ebase_ = MFC0(15, 1);
	const u32 status = MFC0(12, 0);
	MTC0(12, 0, status | ST0_BEV);
	MTC0(15, 1, (u32)(uintptr_t)vectors);
	MTC0(12, 0, status);
}

ktest_fault_vectors::~ktest_fault_vectors()
{
	/* Interrupts come back only once the kernel's vectors are. */
	const u32 status = MFC0(12, 0);
	MTC0(12, 0, status | ST0_BEV);
	MTC0(15, 1, ebase_);
	MTC0(12, 0, status);
	*ktest_fault_buaddr = saved_buaddr_;
	preempt_enable();
	local_irq_restore(irq_flags_);
}
