/*
 * Services of layers not fully built yet that the trap handlers and the
 * fatal report call: the module list (kernel/module.cpp).  The declaration
 * moves to its owner's header when that lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/signal.h>

#include <uapi/signal.h>

struct pt_regs;
struct task_struct;
struct fpu_context;

#ifdef __cplusplus
extern "C" {
#endif

void print_modules(void);

#ifdef __cplusplus
}
#endif
