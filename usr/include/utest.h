/*
 * Skeleton of a user-space test program: each case prints one result line
 * "utest: ok <program>.<case>" or "utest: FAIL <program>.<case>", the
 * program ends with "utest: <program>: N passed, N failed" and exits with
 * the failure count.  The test image's process 1 adds the lines of every
 * program up into the run's closing line.
 *
 *	UTEST(write_to_console) { UT_EXPECT(vx_write(1, "x", 1) == 1); }
 *	int main() { return utest_run("console"); }
 *
 * "utest_run(name)" with argv[1] set runs only the cases whose name it is.
 */
#pragma once

#include "vxuser.h"

struct utest_case {
	const char *name;
	void (*fn)(int *failures);
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct utest_case __start_utest_cases[], __stop_utest_cases[];
int utest_run(const char *program, int argc, char **argv);
/*
 * Runs fn(arg) in a forked child that exits with what fn returns; the
 * child's wait status, or -errno.  A child still running after timeout_ms
 * is killed.  For cases whose fault would end the test program itself.
 */
int ut_in_child(int (*fn)(void *), void *arg, int timeout_ms);
/*
 * Runs the program argv (PATH=/bin:/usr/bin) with its standard output and
 * error into buf, NUL-terminated; its wait status, or -errno.
 */
int ut_run_output(char *const argv[], char *buf, size_t size);
/* Whether part occurs in s. */
bool ut_contains(const char *s, const char *part);
/* The whole text of a file, NUL-terminated; its length, or -errno of the open or a read. */
long ut_slurp(const char *path, char *buf, size_t size);
/* /proc mounted on /proc, by this program or an earlier one of the run. */
bool ut_proc_ready(void);
#ifdef __cplusplus
}
#endif

#define UTEST(name_)                                                          \
	static void utest_fn_##name_(int *failures);                             \
	static const struct utest_case utest_rec_##name_                         \
		__attribute__((used, section("utest_cases"), aligned(4))) = {         \
			#name_, utest_fn_##name_ };                                       \
	static void utest_fn_##name_(int *failures)

#define UT_EXPECT(cond)                                                       \
	do {                                                                      \
		if (!(cond)) {                                                        \
			vx_printf("utest:   %s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
			++*failures;                                                      \
		}                                                                     \
	} while (0)

/* Equality of two integers, both shown on failure; row names a table row. */
#define UT_EQ_ROW(row, a, b) UT_EQ_AT(row, a, b, #a, #b)
#define UT_EQ(a, b) UT_EQ_AT("", a, b, #a, #b)
#define UT_EQ_AT(row, a, b, text_a, text_b)                                   \
	do {                                                                      \
		long long ut_a_ = (long long)(a), ut_b_ = (long long)(b);            \
		if (ut_a_ != ut_b_) {                                                 \
			vx_printf("utest:   %s:%d: %s%s%s == %s: %lld, expected %lld\n",  \
				  __FILE__, __LINE__, (row), *(row) ? ": " : "", text_a,  \
				  text_b, ut_a_, ut_b_);                                  \
			++*failures;                                                  \
		}                                                                     \
	} while (0)
