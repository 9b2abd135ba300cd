/*
 * Copies of user memory into the kernel, and another process's command
 * line read through its address space.
 */
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/mm.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/user_copy.h>
#include <asm/uaccess.h>

extern "C" {

void *memdup_user(user_ptr<const void> src, size_t len)
{
	/* The general allocation, not the caller's flags: a user copy may fault and sleep anyway. */
	void *p = __kmalloc_track_caller(len, GFP_KERNEL, (unsigned long)__builtin_return_address(0));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

char *strndup_user(user_ptr<const char> s, long n)
{
	long length = strnlen_user(s, n + 1);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > n)
		return ERR_PTR<char>(-EINVAL);
	auto *p = static_cast<char *>(memdup_user(user_ptr<const void>(s.uaddr()), (size_t)length));
	if (IS_ERR(p))
		return p;
	/* The string may have changed under us: end it where it was measured. */
	p[length - 1] = '\0';
	return p;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
	__no_thread_safety_because("the bounds are read as setproctitle-style rewriting leaves them; a torn read only shortens the copy")
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	if (!mm->arg_end)
		goto out_mm;	/* exec has not finished */

	{
		unsigned long len = mm->arg_end - mm->arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, mm->arg_start, buffer, (int)len, 0);

		/* A rewritten command line runs on into the environment area. */
		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			len = strnlen(buffer, (size_t)res);
			if (len < (unsigned long)res) {
				res = (int)len;
			} else {
				len = mm->env_end - mm->env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				res += access_process_vm(task, mm->env_start, buffer + res, (int)len, 0);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

} // extern "C"
