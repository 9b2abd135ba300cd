/*
 * Services that the trap handlers and the fatal report are written against
 * but whose layers are not in the tree yet: the module list.
 * Each is declared weak with its owner's interface, so a call site runs
 * once the layer links in and, until then, takes the path this system has
 * without it (tested at the call site).  Also the signal numbers and codes
 * of this processor family that the handlers send.  Each goes when the real
 * header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include "pending_services.h"

#define SIGTRAP		5
#define SIGFPE		8

#define FPE_INTDIV	1
#define FPE_INTOVF	2
#define FPE_FLTDIV	3
#define FPE_FLTOVF	4
#define FPE_FLTUND	5
#define FPE_FLTRES	6
#define FPE_FLTINV	7
#define BUS_ADRERR	2
#define SEGV_MAPERR	1
#define SEGV_ACCERR	2

struct pt_regs;
struct task_struct;
struct fpu_context;

#ifdef __cplusplus
extern "C" {
#endif

void print_modules(void) __weak;
/* Declared weak here too: the handlers link before the task layer does. */
void force_sig(int sig, struct task_struct *task) __weak;

#ifdef __cplusplus
}
#endif
