/*
 * The exception-table record: a kernel instruction that may fault on a user
 * address, and the address where execution resumes when it does.  Entries
 * are emitted into the __ex_table section beside each such instruction
 * (see asm/uaccess.h and the copy routines in arch/mips/lib) and collected
 * by the link script between __start___ex_table and __stop___ex_table.
 * Searching and sorting the tables belongs to kernel/extable.cpp.
 */
#pragma once

#include <vexor/types.h>

struct extable_entry {
	u32 insn;	/* address of the instruction that may fault */
	u32 fixup;	/* where execution continues after a fault */
};

#ifdef __cplusplus
static_assert(sizeof(extable_entry) == 8, "exception-table entries are two words");

extern "C" {
#endif
struct pt_regs;
/* Resumes a faulting kernel instruction at its recovery code: 1, or 0 if it has none. */
int fixup_exception(struct pt_regs *regs);

extern const struct extable_entry __start___ex_table[];
extern const struct extable_entry __stop___ex_table[];
extern const struct extable_entry __start___dbe_table[];
extern const struct extable_entry __stop___dbe_table[];
#ifdef __cplusplus
}
#endif

/*
 * One table entry for the instruction at label `insn` resuming at `fixup`,
 * for use inside inline assembly and .S files.
 */
#define EX_TABLE_ENTRY(insn, fixup) \
	".section __ex_table, \"a\"\n\t.word " #insn ", " #fixup "\n\t.previous\n\t"
