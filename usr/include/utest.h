/*
 * Skeleton of a user-space test program: each case prints one result line
 * "utest: ok <program>.<case>" or "utest: FAIL ...", and the program ends
 * with "utest: N passed, N failed" and exits with the failure count.
 *
 *	UTEST(write_to_console) { UT_EXPECT(vx_write(1, "x", 1) == 1); }
 *	int main() { return utest_run("console"); }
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
int utest_run(const char *program);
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
