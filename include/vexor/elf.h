/*
 * ELF records of the executable format: the file header and the program
 * header, in their 32-bit and 64-bit forms, with the constants the loader
 * and the processor's ELF hooks test.  Only the records and fields used so
 * far; the layouts are the format's own.
 */
#pragma once

#include <vexor/types.h>

/* e_ident */
#define EI_NIDENT	16
#define EI_CLASS	4
#define ELFCLASS32	1
#define ELFCLASS64	2

struct elf32_hdr {
	u8 e_ident[EI_NIDENT];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};

struct elf64_hdr {
	u8 e_ident[EI_NIDENT];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u64 e_entry;
	u64 e_phoff;
	u64 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};

struct elf32_phdr {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
};

struct elf64_phdr {
	u32 p_type;
	u32 p_flags;
	u64 p_offset;
	u64 p_vaddr;
	u64 p_paddr;
	u64 p_filesz;
	u64 p_memsz;
	u64 p_align;
};

static_assert(sizeof(struct elf32_hdr) == 52, "ELF32 file header");
static_assert(sizeof(struct elf64_hdr) == 64, "ELF64 file header");
static_assert(sizeof(struct elf32_phdr) == 32, "ELF32 program header");
static_assert(sizeof(struct elf64_phdr) == 56, "ELF64 program header");

/* e_ident, e_type, e_machine */
#define ELFMAG		"\177ELF"
#define SELFMAG		4
#define ET_EXEC		2
#define ET_DYN		3
#define ET_CORE		4
#define EM_MIPS		8

/* Program header types and flags. */
#define PT_NULL		0
#define PT_LOAD		1
#define PT_INTERP	3
#define PT_NOTE		4
#define PT_PHDR		6
#define PT_GNU_STACK	0x6474e551
#define PT_LOPROC	0x70000000
#define PT_HIPROC	0x7fffffff
#define PF_X		0x1
#define PF_W		0x2
#define PF_R		0x4

/* Core-file note types. */
#define NT_PRSTATUS	1
#define NT_PRPSINFO	3
#define NT_TASKSTRUCT	4

/* e_flags of this processor's ELF files. */
#define EF_MIPS_ABI2		0x00000020	/* n32 */
#define EF_MIPS_ABI		0x0000f000
#define EF_MIPS_ABI_O32		0x00001000

/* Auxiliary vector entry types. */
#define AT_NULL		0
#define AT_IGNORE	1
#define AT_EXECFD	2
#define AT_PHDR		3
#define AT_PHENT	4
#define AT_PHNUM	5
#define AT_PAGESZ	6
#define AT_BASE		7
#define AT_FLAGS	8
#define AT_ENTRY	9
#define AT_NOTELF	10
#define AT_UID		11
#define AT_EUID		12
#define AT_GID		13
#define AT_EGID		14
#define AT_PLATFORM	15
#define AT_HWCAP	16
#define AT_CLKTCK	17
#define AT_SECURE	23
#define AT_RANDOM	25
#define AT_EXECFN	31

/* Words of an address space's saved copy of the vector. */
#define AT_VECTOR_SIZE	42
