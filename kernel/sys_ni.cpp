/* The handler of system calls that this kernel does not provide. */
#include <vexor/syscalls.h>
#include <vexor/errno.h>

extern "C" long sys_ni_syscall(void)
{
	return -ENOSYS;
}
