// Floating point through the kernel's emulator: a table of operations
// under every rounding mode against results computed exactly on the build
// host, FP instructions in branch delay slots, and SIGFPE for an enabled
// exception.  Built hard-float like every program here.
#include "utest.h"

namespace {

enum fp_op {
	FP_ADD_D, FP_SUB_D, FP_MUL_D, FP_DIV_D, FP_SQRT_D,
	FP_ADD_S, FP_SUB_S, FP_MUL_S, FP_DIV_S, FP_SQRT_S,
	FP_CVT_S_D, FP_CVT_D_S, FP_CVT_W_D, FP_TRUNC_W_D, FP_CVT_D_W,
};

struct fp_case {
	fp_op op;
	unsigned rm;
	uint64_t a, b, result;
	unsigned flags;
};

#include <generated/fp_table.h>

} // namespace

struct fp_io {
	unsigned fcsr_in, pad;
	uint64_t a, b, result;
	unsigned fcsr_out;
};
static_assert(__builtin_offsetof(fp_io, a) == 8 && __builtin_offsetof(fp_io, fcsr_out) == 32);

extern "C" {
void fp_add_d(fp_io *), fp_sub_d(fp_io *), fp_mul_d(fp_io *), fp_div_d(fp_io *), fp_sqrt_d(fp_io *);
void fp_add_s(fp_io *), fp_sub_s(fp_io *), fp_mul_s(fp_io *), fp_div_s(fp_io *), fp_sqrt_s(fp_io *);
void fp_cvt_s_d(fp_io *), fp_cvt_d_s(fp_io *), fp_cvt_w_d(fp_io *), fp_trunc_w_d(fp_io *), fp_cvt_d_w(fp_io *);
void fp_delay_slots(fp_io *);
}

namespace {

void (*const run[])(fp_io *) = {
	fp_add_d, fp_sub_d, fp_mul_d, fp_div_d, fp_sqrt_d,
	fp_add_s, fp_sub_s, fp_mul_s, fp_div_s, fp_sqrt_s,
	fp_cvt_s_d, fp_cvt_d_s, fp_cvt_w_d, fp_trunc_w_d, fp_cvt_d_w,
};
const char *const names[] = {
	"add.d", "sub.d", "mul.d", "div.d", "sqrt.d", "add.s", "sub.s", "mul.s", "div.s", "sqrt.s",
	"cvt.s.d", "cvt.d.s", "cvt.w.d", "trunc.w.d", "cvt.d.w",
};

/* Whether the result is a single (or a word) in the low 32 bits. */
bool narrow(fp_op op)
{
	return (op >= FP_ADD_S && op <= FP_CVT_S_D) || op == FP_CVT_W_D || op == FP_TRUNC_W_D;
}

bool is_nan(uint64_t bits, bool single)
{
	if (single)
		return ((bits >> 23) & 0xff) == 0xff && (bits & 0x7fffff);
	return ((bits >> 52) & 0x7ff) == 0x7ff && (bits & 0xfffffffffffffull);
}

/* The flags we compare: underflow is left out (tininess is detected differently by different FPUs). */
constexpr unsigned FLAG_MASK = 0x7c & ~(1u << 3);

} // namespace

UTEST(operations_round_and_flag_as_computed_on_the_host)
{
	int bad = 0;
	for (const fp_case &c : fp_cases) {
		fp_io io = {};
		io.fcsr_in = c.rm;
		io.a = c.a;
		io.b = c.b;
		io.result = narrow(c.op) ? 0xdeadbeef00000000ull : 0;
		run[c.op](&io);
		uint64_t got = narrow(c.op) ? (uint32_t)io.result : io.result;
		bool ok = c.result == FP_ANY_NAN ? is_nan(got, narrow(c.op)) : got == c.result;
		unsigned flags = io.fcsr_out & FLAG_MASK;
		if (!ok || flags != (c.flags & FLAG_MASK) || (io.fcsr_out & 3) != c.rm) {
			if (bad++ < 12)
				vx_printf("utest:   %s rm %u %llx %llx: %llx flags %x, expected %llx flags %x\n",
					  names[c.op], c.rm, (unsigned long long)c.a, (unsigned long long)c.b,
					  (unsigned long long)got, flags, (unsigned long long)c.result,
					  c.flags & FLAG_MASK);
		}
	}
	UT_EQ(bad, 0);
	UT_EQ(vx_get_fcsr(), 0u);
}

UTEST(fp_instructions_in_branch_delay_slots_run_once)
{
	fp_io io = {};
	io.a = 0x3ff8000000000000ull;	/* 1.5 */
	io.b = 0x4004000000000000ull;	/* 2.5 */
	fp_delay_slots(&io);
	UT_EQ(io.result, 0x4010000000000000ull);	/* 4.0 */
	UT_EQ(io.fcsr_out >> 16, 2u);			/* both FP branches went their way */
	UT_EQ(io.fcsr_out & 0xffff, 2u);		/* both delay slots ran, once each */
}

namespace {

void on_fpe(int, siginfo_t *info, void *)
{
	vx_exit(100 + VX_SI(info->si_code));
}

struct trap_case {
	void (*fn)(fp_io *);
	unsigned enable;
	uint64_t a, b;
};

int trap_child(void *arg)
{
	auto *t = (trap_case *)arg;
	vx_siginfo_handler(SIGFPE, on_fpe, 0);
	fp_io io = {};
	io.fcsr_in = t->enable;
	io.a = t->a;
	io.b = t->b;
	t->fn(&io);
	return 1;	/* no trap */
}

} // namespace

UTEST(enabled_exceptions_raise_sigfpe_with_their_code)
{
	constexpr unsigned ENABLE_V = 1u << 11, ENABLE_O = 1u << 9;
	struct {
		const char *row;
		trap_case t;
		int want;
	} rows[] = {
		{"divide by zero", {fp_div_d, FCSR_ENABLE_Z, 0x3ff0000000000000ull, 0}, 100 + VX_SI(FPE_FLTDIV)},
		{"invalid: sqrt of -1", {fp_sqrt_d, ENABLE_V, 0xbff0000000000000ull, 0}, 100 + VX_SI(FPE_FLTINV)},
		{"overflow", {fp_mul_d, ENABLE_O, 0x7fe0000000000000ull, 0x7fe0000000000000ull}, 100 + VX_SI(FPE_FLTOVF)},
		{"divide by zero, not enabled", {fp_div_d, ENABLE_V, 0x3ff0000000000000ull, 0}, 1},
	};
	for (auto &r : rows) {
		int status = ut_in_child(trap_child, &r.t, 10000);
		UT_EXPECT(WIFEXITED(status));
		UT_EQ_ROW(r.row, WEXITSTATUS(status), r.want);
	}
}

namespace {

struct access_case {
	bool store, single;
	uintptr_t addr;
};

volatile uintptr_t want_addr;

void on_segv(int, siginfo_t *info, void *)
{
	vx_exit((uintptr_t)info->si_addr == want_addr ? 100 + VX_SI(info->si_code) : 99);
}

int access_child(void *arg)
{
	auto *c = (access_case *)arg;
	vx_siginfo_handler(SIGSEGV, on_segv, 0);
	want_addr = c->addr;
	void *p = (void *)c->addr;
	if (c->store && c->single)
		__asm__ __volatile__("mtc1 $0, $f2\n\tswc1 $f2, 0(%0)" : : "r"(p) : "$f2", "memory");
	else if (c->store)
		__asm__ __volatile__("mtc1 $0, $f2\n\tsdc1 $f2, 0(%0)" : : "r"(p) : "$f2", "memory");
	else if (c->single)
		__asm__ __volatile__("lwc1 $f2, 0(%0)" : : "r"(p) : "$f2", "memory");
	else
		__asm__ __volatile__("ldc1 $f2, 0(%0)" : : "r"(p) : "$f2", "memory");
	return 1;	/* no fault */
}

} // namespace

/* The emulator's loads and stores fault as the processor's own would: the address, and mapped or not. */
UTEST(fp_loads_and_stores_that_fault_give_sigsegv_at_the_data_address)
{
	char *ro = (char *)vx_mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *none = (char *)vx_mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	UT_EXPECT((long)ro > 0 && (long)none > 0);
	struct {
		const char *row;
		access_case c;
		int want;
	} rows[] = {
		{"ldc1 from no mapping", {false, false, 0x1000}, 100 + VX_SI(SEGV_MAPERR)},
		{"lwc1 from a mapping without access", {false, true, (uintptr_t)none + 8}, 100 + VX_SI(SEGV_ACCERR)},
		{"sdc1 to a read-only mapping", {true, false, (uintptr_t)ro + 16}, 100 + VX_SI(SEGV_ACCERR)},
		{"swc1 to no mapping", {true, true, 0x2004}, 100 + VX_SI(SEGV_MAPERR)},
		{"ldc1 from a readable mapping", {false, false, (uintptr_t)ro}, 1},
	};
	for (auto &r : rows) {
		int status = ut_in_child(access_child, &r.c, 10000);
		UT_EXPECT(WIFEXITED(status));
		UT_EQ_ROW(r.row, WEXITSTATUS(status), r.want);
	}
	vx_munmap(ro, 4096);
	vx_munmap(none, 4096);
}

int main(int argc, char **argv, char **)
{
	return utest_run("fp", argc, argv);
}
