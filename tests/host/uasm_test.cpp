// The micro-assembler on the host, differentially against llvm-mc: every
// emitter with a table of operands (register and immediate limits, negative
// offsets) is compared with what llvm-mc assembles from the same text; then
// labels, branch fix-ups, code copies, the address helpers and the
// overflow warnings and panics.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>
#include <asm/uasm.h>

#include "host_printk.h"

// What the kernel's printk, dump_stack and panic do, seen by the tests.
namespace {
int stack_dumps;
} // namespace

extern "C" {
void dump_stack(void)
{
	stack_dumps++;
}
} // extern "C"

#define HOST_WARN_DUMP_STACK
#include "host_warn.h"

extern "C" {

[[noreturn]] void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("Kernel panic - not syncing: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	abort();
}
}

namespace {

using Emit = std::function<void(u32 **)>;

// An assembler set-up of llvm-mc: the instructions of 64-bit ISAs and of
// other cores need their own.
enum Cfg { R2, M64, OCTEON };

const char *const cfg_args[] = {
	[R2] = "-triple=mipsel-unknown-none -mcpu=mips32r2 -mattr=+dsp,+mt",
	[M64] = "-triple=mips64el-unknown-none -mcpu=mips64r2",
	[OCTEON] = "-triple=mips64el-unknown-none -mcpu=octeon",
};

struct Case {
	Cfg cfg;
	std::string text;
	Emit emit;
};

#define C(cfg, text, call) Case{ cfg, text, [](u32 **p) { call; } }

// Assembles the lines with llvm-mc into an object and returns its text
// section, one word per instruction; labels are resolved by llvm-mc.
std::vector<u32> llvm_mc(Cfg cfg, const std::vector<std::string> &lines)
{
	char dir[] = "/tmp/uasm_testXXXXXX";
	EXPECT_NE(mkdtemp(dir), nullptr);
	std::string src = std::string(dir) + "/a.s", obj = std::string(dir) + "/a.o",
		    bin = std::string(dir) + "/a.bin";
	FILE *f = fopen(src.c_str(), "w");
	EXPECT_NE(f, nullptr);
	fputs(".set noreorder\n.set noat\n", f);
	for (const auto &l : lines)
		fprintf(f, "%s\n", l.c_str());
	fclose(f);
	std::string cmd = std::string(VEXOR_LLVM_MC) + " " + cfg_args[cfg] + " -filetype=obj -o " + obj +
			  " " + src + " && " + VEXOR_LLVM_OBJCOPY + " -O binary -j .text " + obj + " " + bin;
	EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
	std::vector<u32> words;
	f = fopen(bin.c_str(), "rb");
	EXPECT_NE(f, nullptr);
	if (f) {
		unsigned char b[4];
		while (fread(b, 1, 4, f) == 4)
			words.push_back(b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24);
		fclose(f);
	}
	unlink(src.c_str());
	unlink(obj.c_str());
	unlink(bin.c_str());
	rmdir(dir);
	return words;
}

const std::vector<Case> &cases()
{
	static const std::vector<Case> c = {
		C(R2, "addu $3, $4, $5", uasm_i_addu(p, 3, 4, 5)),
		C(R2, "addu $31, $0, $31", uasm_i_addu(p, 31, 0, 31)),
		C(R2, "and $1, $2, $3", uasm_i_and(p, 1, 2, 3)),
		C(R2, "mul $2, $3, $4", uasm_i_mul(p, 2, 3, 4)),
		C(R2, "or $26, $27, $31", uasm_i_or(p, 26, 27, 31)),
		C(R2, "slt $2, $3, $4", uasm_i_slt(p, 2, 3, 4)),
		C(R2, "sltu $2, $3, $4", uasm_i_sltu(p, 2, 3, 4)),
		C(R2, "subu $2, $3, $4", uasm_i_subu(p, 2, 3, 4)),
		C(R2, "xor $5, $6, $7", uasm_i_xor(p, 5, 6, 7)),
		C(R2, "lwx $2, $4($3)", uasm_i_lwx(p, 2, 3, 4)),
		C(M64, "daddu $2, $3, $4", uasm_i_daddu(p, 2, 3, 4)),
		C(M64, "dsubu $2, $3, $4", uasm_i_dsubu(p, 2, 3, 4)),
		C(R2, "sllv $2, $3, $4", uasm_i_sllv(p, 2, 3, 4)),
		C(R2, "srlv $2, $3, $4", uasm_i_srlv(p, 2, 3, 4)),
		C(R2, "addiu $2, $3, -32768", uasm_i_addiu(p, 2, 3, -32768)),
		C(R2, "addiu $2, $3, 32767", uasm_i_addiu(p, 2, 3, 32767)),
		C(R2, "addiu $29, $29, -8", uasm_i_addiu(p, 29, 29, -8)),
		C(M64, "daddiu $2, $3, -1", uasm_i_daddiu(p, 2, 3, -1)),
		C(R2, "sltiu $2, $3, -5", uasm_i_sltiu(p, 2, 3, -5)),
		C(R2, "andi $26, $26, 0xff8", uasm_i_andi(p, 26, 26, 0xff8)),
		C(R2, "andi $2, $3, 0xffff", uasm_i_andi(p, 2, 3, 0xffff)),
		C(R2, "ori $6, $4, 3968", uasm_i_ori(p, 6, 4, 3968)),
		C(R2, "xori $2, $3, 0x8000", uasm_i_xori(p, 2, 3, 0x8000)),
		C(R2, "sll $0, $0, 3", uasm_i_sll(p, 0, 0, 3)),
		C(R2, "sll $2, $3, 31", uasm_i_sll(p, 2, 3, 31)),
		C(R2, "srl $27, $27, 23", uasm_i_srl(p, 27, 27, 23)),
		C(R2, "sra $2, $3, 1", uasm_i_sra(p, 2, 3, 1)),
		C(R2, "rotr $2, $3, 5", uasm_i_rotr(p, 2, 3, 5)),
		C(M64, "dsll $2, $3, 5", uasm_i_dsll(p, 2, 3, 5)),
		C(M64, "dsll32 $2, $3, 5", uasm_i_dsll32(p, 2, 3, 5)),
		C(M64, "dsra $2, $3, 5", uasm_i_dsra(p, 2, 3, 5)),
		C(M64, "dsrl $2, $3, 5", uasm_i_dsrl(p, 2, 3, 5)),
		C(M64, "dsrl32 $2, $3, 5", uasm_i_dsrl32(p, 2, 3, 5)),
		C(M64, "drotr $2, $3, 5", uasm_i_drotr(p, 2, 3, 5)),
		C(M64, "drotr32 $2, $3, 5", uasm_i_drotr32(p, 2, 3, 5)),
		C(R2, "lb $2, -1($3)", uasm_i_lb(p, 2, -1, 3)),
		C(R2, "lh $2, 2($3)", uasm_i_lh(p, 2, 2, 3)),
		C(R2, "lw $27, -32768($26)", uasm_i_lw(p, 27, -32768, 26)),
		C(R2, "lw $8, 32764($5)", uasm_i_lw(p, 8, 32764, 5)),
		C(M64, "ld $2, 8($3)", uasm_i_ld(p, 2, 8, 3)),
		C(R2, "ll $26, 0($27)", uasm_i_ll(p, 26, 0, 27)),
		C(M64, "lld $2, 8($3)", uasm_i_lld(p, 2, 8, 3)),
		C(R2, "sc $26, 0($27)", uasm_i_sc(p, 26, 0, 27)),
		C(M64, "scd $2, 8($3)", uasm_i_scd(p, 2, 8, 3)),
		C(R2, "sw $0, -4($4)", uasm_i_sw(p, 0, -4, 4)),
		C(M64, "sd $0, 16($4)", uasm_i_sd(p, 0, 16, 4)),
		C(R2, "cache 0x15, 64($4)", uasm_i_cache(p, 0x15, 64, 4)),
		C(R2, "cache 0x0d, -64($4)", uasm_i_cache(p, 0x0d, -64, 4)),
		C(R2, "pref 30, 128($4)", uasm_i_pref(p, 30, 128, 4)),
		C(R2, "pref 4, 256($5)", uasm_i_pref(p, 4, 256, 5)),
		C(R2, "lui $2, 0x8085", uasm_i_lui(p, 2, 0x8085)),
		C(R2, "lui $2, 0x7fff", uasm_i_lui(p, 2, 0x7fff)),
		C(R2, "beq $2, $3, -4", uasm_i_beq(p, 2, 3, -4)),
		C(R2, "beq $0, $0, 131068", uasm_i_beq(p, 0, 0, 131068)),
		C(R2, "beql $2, $3, -131072", uasm_i_beql(p, 2, 3, -131072)),
		C(R2, "bne $6, $4, -64", uasm_i_bne(p, 6, 4, -64)),
		C(OCTEON, "bbit0 $2, 5, 8", uasm_i_bbit0(p, 2, 5, 8)),
		C(OCTEON, "bbit1 $2, 31, -8", uasm_i_bbit1(p, 2, 31, -8)),
		C(R2, "bgez $2, 16", uasm_i_bgez(p, 2, 16)),
		C(R2, "bgezl $2, -16", uasm_i_bgezl(p, 2, -16)),
		C(R2, "bltz $3, 12", uasm_i_bltz(p, 3, 12)),
		C(R2, "bltzl $3, 12", uasm_i_bltzl(p, 3, 12)),
		C(R2, "j 0x0ffffffc", uasm_i_j(p, 0x0ffffffc)),
		C(R2, "j 0x00801234", uasm_i_j(p, 0x00801234)),
		C(R2, "jal 0x400", uasm_i_jal(p, 0x400)),
		C(R2, "jr $31", uasm_i_jr(p, 31)),
		C(R2, "jalr $31, $25", uasm_i_jalr(p, 31, 25)),
		C(R2, "jalr $2, $3", uasm_i_jalr(p, 2, 3)),
		C(R2, "mfc0 $27, $4, 0", uasm_i_mfc0(p, 27, 4, 0)),
		C(R2, "mfc0 $26, $31, 7", uasm_i_mfc0(p, 26, 31, 7)),
		C(R2, "mtc0 $26, $2, 0", uasm_i_mtc0(p, 26, 2, 0)),
		C(M64, "dmfc0 $2, $5, 1", uasm_i_dmfc0(p, 2, 5, 1)),
		C(M64, "dmtc0 $2, $5, 1", uasm_i_dmtc0(p, 2, 5, 1)),
		C(R2, "mfhi $2", uasm_i_mfhi(p, 2)),
		C(R2, "mflo $31", uasm_i_mflo(p, 31)),
		C(R2, "divu $0, $2, $3", uasm_i_divu(p, 2, 3)),
		C(R2, "ext $2, $3, 5, 3", uasm_i_ext(p, 2, 3, 5, 3)),
		C(R2, "ext $2, $3, 0, 32", uasm_i_ext(p, 2, 3, 0, 32)),
		C(R2, "ins $2, $3, 5, 3", uasm_i_ins(p, 2, 3, 5, 3)),
		C(R2, "ins $2, $3, 31, 1", uasm_i_ins(p, 2, 3, 31, 1)),
		C(M64, "dins $2, $3, 5, 3", uasm_i_dins(p, 2, 3, 5, 3)),
		C(M64, "dinsm $2, $3, 5, 30", uasm_i_dinsm(p, 2, 3, 5, 30)),
		C(R2, "eret", uasm_i_eret(p)),
		C(R2, "tlbp", uasm_i_tlbp(p)),
		C(R2, "tlbr", uasm_i_tlbr(p)),
		C(R2, "tlbwi", uasm_i_tlbwi(p)),
		C(R2, "tlbwr", uasm_i_tlbwr(p)),
		C(R2, "sync", uasm_i_sync(p, 0)),
		C(R2, "sync 3", uasm_i_sync(p, 3)),
		C(R2, "wait", uasm_i_wait(p, 0)),
		C(R2, "syscall 0xfffff", uasm_i_syscall(p, 0xfffff)),
		C(R2, "syscall 0", uasm_i_syscall(p, 0)),
		C(R2, "wsbh $2, $3", uasm_i_wsbh(p, 2, 3)),
		C(R2, "yield $2, $3", uasm_i_yield(p, 2, 3)),
		C(R2, "nop", uasm_i_nop(p)),
		C(R2, "lui $26, 0x8084", UASM_i_LA(p, 26, (long)0x80840000u)),
		C(R2, "lui $26, 0x8085", UASM_i_LA_mostly(p, 26, (long)0x80848000u)),
	};
	return c;
}

struct Uasm : ::testing::Test {
	void SetUp() override
	{
		printk_log.clear();
		stack_dumps = 0;
	}
};

TEST_F(Uasm, EmittersMatchLlvmMc)
{
	std::map<Cfg, std::vector<const Case *>> by_cfg;
	for (const auto &c : cases())
		by_cfg[c.cfg].push_back(&c);
	for (const auto &[cfg, list] : by_cfg) {
		std::vector<std::string> text;
		for (const Case *c : list)
			text.push_back(c->text);
		std::vector<u32> want = llvm_mc(cfg, text);
		ASSERT_EQ(want.size(), list.size()) << cfg_args[cfg];
		for (size_t i = 0; i < list.size(); i++) {
			u32 buf[2] = { 0xdeadbeef, 0xdeadbeef };
			u32 *p = buf;
			list[i]->emit(&p);
			EXPECT_EQ(p, buf + 1) << list[i]->text;
			EXPECT_EQ(buf[0], want[i]) << list[i]->text << std::hex << ": got 0x" << buf[0]
						   << ", llvm-mc 0x" << want[i];
			EXPECT_EQ(buf[1], 0xdeadbeefu) << list[i]->text;
		}
	}
	EXPECT_EQ(printk_log, "");
}

// Instructions that llvm-mc does not assemble: the architecture manual's
// encodings.
TEST_F(Uasm, EmittersLlvmMcLacks)
{
	struct {
		const char *what;
		Emit emit;
		u32 want;
	} table[] = {
		{ "rfe", [](u32 **p) { uasm_i_rfe(p); }, 0x42000010 },
		{ "ldx $2, $4($3)", [](u32 **p) { uasm_i_ldx(p, 2, 3, 4); }, 0x7c64120a },
		{ "mfhc0 $2, $5, 1", [](u32 **p) { uasm_i_mfhc0(p, 2, 5, 1); }, 0x40422801 },
		{ "mthc0 $2, $5, 1", [](u32 **p) { uasm_i_mthc0(p, 2, 5, 1); }, 0x40c22801 },
		{ "wait 0x123", [](u32 **p) { uasm_i_wait(p, 0x123); }, 0x420048e0 },
	};
	for (const auto &c : table) {
		u32 w, *p = &w;
		c.emit(&p);
		EXPECT_EQ(w, c.want) << c.what;
	}
	EXPECT_EQ(printk_log, "");
}

// Out-of-range operands warn (with a backtrace) and are masked into the field.
TEST_F(Uasm, FieldOverflowWarnsAndMasks)
{
	struct {
		const char *what;
		Emit emit;
		u32 want;
		const char *msg;
	} table[] = {
		{ "addiu 0x8000", [](u32 **p) { uasm_i_addiu(p, 2, 3, 0x8000); }, 0x24628000,
		  "Micro-assembler field overflow\n" },
		{ "addiu -32769", [](u32 **p) { uasm_i_addiu(p, 2, 3, -32769); }, 0x24627fff,
		  "Micro-assembler field overflow\n" },
		{ "ori 0x10000", [](u32 **p) { uasm_i_ori(p, 2, 3, 0x10000); }, 0x34620000,
		  "Micro-assembler field overflow\n" },
		{ "register 32", [](u32 **p) { uasm_i_addu(p, 32, 3, 4); }, 0x00640021,
		  "Micro-assembler field overflow\n" },
		{ "shift 32", [](u32 **p) { uasm_i_sll(p, 2, 3, 32); }, 0x00031000,
		  "Micro-assembler field overflow\n" },
		{ "select 8", [](u32 **p) { uasm_i_mfc0(p, 2, 5, 8); }, 0x40022800,
		  "Micro-assembler field overflow\n" },
		{ "branch 131072", [](u32 **p) { uasm_i_beq(p, 0, 0, 131072); }, 0x10008000,
		  "Micro-assembler field overflow\n" },
		{ "branch -131076", [](u32 **p) { uasm_i_bne(p, 0, 0, -131076); }, 0x14007fff,
		  "Micro-assembler field overflow\n" },
		{ "branch 6", [](u32 **p) { uasm_i_beq(p, 0, 0, 6); }, 0x10000001,
		  "Invalid micro-assembler branch target\n" },
		{ "jump above 256 MiB", [](u32 **p) { uasm_i_j(p, 0x80001000); }, 0x08000400,
		  "Micro-assembler field overflow\n" },
		{ "jump unaligned", [](u32 **p) { uasm_i_j(p, 0x1002); }, 0x08000400,
		  "Micro-assembler field overflow\n" },
		{ "syscall code", [](u32 **p) { uasm_i_syscall(p, 0x100000); }, 0x0000000c,
		  "Micro-assembler field overflow\n" },
		{ "ext size 33", [](u32 **p) { uasm_i_ext(p, 2, 3, 0, 33); }, 0x7c620000,
		  "Micro-assembler field overflow\n" },
	};
	for (const auto &c : table) {
		printk_log.clear();
		stack_dumps = 0;
		u32 w, *p = &w;
		c.emit(&p);
		EXPECT_EQ(w, c.want) << c.what << std::hex << " 0x" << w;
		EXPECT_NE(printk_log.find(c.msg), std::string::npos) << c.what << ": " << printk_log;
		EXPECT_NE(printk_log.find("WARNING: at "), std::string::npos) << c.what;
		EXPECT_EQ(stack_dumps, 1) << c.what;
	}
}

TEST_F(Uasm, AddressHalves)
{
	for (long v : { 0L, 0x7fffL, 0x8000L, 0xffffL, (long)0x80840000u, (long)0x80848000u,
			(long)0x8000ffffu, (long)0xffff8000u, (long)0x7fff8000, -1L }) {
		int hi = uasm_rel_hi(v), lo = uasm_rel_lo(v);
		EXPECT_EQ((u32)((u32)hi << 16) + (u32)lo, (u32)v) << std::hex << v;
		EXPECT_GE(lo, -32768);
		EXPECT_LE(lo, 32767);
	}
	EXPECT_EQ(uasm_in_compat_space_p((long)0x80000000u), 1);

	u32 buf[4], *p = buf;
	UASM_i_LA(&p, 26, (long)0x80840000u);
	EXPECT_EQ(p - buf, 1);
	EXPECT_EQ(buf[0], 0x3c1a8084u);
	p = buf;
	UASM_i_LA(&p, 26, (long)0x80848000u);
	ASSERT_EQ(p - buf, 2);
	EXPECT_EQ(buf[0], 0x3c1a8085u);        // lui k0, 0x8085
	EXPECT_EQ(buf[1], 0x275a8000u);        // addiu k0, k0, -32768
	p = buf;
	UASM_i_LA(&p, 4, 0x1234);
	ASSERT_EQ(p - buf, 2);
	EXPECT_EQ(buf[0], 0x3c040000u);
	EXPECT_EQ(buf[1], 0x24841234u);
	EXPECT_EQ(printk_log, "");
}

enum { lab_top = 1, lab_self, lab_fwd, lab_far };

// A loop with a backward branch, a branch to itself, forward branches of
// every helper, checked against llvm-mc assembling the same code with labels.
TEST_F(Uasm, BranchFixUpsMatchLlvmMc)
{
	u32 buf[32];
	uasm_label labels[8] = {};
	uasm_reloc relocs[16] = {};
	u32 *p = buf;
	uasm_label *l = labels;
	uasm_reloc *r = relocs;

	uasm_build_label(&l, p, lab_top);
	uasm_i_addiu(&p, 4, 4, 64);
	uasm_il_bne(&p, &r, 4, 6, lab_top);
	uasm_i_sw(&p, 0, -4, 4);
	uasm_build_label(&l, p, lab_self);
	uasm_il_b(&p, &r, lab_self);
	uasm_i_nop(&p);
	uasm_il_beq(&p, &r, 2, 3, lab_fwd);
	uasm_il_beqz(&p, &r, 2, lab_fwd);
	uasm_il_beqzl(&p, &r, 2, lab_fwd);
	uasm_il_bnez(&p, &r, 2, lab_fwd);
	uasm_il_bgez(&p, &r, 2, lab_fwd);
	uasm_il_bgezl(&p, &r, 2, lab_fwd);
	uasm_il_bltz(&p, &r, 2, lab_top);
	uasm_i_nop(&p);
	uasm_build_label(&l, p, lab_fwd);
	uasm_i_jr(&p, 31);
	uasm_i_nop(&p);
	size_t n = p - buf;
	uasm_resolve_relocs(relocs, labels);

	std::vector<u32> want = llvm_mc(R2, {
		"1: addiu $4, $4, 64", "bne $4, $6, 1b", "sw $0, -4($4)",
		"2: b 2b", "nop",
		"beq $2, $3, 3f", "beqz $2, 3f", "beqzl $2, 3f", "bnez $2, 3f", "bgez $2, 3f",
		"bgezl $2, 3f", "bltz $2, 1b", "nop",
		"3: jr $31", "nop",
	});
	ASSERT_EQ(want.size(), n);
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(buf[i], want[i]) << "word " << i << std::hex << ": 0x" << buf[i];
	EXPECT_EQ(buf[3] & 0xffff, 0xffffu);   // a branch to itself: -4 bytes

	EXPECT_EQ(uasm_insn_has_bdelay(relocs, &buf[1]), 1);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, &buf[2]), 0);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, &buf[11]), 1);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, &buf[12]), 0);
	EXPECT_EQ(printk_log, "");
}

TEST_F(Uasm, BitBranchesAndJumpRelocation)
{
	u32 buf[4], *p = buf;
	uasm_label labels[2] = {};
	uasm_reloc relocs[4] = {};
	uasm_label *l = labels;
	uasm_reloc *r = relocs;
	uasm_il_bbit0(&p, &r, 2, 5, lab_fwd);
	uasm_il_bbit1(&p, &r, 2, 31, lab_fwd);
	uasm_build_label(&l, p, lab_fwd);
	uasm_resolve_relocs(relocs, labels);
	std::vector<u32> want = llvm_mc(OCTEON, { "bbit0 $2, 5, 4", "bbit1 $2, 31, 0" });
	ASSERT_EQ(want.size(), 2u);
	EXPECT_EQ(buf[0], want[0]);
	EXPECT_EQ(buf[1], want[1]);

	// A 26-bit jump relocation marks a delay slot too.
	relocs[0] = { buf, R_MIPS_26, 7 };
	relocs[1] = {};
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf), 1);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, buf + 1), 0);
}

// The longest reach both ways, and one word beyond it.
TEST_F(Uasm, BranchRangeLimits)
{
	static u32 code[0x10000];
	struct {
		long from, to;          // word indexes of branch and label
		u32 field;
		bool overflow;
	} table[] = {
		{ 0, 1 + 0x7fff, 0x7fff, false },
		{ 0x8000, 0x8001 - 0x8000, 0x8000, false },
		{ 0, 1 + 0x8000, 0x8000, true },
		{ 0x8001, 1, 0x7fff, true },
	};
	for (const auto &c : table) {
		printk_log.clear();
		uasm_label labels[2] = {};
		uasm_reloc relocs[2] = {};
		uasm_label *l = labels;
		uasm_reloc *r = relocs;
		u32 *p = &code[c.from];
		uasm_il_b(&p, &r, lab_far);
		uasm_build_label(&l, &code[c.to], lab_far);
		uasm_resolve_relocs(relocs, labels);
		EXPECT_EQ(code[c.from], 0x10000000u | c.field) << c.from << " -> " << c.to;
		EXPECT_EQ(printk_log.find("Micro-assembler field overflow\n") != std::string::npos, c.overflow)
			<< c.from << " -> " << c.to;
	}
}

// Code built in a scratch buffer and moved: its internal branches and its
// labels follow it; labels and relocations outside the range stay.
TEST_F(Uasm, CopyHandlerRebasesLabelsAndRelocs)
{
	u32 scratch[8], final_code[16] = {};
	uasm_label labels[4] = {};
	uasm_reloc relocs[4] = {};
	uasm_label *l = labels;
	uasm_reloc *r = relocs;
	u32 *p = scratch;
	uasm_build_label(&l, p, lab_top);
	uasm_i_addiu(&p, 4, 4, 4);
	uasm_il_bnez(&p, &r, 4, lab_top);
	uasm_i_nop(&p);
	uasm_il_b(&p, &r, lab_fwd);
	uasm_i_nop(&p);
	uasm_build_label(&l, p, lab_fwd);
	uasm_i_jr(&p, 31);
	uasm_i_nop(&p);
	u32 outside = 0;
	uasm_build_label(&l, &outside, lab_far);

	uasm_copy_handler(relocs, labels, scratch, p, final_code + 4);
	EXPECT_EQ(labels[0].addr, final_code + 4);
	EXPECT_EQ(labels[1].addr, final_code + 9);
	EXPECT_EQ(labels[2].addr, &outside);
	EXPECT_EQ(relocs[0].addr, final_code + 5);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, final_code + 7), 1);
	EXPECT_EQ(uasm_insn_has_bdelay(relocs, scratch + 3), 0);

	uasm_resolve_relocs(relocs, labels);
	std::vector<u32> want = llvm_mc(R2, { "1: addiu $4, $4, 4", "bnez $4, 1b", "nop", "b 2f", "nop",
					      "2: jr $31", "nop" });
	ASSERT_EQ(want.size(), 7u);
	for (size_t i = 0; i < 7; i++)
		EXPECT_EQ(final_code[4 + i], want[i]) << i;
	EXPECT_EQ(final_code[3], 0u);
	EXPECT_EQ(final_code[11], 0u);
	// The scratch copy was not patched.
	EXPECT_EQ(scratch[1], 0x14800000u);
}

TEST_F(Uasm, MoveOnlyInsideTheRange)
{
	u32 code[8];
	uasm_label labels[] = { { &code[1], 1 }, { &code[4], 2 }, { &code[5], 3 }, {} };
	uasm_reloc relocs[] = { { &code[0], R_MIPS_PC16, 1 }, { &code[2], R_MIPS_PC16, 2 }, {} };
	uasm_move_labels(labels, &code[1], &code[5], 2);
	uasm_move_relocs(relocs, &code[1], &code[5], -1);
	EXPECT_EQ(labels[0].addr, &code[3]);
	EXPECT_EQ(labels[1].addr, &code[6]);
	EXPECT_EQ(labels[2].addr, &code[5]);   // end is exclusive
	EXPECT_EQ(relocs[0].addr, &code[0]);
	EXPECT_EQ(relocs[1].addr, &code[1]);
}

TEST_F(Uasm, UnsupportedRelocationPanics)
{
	u32 code[2] = {};
	uasm_label labels[] = { { &code[1], 1 }, {} };
	uasm_reloc relocs[] = { { &code[0], R_MIPS_26, 1 }, {} };
	EXPECT_DEATH(uasm_resolve_relocs(relocs, labels), "Unsupported Micro-assembler relocation 4");
}

} // namespace
