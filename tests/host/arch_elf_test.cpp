// The processor's ELF hooks of exec: the FP ABI they record from the FP64
// header flag and the ABI-flags record, for the program and its
// interpreter, in both ELF classes, and how a bad or unreadable record
// fails.  The file is a byte array behind kernel_read.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <vexor/errno.h>
#include <asm/elf.h>

struct file {
	std::vector<unsigned char> bytes;
	int error = 0;		/* returned by every read when set */
	int reads = 0;
};

extern "C" int kernel_read(struct file *f, loff_t offset, char *addr, unsigned long count)
{
	f->reads++;
	if (f->error)
		return f->error;
	if (offset < 0 || (unsigned long long)offset >= f->bytes.size())
		return 0;
	unsigned long n = std::min<unsigned long>(count, f->bytes.size() - (size_t)offset);
	memcpy(addr, f->bytes.data() + offset, n);
	return (int)n;
}

namespace {

elf32_hdr hdr32(u32 flags)
{
	elf32_hdr h{};
	h.e_ident[EI_CLASS] = ELFCLASS32;
	h.e_flags = flags;
	return h;
}

elf32_phdr ph32(u32 type, u32 offset, u32 filesz)
{
	elf32_phdr p{};
	p.p_type = type;
	p.p_offset = offset;
	p.p_filesz = filesz;
	return p;
}

/* A file with an ABI-flags record of the FP ABI at offset. */
file with_record(size_t offset, u8 fp_abi)
{
	file f;
	f.bytes.assign(offset + 24, 0xee);
	mips_elf_abiflags_v0 r{};
	r.fp_abi = fp_abi;
	memcpy(f.bytes.data() + offset, &r, sizeof(r));
	return f;
}

} // namespace

TEST(ArchElf, Fp64FlagAndRecordByProgramOrInterpreter)
{
	struct Case {
		const char *what;
		u32 flags;
		u32 type;
		bool interp;
		int want_prog, want_interp;
	} cases[] = {
		{ "no flag, other header", 0, 1 /* PT_LOAD */, false, -1, -1 },
		{ "FP64 flag alone", EF_MIPS_FP64, 1, false, MIPS_ABI_FP_OLD_64, -1 },
		{ "FP64 flag of the interpreter", EF_MIPS_FP64, 1, true, -1, MIPS_ABI_FP_OLD_64 },
		{ "record", 0, PT_MIPS_ABIFLAGS, false, MIPS_ABI_FP_XX, -1 },
		{ "record beats the flag", EF_MIPS_FP64, PT_MIPS_ABIFLAGS, false, MIPS_ABI_FP_XX, -1 },
		{ "record of the interpreter", 0, PT_MIPS_ABIFLAGS, true, -1, MIPS_ABI_FP_XX },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file f = with_record(0x100, MIPS_ABI_FP_XX);
		elf32_hdr h = hdr32(c.flags);
		elf32_phdr p = ph32(c.type, 0x100, 24);
		arch_elf_state st = INIT_ARCH_ELF_STATE;
		EXPECT_EQ(arch_elf_pt_proc(&h, &p, &f, c.interp, &st), 0);
		EXPECT_EQ(st.fp_abi, c.want_prog);
		EXPECT_EQ(st.interp_fp_abi, c.want_interp);
		EXPECT_EQ(st.overall_fp_mode, -1);
		EXPECT_EQ(f.reads, c.type == PT_MIPS_ABIFLAGS ? 1 : 0);
	}
}

TEST(ArchElf, BadOrUnreadableRecordsFail)
{
	struct Case {
		const char *what;
		u32 filesz;
		size_t file_len;	/* bytes of the file; the record is at 0x40 */
		int error;
		int want;
	} cases[] = {
		{ "23-byte header", 23, 0x40 + 24, 0, -EINVAL },
		{ "short read", 24, 0x40 + 20, 0, -EIO },
		{ "record past the end", 24, 0x20, 0, -EIO },
		{ "read error passed on", 24, 0x40 + 24, -EFAULT, -EFAULT },
		{ "longer header reads 24 bytes", 64, 0x40 + 24, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		file f = with_record(0x40, MIPS_ABI_FP_64A);
		f.bytes.resize(c.file_len);
		f.error = c.error;
		elf32_hdr h = hdr32(0);
		elf32_phdr p = ph32(PT_MIPS_ABIFLAGS, 0x40, c.filesz);
		arch_elf_state st = INIT_ARCH_ELF_STATE;
		EXPECT_EQ(arch_elf_pt_proc(&h, &p, &f, false, &st), c.want);
		EXPECT_EQ(st.fp_abi, c.want ? -1 : MIPS_ABI_FP_64A);
	}
}

TEST(ArchElf, Elf64UsesItsOwnFieldsAndIgnoresTheFlag)
{
	elf64_hdr h{};
	h.e_ident[EI_CLASS] = ELFCLASS64;
	h.e_flags = EF_MIPS_FP64;	/* the old 64-bit FP ABI is a 32-bit ELF's */
	elf64_phdr p{};
	p.p_type = PT_MIPS_ABIFLAGS;
	p.p_offset = 0x230;
	p.p_filesz = 24;
	file f = with_record(0x230, MIPS_ABI_FP_64);
	arch_elf_state st = INIT_ARCH_ELF_STATE;
	EXPECT_EQ(arch_elf_pt_proc(&h, &p, &f, false, &st), 0);
	EXPECT_EQ(st.fp_abi, MIPS_ABI_FP_64);

	p.p_type = 1;
	st = INIT_ARCH_ELF_STATE;
	EXPECT_EQ(arch_elf_pt_proc(&h, &p, &f, false, &st), 0);
	EXPECT_EQ(st.fp_abi, -1);

	p.p_type = PT_MIPS_ABIFLAGS;
	p.p_filesz = 23;
	EXPECT_EQ(arch_elf_pt_proc(&h, &p, &f, false, &st), -EINVAL);
}

TEST(ArchElf, EveryCombinationIsAcceptedAndChangesNothing)
{
	const int abis[] = { -1, MIPS_ABI_FP_ANY, MIPS_ABI_FP_DOUBLE, MIPS_ABI_FP_SINGLE, MIPS_ABI_FP_SOFT,
			     MIPS_ABI_FP_OLD_64, MIPS_ABI_FP_XX, MIPS_ABI_FP_64, MIPS_ABI_FP_64A, 200 };
	elf32_hdr h = hdr32(0);
	for (int prog : abis) {
		for (int interp : abis) {
			for (bool has_interp : { false, true }) {
				arch_elf_state st = { prog, interp, -1 };
				EXPECT_EQ(arch_check_elf(&h, has_interp, &st), 0);
				mips_set_personality_fp(&st);
				EXPECT_EQ(st.fp_abi, prog);
				EXPECT_EQ(st.interp_fp_abi, interp);
				EXPECT_EQ(st.overall_fp_mode, -1);
			}
		}
	}
}
