/*
 * The processor's ELF hooks of exec: they record the FP ABI of the program
 * and of its interpreter, from the FP64 header flag and from the ABI-flags
 * record a PT_MIPS_ABIFLAGS program header points at.  Every combination
 * runs and the recorded ABI does not choose the FP register mode: exec
 * starts each program in 32-bit FP register mode whatever it says.
 * Relies on kernel_read for the record.
 */
#include <vexor/errno.h>
#include <vexor/elf.h>
#include <asm/elf.h>
#include "pending_fs.h"

namespace {

/* Where an ABI-flags record lies in the file, from either class of program header. */
struct abiflags_place {
	u32 type;
	u64 offset, size;
};

template <typename Phdr>
abiflags_place place_of(const void *phdr)
{
	const Phdr *p = static_cast<const Phdr *>(phdr);
	return { p->p_type, p->p_offset, p->p_filesz };
}

} // namespace

extern "C" {

int arch_elf_pt_proc(const void *ehdr, const void *phdr, struct file *elf, bool is_interp,
		     struct arch_elf_state *state)
{
	bool elf32 = static_cast<const u8 *>(ehdr)[EI_CLASS] == ELFCLASS32;
	s32 &abi = is_interp ? state->interp_fp_abi : state->fp_abi;

	if (elf32 && (static_cast<const elf32_hdr *>(ehdr)->e_flags & EF_MIPS_FP64))
		abi = MIPS_ABI_FP_OLD_64;

	abiflags_place at = elf32 ? place_of<elf32_phdr>(phdr) : place_of<elf64_phdr>(phdr);
	if (at.type != PT_MIPS_ABIFLAGS)
		return 0;
	if (at.size < sizeof(mips_elf_abiflags_v0))
		return -EINVAL;

	mips_elf_abiflags_v0 flags;
	int ret = kernel_read(elf, (loff_t)at.offset, reinterpret_cast<char *>(&flags), sizeof(flags));
	if (ret < 0)
		return ret;
	if ((unsigned int)ret != sizeof(flags))
		return -EIO;
	abi = flags.fp_abi;
	return 0;
}

int arch_check_elf(const void *, bool, struct arch_elf_state *)
{
	return 0;
}

void mips_set_personality_fp(struct arch_elf_state *)
{
}

} // extern "C"
