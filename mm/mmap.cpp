/*
 * Address-space layout policy: whether stacks and mappings are placed at
 * random offsets, and the "norandmaps" boot option that turns it off.
 * FIXME: the mapping calls themselves (mmap, brk, stack growth) belong here.
 */
#include <vexor/init.h>
#include <vexor/mman.h>

extern "C" {

int randomize_va_space = 1;

} // extern "C"

namespace {

int __init disable_randmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

} // namespace
