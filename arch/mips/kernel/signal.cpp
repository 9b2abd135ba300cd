/*
 * The o32 entry points of the signal layer that take this ABI's own
 * records: sigaction with the o32 action record (flags, handler, one
 * mask word, padded to four), and sigsuspend, which reads a whole mask.
 * FIXME: the signal frames, sigreturn and the return page come here with
 * user address spaces; until then the return to user mode has no frame
 * to build (pending_entry.cpp).
 */
#include <asm/uaccess.h>
#include <vexor/errno.h>
#include <vexor/signal.h>

namespace {

/* The o32 sigaction record: flags, handler, four mask words of which the first counts. */
struct o32_sigaction {
	u32 sa_flags;
	u32 sa_handler;
	u32 sa_mask[4];
};
static_assert(sizeof(o32_sigaction) == 24);

} // namespace

extern "C" {

long sys_sigaction(int sig, unsigned long act, unsigned long oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		o32_sigaction u;
		auto uact = user_ptr<o32_sigaction>(act);
		if (!access_ok(uact, sizeof(u)) || copy_from_user(&u, uact, sizeof(u)))
			return -EFAULT;
		new_ka.sa_handler = reinterpret_cast<void (*)(int)>(u.sa_handler);
		new_ka.sa_flags = u.sa_flags;
		siginitset(&new_ka.sa_mask, u.sa_mask[0]);
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		o32_sigaction u = {
			.sa_flags = old_ka.sa_flags,
			.sa_handler = (u32) reinterpret_cast<unsigned long>(old_ka.sa_handler),
			.sa_mask = { (u32)old_ka.sa_mask.sig[0], 0, 0, 0 },
		};
		auto uoact = user_ptr<o32_sigaction>(oact);
		if (!access_ok(uoact, sizeof(u)) || copy_to_user(uoact, &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

long sys_sigsuspend(unsigned long mask_ptr)
{
	return sys_rt_sigsuspend(mask_ptr, sizeof(sigset_t));
}

} // extern "C"
