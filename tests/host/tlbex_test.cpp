// The TLB handler generator on the host: for each processor configuration
// the refill handler, the three fast paths and tlbmiss_handler_setup_pgd
// are compared word for word with what llvm-mc assembles from the
// hand-written sequences.  The generator keeps state (the fast paths are
// built once), so every configuration runs in a fresh process.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>
#include <asm/cpu-info.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>

#include "host_printk.h"

namespace {
std::vector<std::pair<unsigned long, unsigned long>> flushed;
alignas(256) u32 vector_page[64];
} // namespace

extern "C" {
struct cpuinfo_mips cpu_data[NR_CPU_DATA];
unsigned long ebase;

void dump_stack(void) {}
void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }

[[noreturn]] void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("Kernel panic - not syncing: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(3);
}

void record_flush(unsigned long start, unsigned long end)
{
	flushed.emplace_back(start, end);
}
void (*local_flush_icache_range)(unsigned long start, unsigned long end) = record_flush;

// The reserved spaces.
alignas(8) u32 tlbmiss_handler_setup_pgd_start[TLBMISS_SETUP_PGD_INSNS];
alignas(8) u32 handle_tlbm[TLB_FASTPATH_INSNS];
alignas(8) u32 handle_tlbs[TLB_FASTPATH_INSNS];
alignas(8) u32 handle_tlbl[TLB_FASTPATH_INSNS];
__attribute__((aligned(16))) void tlb_do_page_fault_0(void) {}
__attribute__((aligned(16))) void tlb_do_page_fault_1(void) {}
} // extern "C"

#define HOST_WARN_DUMP_STACK
#include "host_warn.h"

namespace {

std::string fmt(const char *f, ...)
{
	char b[256];
	va_list ap;
	va_start(ap, f);
	vsnprintf(b, sizeof(b), f, ap);
	va_end(ap);
	return b;
}

unsigned hi(const void *p)
{
	return (((u32)(unsigned long)p + 0x8000) >> 16) & 0xffff;
}

int lo(const void *p)
{
	return (s16)((unsigned long)p & 0xffff);
}

unsigned long jtarget(void (*f)(void))
{
	return (unsigned long)f & 0x0ffffffc;
}

std::vector<u32> llvm_mc(const std::vector<std::string> &lines)
{
	char dir[] = "/tmp/tlbex_testXXXXXX";
	if (!mkdtemp(dir))
		return {};
	std::string src = std::string(dir) + "/a.s", obj = std::string(dir) + "/a.o",
		    bin = std::string(dir) + "/a.bin";
	FILE *f = fopen(src.c_str(), "w");
	fputs(".set noreorder\n.set noat\n", f);
	for (const auto &l : lines)
		fprintf(f, "%s\n", l.c_str());
	fclose(f);
	std::string cmd = std::string(VEXOR_LLVM_MC) +
			  " -triple=mipsel-unknown-none -mcpu=mips32r2 -filetype=obj -o " + obj + " " + src +
			  " && " + VEXOR_LLVM_OBJCOPY + " -O binary -j .text " + obj + " " + bin;
	std::vector<u32> words;
	if (system(cmd.c_str()) == 0 && (f = fopen(bin.c_str(), "rb"))) {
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

// Generated words (up to the end of the space) against the listing; the
// rest of the space must stay zero.  Reports to stderr, true when equal.
bool same(const char *what, const u32 *code, size_t space, const std::vector<std::string> &listing)
{
	std::vector<u32> want = llvm_mc(listing);
	bool ok = !want.empty() && want.size() <= space;
	for (size_t i = 0; ok && i < space; i++) {
		u32 w = i < want.size() ? want[i] : 0;
		if (code[i] != w) {
			fprintf(stderr, "%s: word %zu is %08x, want %08x (%s)\n", what, i, code[i], w,
				i < listing.size() ? listing[i].c_str() : "zero");
			ok = false;
		}
	}
	if (want.empty())
		fprintf(stderr, "%s: llvm-mc failed\n", what);
	return ok;
}

struct Config {
	u32 isa_level = MIPS_CPU_ISA_M32R2;
	u64 options = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_LLSC;
	u32 processor_id = 0x019500;	// a 34K
	u32 kscratch_mask = 0;
};

void set_cpu(const Config &c)
{
	memset(cpu_data, 0, sizeof(cpu_data));
	cpu_data[0].isa_level = c.isa_level;
	cpu_data[0].options = c.options;
	cpu_data[0].processor_id = c.processor_id;
	cpu_data[0].kscratch_mask = c.kscratch_mask;
	ebase = (unsigned long)vector_page;
}

// The directory lookup of BadVAddr (tmp, ptr), without a KScratch copy.
std::vector<std::string> pgde(int tmp, int ptr)
{
	return {
		fmt("mfc0 $%d, $4, 0", ptr),
		fmt("lui $%d, %u", tmp, hi(pgd_current)),
		fmt("srl $%d, $%d, 23", ptr, ptr),
		fmt("addu $%d, $%d, $%d", ptr, tmp, ptr),
		fmt("mfc0 $%d, $8, 0", tmp),
		fmt("lw $%d, %d($%d)", ptr, lo(pgd_current), ptr),
		fmt("srl $%d, $%d, 22", tmp, tmp),
		fmt("sll $%d, $%d, 2", tmp, tmp),
		fmt("addu $%d, $%d, $%d", ptr, ptr, tmp),
	};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

std::vector<std::string> refill(const std::vector<std::string> &lookup, const char *shift,
				const std::vector<std::string> &before_write)
{
	return lookup + std::vector<std::string>{
		"mfc0 $26, $4, 0", "lw $27, 0($27)", "srl $26, $26, 1", "andi $26, $26, 0xff8",
		"addu $27, $27, $26", "lw $26, 0($27)", "lw $27, 4($27)", fmt("%s $26, $26, 5", shift),
		"mtc0 $26, $2, 0", fmt("%s $27, $27, 5", shift), "mtc0 $27, $3, 0" } +
		before_write + std::vector<std::string>{ "tlbwr", "eret" };
}

// The save of $1/$2 into this CPU's handler_reg_save slot.
std::vector<std::string> save_at_v0()
{
	std::vector<std::string> v = { "mfc0 $26, $4, 0", "srl $26, $26, 25", "sll $26, $26, 6",
					fmt("lui $27, %u", hi(handler_reg_save)) };
	if (lo(handler_reg_save))
		v.push_back(fmt("addiu $27, $27, %d", lo(handler_reg_save)));
	return v + std::vector<std::string>{ "addu $26, $26, $27", "sw $1, 0($26)", "sw $2, 4($26)" };
}

// The shared head with r1 = k1, r2 = $1, r3 = $2, up to the probe.
std::vector<std::string> head()
{
	return save_at_v0() + pgde(27, 1) + std::vector<std::string>{
		"mfc0 $27, $8, 0", "lw $1, 0($1)", "srl $27, $27, 10", "andi $27, $27, 0xffc",
		"addu $1, $1, $27", "restart:", "ll $27, 0($1)", "tlbp" };
}

std::vector<std::string> tail_and_nopage(void (*slow)(void))
{
	return {
		"ori $1, $1, 4", "xori $1, $1, 4", "lw $27, 0($1)", "lw $1, 4($1)", "srl $27, $27, 5",
		"mtc0 $27, $2, 0", "srl $1, $1, 5", "mtc0 $1, $3, 0", "tlbwi",
		"leave:", "lw $1, 0($26)", "lw $2, 4($26)", "eret",
		"nopage:", "lw $1, 0($26)", "lw $2, 4($26)", fmt("j 0x%lx", jtarget(slow)), "nop",
	};
}

std::vector<std::string> atomic(unsigned bits)
{
	return { fmt("ori $27, $27, 0x%x", bits), "sc $27, 0($1)", "beqz $27, restart", "nop" };
}

// Runs the builder and its check in a fresh process (the generator keeps state).
void in_fresh_process(const std::function<bool()> &check)
{
	EXPECT_EXIT(exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

class Tlbex : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The emulated core: no KScratch, two CPUs, no walker, no read/execute inhibit.
TEST_F(Tlbex, ThisConfigurationWordForWord)
{
	in_fresh_process([&]() -> bool {
		set_cpu(Config{});
		build_tlb_refill_handler();
		bool ok = same("refill", vector_page, 64, refill(pgde(26, 27), "srl", {}));
		ok &= same("setup_pgd", tlbmiss_handler_setup_pgd_start, TLBMISS_SETUP_PGD_INSNS,
			   { "mfc0 $5, $4, 0", "srl $5, $5, 23", fmt("lui $6, %u", hi(pgd_current)),
			     "addu $6, $6, $5", fmt("sw $4, %d($6)", lo(pgd_current)), "jr $31", "nop" });
		ok &= same("tlbl", handle_tlbl, TLB_FASTPATH_INSNS,
			   head() + std::vector<std::string>{ "andi $2, $27, 3", "xori $2, $2, 3", "bnez $2, nopage" } +
				   atomic(0x48) + tail_and_nopage(tlb_do_page_fault_0));
		ok &= same("tlbs", handle_tlbs, TLB_FASTPATH_INSNS,
			   head() + std::vector<std::string>{ "andi $2, $27, 5", "xori $2, $2, 5", "bnez $2, nopage", "nop" } +
				   atomic(0xd8) + tail_and_nopage(tlb_do_page_fault_1));
		ok &= same("tlbm", handle_tlbm, TLB_FASTPATH_INSNS,
			   head() + std::vector<std::string>{ "srl $2, $27, 2", "andi $2, $2, 1", "beqz $2, nopage" } +
				   atomic(0xd8) + tail_and_nopage(tlb_do_page_fault_1));
		// The four spaces and the vector were made visible to instruction fetch.
		ok &= flushed.size() == 5 && flushed[4].first == ebase && flushed[4].second == ebase + 256;
		return ok;
	});
}

// A second CPU rebuilds the refill handler only; the fast paths stay as built.
TEST_F(Tlbex, LaterCallsRebuildOnlyTheRefillHandler)
{
	in_fresh_process([&]() -> bool {
		set_cpu(Config{});
		build_tlb_refill_handler();
		std::vector<u32> before(handle_tlbl, handle_tlbl + TLB_FASTPATH_INSNS);
		memset(handle_tlbl, 0, sizeof(handle_tlbl));
		memset(vector_page, 0, sizeof(vector_page));
		flushed.clear();
		build_tlb_refill_handler();
		bool ok = handle_tlbl[0] == 0 && flushed.size() == 1;
		memcpy(handle_tlbl, before.data(), sizeof(handle_tlbl));
		ok &= same("refill", vector_page, 64, refill(pgde(26, 27), "srl", {}));
		return ok;
	});
}

// What other processors change in the refill handler.
TEST_F(Tlbex, RefillVariants)
{
	struct Case {
		const char *name;
		Config cfg;
		const char *shift;
		std::vector<std::string> before_write;
	};
	Config r6, m4kc, rixi;
	r6.isa_level = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M32R2;
	m4kc.processor_id = 0x018001;
	rixi.options |= MIPS_CPU_RIXI | MIPS_CPU_RIXIEX;
	for (const Case &c : { Case{ "release 6", r6, "srl", { "ehb" } }, Case{ "4KC", m4kc, "srl", { "nop" } },
			       Case{ "read/execute inhibit", rixi, "rotr", {} } }) {
		SCOPED_TRACE(c.name);
		in_fresh_process([&]() -> bool {
			set_cpu(c.cfg);
			build_tlb_refill_handler();
			return same(c.name, vector_page, 64, refill(pgde(26, 27), c.shift, c.before_write));
		});
	}
}

// Two KScratch registers: the fast paths keep $1 in the first, the page
// directory lives in the second and the walk starts from it.
TEST_F(Tlbex, KScratchRegisters)
{
	in_fresh_process([&]() -> bool {
		Config c;
		c.kscratch_mask = 0x0c;
		set_cpu(c);
		build_tlb_refill_handler();
		std::vector<std::string> lookup = { "mfc0 $27, $31, 3", "mfc0 $26, $8, 0", "srl $26, $26, 22",
						    "sll $26, $26, 2", "addu $27, $27, $26" };
		bool ok = same("refill", vector_page, 64, refill(lookup, "srl", {}));
		ok &= same("setup_pgd", tlbmiss_handler_setup_pgd_start, TLBMISS_SETUP_PGD_INSNS,
			   { "mfc0 $5, $4, 0", "srl $5, $5, 23", fmt("lui $6, %u", hi(pgd_current)),
			     "addu $6, $6, $5", fmt("sw $4, %d($6)", lo(pgd_current)), "jr $31",
			     "mtc0 $4, $31, 3" });
		ok &= same("tlbs", handle_tlbs, TLB_FASTPATH_INSNS,
			   { "mtc0 $1, $31, 2", "mfc0 $27, $31, 3", "mfc0 $26, $8, 0", "srl $26, $26, 22",
			     "sll $26, $26, 2", "addu $27, $27, $26", "mfc0 $26, $8, 0", "lw $27, 0($27)",
			     "srl $26, $26, 10", "andi $26, $26, 0xffc", "addu $27, $27, $26", "restart:",
			     "ll $26, 0($27)", "tlbp", "andi $1, $26, 5", "xori $1, $1, 5", "bnez $1, nopage", "nop",
			     "ori $26, $26, 0xd8", "sc $26, 0($27)", "beqz $26, restart", "nop", "ori $27, $27, 4",
			     "xori $27, $27, 4", "lw $26, 0($27)", "lw $27, 4($27)", "srl $26, $26, 5",
			     "mtc0 $26, $2, 0", "srl $27, $27, 5", "mtc0 $27, $3, 0", "tlbwi", "leave:",
			     "mfc0 $1, $31, 2", "eret", "nopage:", "mfc0 $1, $31, 2",
			     fmt("j 0x%lx", jtarget(tlb_do_page_fault_1)), "nop" });
		return ok;
	});
}

// The walker's head check, and the load path's inhibit checks without
// distinct exception codes.
TEST_F(Tlbex, WalkerAndInhibitLoadPath)
{
	in_fresh_process([&]() -> bool {
		Config c;
		c.options |= MIPS_CPU_RIXI;
		set_cpu(c);
		build_tlb_refill_handler();
		std::vector<std::string> tail = tail_and_nopage(tlb_do_page_fault_0);
		for (auto &l : tail)
			if (l.rfind("srl", 0) == 0)
				l.replace(0, 3, "rotr");
		bool ok = same("tlbl", handle_tlbl, TLB_FASTPATH_INSNS,
			       head() + std::vector<std::string>{
					"andi $2, $27, 1", "beqz $2, nopage", "andi $2, $27, 0x40", "beqz $2, around",
					"nop", "tlbr", "ehb", "andi $2, $1, 4", "beq $2, $0, 1f", "mfc0 $2, $2, 0",
					"mfc0 $2, $3, 0", "1:", "andi $2, $2, 2", "bnez $2, nopage", "nop", "around:" } +
					atomic(0x48) + tail);
		return ok;
	});
	in_fresh_process([&]() -> bool {
		Config c;
		c.options |= MIPS_CPU_HTW;
		set_cpu(c);
		build_tlb_refill_handler();
		std::vector<std::string> h = head();
		h.insert(h.end(), { "ehb", "mfc0 $2, $0, 0", "bltz $2, leave", "nop" });
		return same("tlbm", handle_tlbm, TLB_FASTPATH_INSNS,
			    h + std::vector<std::string>{ "srl $2, $27, 2", "andi $2, $2, 1", "beqz $2, nopage" } +
				    atomic(0xd8) + tail_and_nopage(tlb_do_page_fault_1));
	});
}

TEST_F(Tlbex, KScratchAllocationRunsOut)
{
	in_fresh_process([&]() -> bool {
		set_cpu(Config{});
		cpu_data[0].kscratch_mask = 0x24;
		bool ok = allocate_kscratch() == 2 && allocate_kscratch() == 5 && allocate_kscratch() == -1;
		return ok;
	});
}

} // namespace
