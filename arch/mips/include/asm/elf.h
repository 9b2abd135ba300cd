/*
 * The processor's part of loading an ELF program: the FP ABI state that the
 * loader keeps for one exec and the hooks it calls (elf.cpp).  The loader
 * sets the state up with INIT_ARCH_ELF_STATE, calls arch_elf_pt_proc for
 * every program header of the program and of its interpreter, then
 * arch_check_elf and mips_set_personality_fp.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/elf.h>

/* e_flags: the program was built for 64-bit FP registers (the old ABI). */
#define EF_MIPS_FP64		0x00000200

/* Program header type of the ABI-flags record. */
#define PT_MIPS_ABIFLAGS	0x70000003

/* FP ABIs of the ABI-flags record. */
#define MIPS_ABI_FP_UNKNOWN	(-1)
#define MIPS_ABI_FP_ANY		0	/* no FP, or any */
#define MIPS_ABI_FP_DOUBLE	1	/* hard float, -mdouble-float */
#define MIPS_ABI_FP_SINGLE	2	/* hard float, -msingle-float */
#define MIPS_ABI_FP_SOFT	3	/* soft float */
#define MIPS_ABI_FP_OLD_64	4	/* -mips32r2 -mfp64 of the old ABI */
#define MIPS_ABI_FP_XX		5	/* -mfpxx */
#define MIPS_ABI_FP_64		6	/* -mips32r2 -mfp64 */
#define MIPS_ABI_FP_64A		7	/* -mips32r2 -mfp64 -mno-odd-spreg */

/* The record a PT_MIPS_ABIFLAGS header points at, version 0. */
struct mips_elf_abiflags_v0 {
	u16 version;
	u8 isa_level;
	u8 isa_rev;
	u8 gpr_size;
	u8 cpr1_size;
	u8 cpr2_size;
	u8 fp_abi;
	u32 isa_ext;
	u32 ases;
	u32 flags1;
	u32 flags2;
};
static_assert(sizeof(struct mips_elf_abiflags_v0) == 24, "ABI-flags record");

/* The FP ABI state of one exec; every field starts unknown (-1). */
struct arch_elf_state {
	s32 fp_abi;		/* of the program */
	s32 interp_fp_abi;	/* of its interpreter */
	s32 overall_fp_mode;
};

#define INIT_ARCH_ELF_STATE {				\
	.fp_abi = MIPS_ABI_FP_UNKNOWN,			\
	.interp_fp_abi = MIPS_ABI_FP_UNKNOWN,		\
	.overall_fp_mode = -1,				\
}

struct file;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * ehdr and phdr: the file header and one program header, of the class the
 * header's e_ident names.  0, -EINVAL (an ABI-flags header too short for
 * its record), -EIO (a short read) or the read's error.
 */
[[nodiscard]] int arch_elf_pt_proc(const void *ehdr, const void *phdr, struct file *elf, bool is_interp,
				   struct arch_elf_state *state);
/* 0: every combination of the program's and the interpreter's FP ABI runs. */
[[nodiscard]] int arch_check_elf(const void *ehdr, bool has_interpreter, struct arch_elf_state *state);
/* The FP ABI does not choose the new program's FP register mode here. */
void mips_set_personality_fp(struct arch_elf_state *state);

#ifdef __cplusplus
}
#endif
