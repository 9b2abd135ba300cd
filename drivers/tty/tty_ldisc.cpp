/*
 * Line disciplines: the registry by number, each terminal's instance, the
 * references every user of the discipline holds (read holds of
 * ldisc_sem), and the halting that a switch, a hangup and the final
 * release do by holding it for writing.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/tty.h>
#include <vexor/tty_flip.h>

#include "tty.h"

namespace {

DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS] __guarded_by(tty_ldiscs_lock);

constexpr unsigned long SWITCH_HALT_TIMEOUT = 5 * HZ;

struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops, *ret;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ret = ERR_PTR<struct tty_ldisc_ops>(-EINVAL);
	ldops = tty_ldiscs[disc];
	/* Built-in disciplines have no module to pin. */
	if (ldops) {
		ldops->refcount++;
		ret = ldops;
	}
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ldops->refcount--;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);

		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)disc;
	up_write(&tty->termios_rwsem);
}

/* Replace the instance by a fresh, unopened one of disc; -1 when none can be had. */
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);

	if (IS_ERR(ld))
		return -1;
	if (tty->ldisc) {
		/* An instance whose open failed was never opened: nothing to close. */
		if (test_bit(TTY_LDISC_OPEN, &tty->flags))
			tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	return 0;
}

void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
	/* The next open starts again with N_TTY. */
	tty_set_termios_ldisc(tty, N_TTY);
}

/* After a failed switch: the old discipline again, else N_TTY, else nothing works. */
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, old->ops->num);
	int r;

	if (IS_ERR(ld)) {
		WARN(1, "tty: cannot get the old ldisc %d back for %s\n", old->ops->num, tty_name(tty));
	} else {
		tty->ldisc = ld;
		tty_set_termios_ldisc(tty, old->ops->num);
		if (tty_ldisc_open(tty, ld) >= 0)
			return;
		tty_ldisc_put(ld);
	}
	ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		panic("n_tty: get");
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, N_TTY);
	r = tty_ldisc_open(tty, ld);
	if (r < 0)
		panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty), r);
}

/* Halt both records of a pair, lower address first; -EBUSY if the second does not come in time. */
int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, unsigned long timeout)
{
	int ret;

	if (tty < tty2) {
		ret = ldsem_down_write(&tty->ldisc_sem, timeout);
		if (!ret)
			return -EBUSY;
		ret = ldsem_down_write(&tty2->ldisc_sem, timeout);
		if (!ret) {
			ldsem_up_write(&tty->ldisc_sem);
			return -EBUSY;
		}
	} else {
		WARN_ON_ONCE(tty == tty2);
		if (tty2 && tty != tty2) {
			ret = ldsem_down_write(&tty2->ldisc_sem, timeout);
			if (!ret)
				return -EBUSY;
			ret = ldsem_down_write(&tty->ldisc_sem, timeout);
			if (!ret) {
				ldsem_up_write(&tty2->ldisc_sem);
				return -EBUSY;
			}
		} else {
			ret = ldsem_down_write(&tty->ldisc_sem, timeout);
			if (!ret)
				return -EBUSY;
		}
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	if (tty2)
		set_bit(TTY_LDISC_HALTED, &tty2->flags);
	return 0;
}

void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	ldsem_up_write(&tty->ldisc_sem);
	if (tty2 && tty2 != tty)
		ldsem_up_write(&tty2->ldisc_sem);
}

void tty_queue_flip_work(struct tty_struct *tty)
{
	if (tty->port)
		schedule_work(&tty->port->buf.work);
}

/* /proc/tty/ldiscs: one line per registered discipline, numbers 0 to NR_LDISCS - 1. */
void *tty_ldiscs_seq_start(struct seq_file *, loff_t *pos) { return *pos < NR_LDISCS ? pos : nullptr; }

void *tty_ldiscs_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < NR_LDISCS ? pos : nullptr;
}

void tty_ldiscs_seq_stop(struct seq_file *, void *) {}

int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*static_cast<loff_t *>(v);
	struct tty_ldisc_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

constexpr seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

int proc_tty_ldiscs_open(struct inode *, struct file *file) { return seq_open(file, &tty_ldiscs_seq_ops); }

} // namespace

extern "C" {

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
	unsigned long flags;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[disc] = new_ldisc;
	new_ldisc->num = disc;
	new_ldisc->refcount = 0;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

int tty_unregister_ldisc(int disc)
{
	unsigned long flags;
	int ret = 0;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	/* An empty number has nothing to remove. */
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[disc] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

void tty_ldisc_begin(void)
{
	(void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
}

struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	struct tty_ldisc_ops *ldops;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return ERR_PTR<struct tty_ldisc>(-EINVAL);

	/* Without loadable disciplines there is no module to ask for before looking again. */
	ldops = get_ldops(disc);
	if (IS_ERR(ldops))
		return ERR_CAST<struct tty_ldisc>(ldops);

	auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
	if (!ld) {
		put_ldops(ldops);
		return ERR_PTR<struct tty_ldisc>(-ENOMEM);
	}
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty) __no_thread_safety_because("held until tty_ldisc_deref")
{
	(void)ldsem_down_read(&tty->ldisc_sem, LDSEM_NO_TIMEOUT);
	WARN_ON(!tty->ldisc);
	return tty->ldisc;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;

	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	ldsem_up_read(&ld->tty->ldisc_sem);
}

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
		return -EBUSY;
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *old_ldisc, *new_ldisc;
	int retval;

	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return PTR_ERR(new_ldisc);

	tty_lock(tty);
	retval = tty_ldisc_lock(tty, SWITCH_HALT_TIMEOUT);
	if (retval) {
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return retval;
	}

	/* Already that discipline: nothing is closed and reopened. */
	if (tty->ldisc && tty->ldisc->ops->num == disc) {
		tty_ldisc_unlock(tty);
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return 0;
	}

	/* A hangup won the race. */
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_ldisc_unlock(tty);
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return -EIO;
	}

	old_ldisc = tty->ldisc;
	tty_ldisc_close(tty, old_ldisc);

	tty->ldisc = new_ldisc;
	tty_set_termios_ldisc(tty, disc);
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_restore(tty, old_ldisc);
	}

	if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}

	tty_ldisc_put(old_ldisc);
	tty_ldisc_unlock(tty);
	/* Input that arrived while halted goes to the discipline now in place. */
	tty_queue_flip_work(tty);
	tty_unlock(tty);
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;
	bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;

	ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}

	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	(void)tty_ldisc_lock(tty, LDSEM_NO_TIMEOUT);

	if (tty->ldisc) {
		bool opened = false;

		if (!reset && tty_ldisc_reinit(tty, tty->termios.c_line) == 0)
			opened = tty_ldisc_open(tty, tty->ldisc) == 0;
		if (!opened) {
			/*
			 * N_TTY, or no discipline at all: the closed one must not
			 * stay installed.
			 */
			if (tty_ldisc_reinit(tty, N_TTY) == 0) {
				WARN_ON(tty_ldisc_open(tty, tty->ldisc));
			} else if (tty->ldisc && test_bit(TTY_LDISC_OPEN, &tty->flags) == 0) {
				tty_ldisc_put(tty->ldisc);
				tty->ldisc = nullptr;
			}
		}
	}
	tty_ldisc_unlock(tty);
	if (reset) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->init_termios;
		tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
		tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
		up_write(&tty->termios_rwsem);
	}
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);

	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;

	(void)tty_ldisc_lock_pair_timeout(tty, o_tty, LDSEM_NO_TIMEOUT);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

void tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);

	if (IS_ERR(ld))
		panic("n_tty: init_tty");
	tty->ldisc = ld;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	else
		WARN_ONCE(1, "tty_ldisc_deinit: %s has no ldisc\n", tty_name(tty));
	tty->ldisc = nullptr;
}

void deinitialize_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
}

const struct file_operations tty_ldiscs_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_tty_ldiscs_open,
	.release = seq_release,
};

}
