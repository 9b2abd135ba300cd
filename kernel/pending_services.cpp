/*
 * Weak definitions of services that the task layer calls and whose owners
 * are not in the tree yet: the key service's thread keyrings
 * (vexor/key.h; its references are in security/keys/key.cpp) and the freezer's frozen state (vexor/freezer.h:
 * no freeze can be under way; its fast path is kernel/freezer.cpp).  No thread keyring and no user address space exist before
 * their owners do, so a call that needs one is reported and the system
 * stopped (STANDIN); the others do what their owner does when there is
 * nothing to do.  The owners' definitions replace these at link time.
 * The clock framework has no owner yet either: no clock handle exists for
 * the formatting engine's %pCr to print the rate of.  Secure computing's
 * prctl side answers as with no filter ever set.
 */
#include <vexor/binfmts.h>
#include <vexor/errno.h>
#include <vexor/freezer.h>
#include <vexor/fs.h>
#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/key.h>
#include <vexor/namei.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/standin.h>

extern "C" long prctl_get_seccomp(void);
extern "C" long prctl_set_seccomp(unsigned long mode, unsigned long filter);

struct clk;
extern "C" unsigned long clk_get_rate(struct clk *clk);

namespace {

[[noreturn]] void no_service(const char *what, const void *obj)
{
	printk(KERN_EMERG "%s(%p) called, but its service is not in the kernel\n", what, obj);
	BUG();
}

} // namespace

extern "C" {

/* Stands in for the key service: no thread keyring can be asked for yet. */
__attribute__((weak)) int install_thread_keyring_to_cred(struct cred *new_cred)
{
	no_service("install_thread_keyring_to_cred", new_cred);
}
STANDIN(install_thread_keyring_to_cred);

/* Stands in for entering the frozen state: no freeze can be under way (kernel/freezer.cpp). */
__attribute__((weak)) bool __refrigerator(bool)
{
	no_service("__refrigerator", current);
}
STANDIN(__refrigerator);

/* Stand in for secure computing: no task is ever put in a mode, and no mode can be set yet. */
__attribute__((weak)) long prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

__attribute__((weak)) long prctl_set_seccomp(unsigned long, unsigned long)
{
	return -EINVAL;
}

/* Stands in for the clock framework: no clock handle exists to ask the rate of. */
__attribute__((weak)) unsigned long clk_get_rate(struct clk *clk)
{
	no_service("clk_get_rate", clk);
}
STANDIN(clk_get_rate);

} // extern "C"
