// Host tests have no tasks: the %pK reader's context is whatever a test sets.
#include <vexor/kernel.h>

enum kptr_context host_kptr_context = KPTR_CONTEXT_UNPRIVILEGED;

extern "C" enum kptr_context kptr_reader_context(void)
{
	return host_kptr_context;
}
