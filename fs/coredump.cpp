/*
 * Core dumps.  A dump is written by the executable format's core writer,
 * and no format of this kernel has one yet (the ELF loader loads only), so
 * every dump ends at its first check, as for a format without a writer:
 * the process dies of its signal and nothing is written.
 */
#include <vexor/binfmts.h>
#include <vexor/signal.h>

extern "C" void do_coredump(const struct siginfo *)
{
}
