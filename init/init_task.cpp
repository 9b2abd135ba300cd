/* The boot task's 8 KiB stack, with its thread_info at the base. */
#include <vexor/compiler.h>
#include <asm/stackframe.h>

extern "C" {
__attribute__((section(".data..init_task"), aligned(THREAD_SIZE)))
unsigned long init_thread_union[THREAD_SIZE / sizeof(unsigned long)];
}
