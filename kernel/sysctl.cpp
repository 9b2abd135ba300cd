/*
 * The standard sysctl value handlers and the tables of /proc/sys/kernel.
 *
 * Numeric vectors are read in one piece at position 0: the elements
 * separated by tabs and a newline after the last.  Writes take at most
 * one page of text, read numbers with base detection ("0x" hexadecimal,
 * a leading "0" octal) separated by blanks, and report what they
 * consumed; text beyond the last element is left.  Strings continue at
 * the file position on reads; a write starts at 0 unless
 * sysctl_writes_strict says otherwise.
 */
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>

#include <vexor/bitmap.h>
#include <vexor/capability.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kmod.h>
#include <vexor/kobject.h>
#include <vexor/math64.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/panic.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/random.h>
#include <vexor/ratelimit.h>
#include <vexor/reboot.h>
#include <vexor/syslog.h>
#include <vexor/rtmutex.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/security.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/writeback.h>
#include <vexor/drop_caches.h>
#include <vexor/dcache.h>
#include <vexor/eventpoll.h>
#include <vexor/mm_init.h>
#include <vexor/namei.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <vexor/fs.h>
#include <vexor/timer.h>
#include <vexor/uidgid.h>
#include <vexor/utsname.h>
#include <vexor/cred.h>
#include <asm/cmpxchg.h>
#include <asm/page.h>

#include "sched/fair.h"

namespace {

constexpr size_t TEXT_MAX = PAGE_SIZE - 1;	/* bytes of a write taken from the caller */
/* Characters of one number looked at; a number that fills them all is refused. */
constexpr size_t NUMBER_WINDOW = 21;
constexpr char WSPACE_SEP[] = { ' ', '\t', '\n' };

enum { WRITES_IGNORE_POS = -1, WRITES_WARN = 0, WRITES_STRICT = 1 };

atomic_t pos_warned = ATOMIC_INIT(0);

void warn_sysctl_write(const ctl_table *table)
{
	if (atomic_xchg(&pos_warned, 1) == 0)
		pr_warn("%s wrote to %s when file position was not 0!\n"
			"This will not be supported in the future. To silence this\n"
			"warning, set kernel.sysctl_writes_strict = -1\n",
			current->comm, table->procname);
}

/*
 * A numeric write at a non-zero position: true when it is to be ignored
 * (strict mode); otherwise it is taken as a write at position 0.
 */
bool first_pos_non_zero_ignore(const loff_t *ppos, const ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case WRITES_STRICT:
		return true;
	case WRITES_WARN:
		warn_sysctl_write(table);
		return false;
	default:
		return false;
	}
}

/* Text of a write, copied into a zero-terminated page. */
class write_text {
public:
	~write_text()
	{
		if (page_)
			free_page(page_);
	}

	[[nodiscard]] int fetch(user_ptr<> buffer, size_t count)
	{
		taken_ = count > TEXT_MAX ? TEXT_MAX : count;
		page_ = __get_free_page(GFP_KERNEL);
		if (!page_)
			return -ENOMEM;
		char *kbuf = reinterpret_cast<char *>(page_);
		if (copy_from_user(kbuf, buffer, taken_))
			return -EFAULT;
		kbuf[taken_] = 0;
		p_ = kbuf;
		left_ = taken_;
		return 0;
	}

	size_t left() const { return left_; }
	char peek() const { return *p_; }
	void advance(size_t n) { p_ += n; left_ -= n; }
	size_t consumed() const { return taken_ - left_; }

	void skip_spaces()
	{
		while (left_ && isspace(*p_))
			advance(1);
	}

	void skip_char(char c)
	{
		while (left_ && *p_ == c)
			advance(1);
	}

	/*
	 * One number: an optional "-" (when more than one character is left),
	 * a digit, the value with base detection, all within NUMBER_WINDOW
	 * characters; text after it must start with one of `terms`.  The
	 * character after the number, if any, goes to *tr.
	 */
	[[nodiscard]] int get_long(unsigned long *val, bool *neg, const char *terms, size_t nterms,
				   char *tr)
	{
		if (!left_)
			return -EINVAL;
		char tmp[NUMBER_WINDOW + 1];
		size_t len = left_ < NUMBER_WINDOW ? left_ : NUMBER_WINDOW;
		memcpy(tmp, p_, len);
		tmp[len] = 0;

		const char *s = tmp;
		*neg = false;
		if (*s == '-' && left_ > 1) {
			*neg = true;
			s++;
		}
		if (!isdigit(*s))
			return -EINVAL;
		unsigned int base = 10;
		if (s[0] == '0') {
			base = 8;
			if ((s[1] == 'x' || s[1] == 'X') && isxdigit(s[2])) {
				base = 16;
				s += 2;
			}
		}
		/* Wider than an unsigned long is refused, never wrapped. */
		u64 v = 0;
		bool overflow = false;
		for (;; s++) {
			unsigned int d;
			if (isdigit(*s))
				d = (unsigned int)(*s - '0');
			else if (base == 16 && isxdigit(*s))
				d = (unsigned int)(tolower(*s) - 'a' + 10);
			else
				break;
			if (d >= base)
				break;
			v = v * base + d;
			if (v > 0xFFFFFFFFull)
				overflow = true;
		}
		len = (size_t)(s - tmp);
		/* A number reaching the window's end may go on beyond it. */
		if (len == NUMBER_WINDOW || overflow)
			return -EINVAL;
		if (len < left_ && nterms && !memchr(terms, *s, nterms))
			return -EINVAL;
		if (tr && len < left_)
			*tr = *s;
		*val = (unsigned long)v;
		advance(len);
		return 0;
	}

private:
	unsigned long page_ = 0;
	const char *p_ = nullptr;
	size_t taken_ = 0;
	size_t left_ = 0;
};

/* Output of a read into the caller's buffer; what does not fit is dropped. */
class read_out {
public:
	read_out(user_ptr<> buffer, size_t room) : p_(buffer), left_(room), room_(room) {}

	[[nodiscard]] int put(const char *s, size_t n)
	{
		if (n > left_)
			n = left_;
		if (n && copy_to_user(p_, s, n))
			return -EFAULT;
		p_ = p_ + n;
		left_ -= n;
		return 0;
	}

	[[nodiscard]] int put_char(char c) { return put(&c, 1); }

	[[nodiscard]] int put_long(unsigned long val, bool neg)
	{
		char tmp[12];
		char *e = tmp + sizeof(tmp), *s = e;
		do {
			*--s = (char)('0' + val % 10);
			val /= 10;
		} while (val);
		if (neg)
			*--s = '-';
		return put(s, (size_t)(e - s));
	}

	size_t left() const { return left_; }
	size_t produced() const { return room_ - left_; }

private:
	user_ptr<> p_;
	size_t left_;
	size_t room_;
};

/*
 * Conversion of one element between the variable and (sign, magnitude):
 * on a write a non-zero result refuses the value.
 */
using int_conv = int (*)(bool *neg, unsigned long *lval, int *valp, int write,
			 const ctl_table *table);

void int_to_text(int val, bool *neg, unsigned long *lval)
{
	*neg = val < 0;
	*lval = *neg ? 0ul - (unsigned long)val : (unsigned long)val;
}

/* The magnitude and sign as a 32-bit integer; false when out of range. */
bool text_to_int(bool neg, unsigned long lval, int *out)
{
	if (neg) {
		if (lval > 0x80000000ul)
			return false;
		*out = (int)(0u - (u32)lval);
	} else {
		if (lval > (unsigned long)__INT_MAX__)
			return false;
		*out = (int)lval;
	}
	return true;
}

int conv_int(bool *neg, unsigned long *lval, int *valp, int write, const ctl_table *)
{
	if (!write) {
		int_to_text(*valp, neg, lval);
		return 0;
	}
	return text_to_int(*neg, *lval, valp) ? 0 : 1;
}

int conv_minmax(bool *neg, unsigned long *lval, int *valp, int write, const ctl_table *table)
{
	if (!write) {
		int_to_text(*valp, neg, lval);
		return 0;
	}
	/* Out of the integer range first: wrapping could land inside the bounds. */
	int val;
	if (!text_to_int(*neg, *lval, &val))
		return 1;
	const int *min = static_cast<const int *>(table->extra1);
	const int *max = static_cast<const int *>(table->extra2);
	if ((min && val < *min) || (max && val > *max))
		return 1;
	*valp = val;
	return 0;
}

int conv_jiffies(bool *neg, unsigned long *lval, int *valp, int write, const ctl_table *)
{
	if (write) {
		if (*lval > (unsigned long)(__INT_MAX__ / HZ))
			return 1;
		int v = (int)(*lval * HZ);
		*valp = *neg ? -v : v;
		return 0;
	}
	int_to_text(*valp, neg, lval);
	*lval /= HZ;
	return 0;
}

int conv_userhz_jiffies(bool *neg, unsigned long *lval, int *valp, int write, const ctl_table *)
{
	if (write) {
		if (USER_HZ < HZ && *lval > (__LONG_MAX__ / HZ) * USER_HZ)
			return 1;
		unsigned long j = clock_t_to_jiffies(*lval);
		*valp = *neg ? -(int)j : (int)j;
		return 0;
	}
	int_to_text(*valp, neg, lval);
	*lval = (unsigned long)jiffies_to_clock_t(*lval);
	return 0;
}

int conv_ms_jiffies(bool *neg, unsigned long *lval, int *valp, int write, const ctl_table *)
{
	if (write) {
		/* A negative time converts to the longest offset. */
		unsigned long m = *neg ? 0ul - *lval : *lval;
		unsigned long j = msecs_to_jiffies((unsigned int)m);
		if (j > (unsigned long)__INT_MAX__)
			return 1;
		*valp = (int)j;
		return 0;
	}
	int_to_text(*valp, neg, lval);
	*lval = jiffies_to_msecs(*lval);
	return 0;
}

/* The integer-vector engine over `data` (the entry's own variable or a copy). */
int do_proc_dointvec(const ctl_table *table, int *data, int write, user_ptr<> buffer, size_t *lenp,
		     loff_t *ppos, int_conv conv)
{
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	size_t vleft = (size_t)table->maxlen / sizeof(int);

	if (!write) {
		read_out out(buffer, *lenp);
		int err = 0;
		for (size_t i = 0; i < vleft && out.left(); i++) {
			bool neg;
			unsigned long lval;
			if (conv(&neg, &lval, data + i, 0, table)) {
				err = -EINVAL;
				break;
			}
			if (i && (err = out.put_char('\t')))
				break;
			if ((err = out.put_long(lval, neg)))
				break;
		}
		if (!err && out.left())
			err = out.put_char('\n');
		if (err)
			return err;
		*lenp = out.produced();
		*ppos += (loff_t)*lenp;
		return 0;
	}

	if (first_pos_non_zero_ignore(ppos, table)) {
		*ppos += (loff_t)*lenp;
		return 0;
	}
	write_text text;
	int err = text.fetch(buffer, *lenp);
	if (err)
		return err;
	size_t stored = 0;
	for (size_t i = 0; i < vleft; i++) {
		text.skip_spaces();
		if (!text.left())
			break;
		bool neg;
		unsigned long lval;
		err = text.get_long(&lval, &neg, WSPACE_SEP, sizeof(WSPACE_SEP), nullptr);
		if (err)
			break;
		if (conv(&neg, &lval, data + i, 1, table)) {
			err = -EINVAL;
			break;
		}
		stored++;
	}
	if (!err)
		text.skip_spaces();
	if (!stored)
		return err ? err : -EINVAL;
	*lenp = text.consumed();
	*ppos += (loff_t)*lenp;
	return err;
}

/*
 * Unsigned-long vectors, shown as value * convdiv / convmul and stored as
 * text * convmul / convdiv (in 64 bits, so the identity at 1000 Hz stays
 * the identity for every value).  A negative value or one outside
 * [*extra1, *extra2] refuses the write, as for integers.
 */
int do_proc_doulongvec_minmax(const ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			      loff_t *ppos, unsigned long convmul, unsigned long convdiv)
{
	unsigned long *data = static_cast<unsigned long *>(table->data);
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	const unsigned long *min = static_cast<const unsigned long *>(table->extra1);
	const unsigned long *max = static_cast<const unsigned long *>(table->extra2);
	size_t vleft = (size_t)table->maxlen / sizeof(unsigned long);

	if (!write) {
		read_out out(buffer, *lenp);
		int err = 0;
		for (size_t i = 0; i < vleft && out.left(); i++) {
			unsigned long val = (unsigned long)div_u64((u64)data[i] * convdiv, (u32)convmul);
			if (i && (err = out.put_char('\t')))
				break;
			if ((err = out.put_long(val, false)))
				break;
		}
		if (!err && out.left())
			err = out.put_char('\n');
		if (err)
			return err;
		*lenp = out.produced();
		*ppos += (loff_t)*lenp;
		return 0;
	}

	if (first_pos_non_zero_ignore(ppos, table)) {
		*ppos += (loff_t)*lenp;
		return 0;
	}
	write_text text;
	int err = text.fetch(buffer, *lenp);
	if (err)
		return err;
	size_t stored = 0;
	for (size_t i = 0; i < vleft; i++) {
		text.skip_spaces();
		if (!text.left())
			break;
		bool neg;
		unsigned long lval;
		err = text.get_long(&lval, &neg, WSPACE_SEP, sizeof(WSPACE_SEP), nullptr);
		if (err)
			break;
		u64 val = div_u64((u64)lval * convmul, (u32)convdiv);
		if (neg || val > (u64)~0ul || (min && val < *min) || (max && val > *max)) {
			err = -EINVAL;
			break;
		}
		data[i] = (unsigned long)val;
		stored++;
	}
	if (!err)
		text.skip_spaces();
	if (!stored)
		return err ? err : -EINVAL;
	*lenp = text.consumed();
	*ppos += (loff_t)*lenp;
	return err;
}

} // namespace

extern "C" {

int sysctl_writes_strict = WRITES_WARN;

int proc_dostring(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}

	if (write) {
		size_t len = 0;
		if (sysctl_writes_strict == WRITES_STRICT) {
			/* Continue the string, but never past its end. */
			len = strnlen(data, maxlen - 1);
			if (*ppos > (loff_t)len)
				return 0;
			len = (size_t)*ppos;
		} else if (*ppos && sysctl_writes_strict == WRITES_WARN) {
			warn_sysctl_write(table);
		}
		/* The text is fetched whole first, so that a fault leaves the string as it was. */
		size_t count = *lenp;
		size_t n = count < maxlen - 1 - len ? count : maxlen - 1 - len;
		if (n) {
			char *tmp = static_cast<char *>(kmalloc(n, GFP_KERNEL));
			if (!tmp)
				return -ENOMEM;
			if (copy_from_user(tmp, buffer, n)) {
				kfree(tmp);
				return -EFAULT;
			}
			for (size_t k = 0; k < n && tmp[k] && tmp[k] != '\n'; k++)
				data[len++] = tmp[k];
			kfree(tmp);
		}
		data[len] = 0;
		*ppos += (loff_t)count;
		return 0;
	}

	size_t len = strnlen(data, maxlen);
	if (*ppos > (loff_t)len) {
		*lenp = 0;
		return 0;
	}
	read_out out(buffer, *lenp);
	int err = out.put(data + *ppos, len - (size_t)*ppos);
	if (!err && out.left())
		err = out.put_char('\n');
	if (err)
		return err;
	*lenp = out.produced();
	*ppos += (loff_t)*lenp;
	return 0;
}

int proc_dointvec(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, static_cast<int *>(table->data), write, buffer, lenp, ppos,
				conv_int);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_proc_dointvec(table, static_cast<int *>(table->data), write, buffer, lenp, ppos,
				conv_minmax);
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, user_ptr<> buffer,
				  size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_proc_dointvec(table, static_cast<int *>(table->data), write, buffer, lenp, ppos,
				conv_jiffies);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, user_ptr<> buffer,
				 size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, static_cast<int *>(table->data), write, buffer, lenp, ppos,
				conv_userhz_jiffies);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_proc_dointvec(table, static_cast<int *>(table->data), write, buffer, lenp, ppos,
				conv_ms_jiffies);
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			   loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, user_ptr<> buffer,
				      size_t *lenp, loff_t *ppos)
{
	return do_proc_doulongvec_minmax(table, write, buffer, lenp, ppos, HZ, 1000);
}

/*
 * data holds the address of the bitmap pointer, maxlen its length in
 * bits.  Read: the set bits as "a" or "a-b" runs separated by commas, and
 * a newline.  Write: the same syntax; the bits replace the bitmap at
 * position 0 and are added to it elsewhere.
 */
int proc_do_large_bitmap(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			 loff_t *ppos)
{
	unsigned long *bitmap = table->data ? *static_cast<unsigned long **>(table->data) : nullptr;
	unsigned long bitmap_len = table->maxlen > 0 ? (unsigned long)table->maxlen : 0;
	if (!bitmap || !bitmap_len || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}

	if (!write) {
		read_out out(buffer, *lenp);
		int err = 0;
		unsigned long bit_b = 0;
		bool first = true;
		while (out.left()) {
			unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first && (err = out.put_char(',')))
				break;
			if ((err = out.put_long(bit_a, false)))
				break;
			if (bit_a != bit_b &&
			    ((err = out.put_char('-')) || (err = out.put_long(bit_b, false))))
				break;
			first = false;
			bit_b++;
		}
		if (!err)
			err = out.put_char('\n');
		if (err)
			return err;
		*lenp = out.produced();
		*ppos += (loff_t)*lenp;
		return 0;
	}

	static constexpr char tr_a[] = { '-', ',', '\n' };
	static constexpr char tr_b[] = { ',', '\n', 0 };
	write_text text;
	int err = text.fetch(buffer, *lenp);
	if (err)
		return err;
	size_t words = BITS_TO_LONGS(bitmap_len);
	unsigned long *tmp = static_cast<unsigned long *>(kzalloc(words * sizeof(long), GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;

	text.skip_char('\n');
	while (!err && text.left()) {
		unsigned long val_a, val_b;
		bool neg;
		char c = 0;
		err = text.get_long(&val_a, &neg, tr_a, sizeof(tr_a), &c);
		if (err)
			break;
		if (val_a >= bitmap_len || neg) {
			err = -EINVAL;
			break;
		}
		val_b = val_a;
		if (text.left())
			text.advance(1);
		if (c == '-') {
			c = 0;
			err = text.get_long(&val_b, &neg, tr_b, sizeof(tr_b), &c);
			if (err)
				break;
			if (val_b >= bitmap_len || neg || val_a > val_b) {
				err = -EINVAL;
				break;
			}
			if (text.left())
				text.advance(1);
		}
		bitmap_set(tmp, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
		text.skip_char('\n');
	}
	if (!err) {
		for (size_t i = 0; i < words; i++)
			bitmap[i] = *ppos ? bitmap[i] | tmp[i] : tmp[i];
		*lenp = text.consumed();
		*ppos += (loff_t)*lenp;
	}
	kfree(tmp);
	return err;
}

/* Every bit of the written number becomes a taint; none is ever cleared. */
int proc_taint(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long tmptaint = get_taint();
	ctl_table t = *table;
	t.data = &tmptaint;
	t.maxlen = sizeof(tmptaint);
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		for (unsigned int i = 0; i < BITS_PER_LONG && (tmptaint >> i); i++)
			if ((tmptaint >> i) & 1)
				add_taint(i, LOCKDEP_STILL_OK);
	return err;
}

/* The Ctrl-Alt-Del process, by the id the caller's namespace gives it. */
int proc_do_cad_pid(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
		    loff_t *ppos)
{
	int tmp = pid_vnr(cad_pid);
	int r = do_proc_dointvec(table, &tmp, write, buffer, lenp, ppos, conv_int);
	if (r || !write)
		return r;
	struct pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	put_pid(xchg(&cad_pid, new_pid));
	return 0;
}

/*
 * A name row: the entry points into the initial record; the same field
 * of the caller's record is read or written, under uts_sem.
 */
int proc_do_uts_string(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
		       loff_t *ppos)
{
	ctl_table t = *table;
	char *field = static_cast<char *>(table->data);
	t.data = reinterpret_cast<char *>(utsname()) +
		 (field - reinterpret_cast<char *>(&init_uts_ns.name));
	int r;
	if (write) {
		down_write(&uts_sem);
		r = proc_dostring(&t, write, buffer, lenp, ppos);
		up_write(&uts_sem);
	} else {
		down_read(&uts_sem);
		r = proc_dostring(&t, write, buffer, lenp, ppos);
		up_read(&uts_sem);
	}
	if (write && !r)
		proc_sys_poll_notify(table->poll);
	return r;
}

int elf_core_extra_phdrs(void)
{
	return 0;
}

size_t elf_core_extra_data_size(void)
{
	return 0;
}

} // extern "C"

/* The writeback tunables' handlers (mm/page-writeback.cpp, fs/fs-writeback.cpp, mm/backing-dev.cpp). */
extern "C" {
proc_handler dirty_background_ratio_handler;
proc_handler dirty_background_bytes_handler;
proc_handler dirty_ratio_handler;
proc_handler dirty_bytes_handler;
proc_handler dirty_writeback_centisecs_handler;
proc_handler dirtytime_interval_handler;
proc_handler nr_pdflush_threads_handler;
}

/* The other subsystems' special handlers (mm/, fs/, kernel/time/). */
extern "C" {
proc_handler overcommit_ratio_handler;
proc_handler overcommit_kbytes_handler;
proc_handler min_free_kbytes_sysctl_handler;
proc_handler lowmem_reserve_ratio_sysctl_handler;
proc_handler percpu_pagelist_fraction_sysctl_handler;
proc_handler proc_nr_inodes;
proc_handler proc_nr_dentry;
proc_handler timer_migration_handler;
}

/* The tables.  Bounds are variables because entries point at them. */
namespace {

int neg_one = -1;
int zero = 0;
int one = 1;
int two = 2;
int four = 4;
int ten_thousand = 10000;
int one_hundred = 100;
unsigned long one_ul = 1;
/* The smallest dirty limit in bytes: two pages. */
unsigned long dirty_bytes_min = 2 * PAGE_SIZE;
int max_overflow_id = 65535;
/* Read-only rows that show a constant. */
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

constinit ctl_table usermodehelper_table[] = {
	{
		.procname = "bset",
		.data = UMH_CAP_BSET,
		.maxlen = 2 * sizeof(unsigned long),
		.mode = 0600,
		.proc_handler = proc_cap_handler,
	},
	{
		.procname = "inheritable",
		.data = UMH_CAP_INHERITABLE,
		.maxlen = 2 * sizeof(unsigned long),
		.mode = 0600,
		.proc_handler = proc_cap_handler,
	},
	{},
};

constinit ctl_table kern_table[] = {
	{
		.procname = "sched_child_runs_first",
		.data = &sysctl_sched_child_runs_first,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "sched_rt_period_us",
		.data = &sysctl_sched_rt_period,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rt_handler,
	},
	{
		.procname = "sched_rt_runtime_us",
		.data = &sysctl_sched_rt_runtime,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rt_handler,
	},
	{
		.procname = "sched_rr_timeslice_ms",
		.data = &sched_rr_timeslice,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sched_rr_handler,
	},
	{
		.procname = "threads-max",
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = sysctl_max_threads,
	},
	{ .procname = "random", .mode = 0555, .child = random_table },
	{
		.procname = "panic",
		.data = &panic_timeout,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "tainted",
		.maxlen = sizeof(long),
		.mode = 0644,
		.proc_handler = proc_taint,
	},
	{
		.procname = "sysctl_writes_strict",
		.data = &sysctl_writes_strict,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &neg_one,
		.extra2 = &one,
	},
	{
		.procname = "print-fatal-signals",
		.data = &print_fatal_signals,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "ctrl-alt-del",
		.data = &C_A_D,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "modprobe",
		.data = &modprobe_path,
		.maxlen = KMOD_PATH_LEN,
		.mode = 0644,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "hotplug",
		.data = &uevent_helper,
		.maxlen = UEVENT_HELPER_PATH_LEN,
		.mode = 0644,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "cad_pid",
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_do_cad_pid,
	},
	{ .procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table },
	{
		.procname = "overflowuid",
		.data = &overflowuid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &max_overflow_id,
	},
	{
		.procname = "overflowgid",
		.data = &overflowgid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &max_overflow_id,
	},
	{
		.procname = "pid_max",
		.data = &pid_max,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pid_max_min,
		.extra2 = &pid_max_max,
	},
	{
		.procname = "panic_on_oops",
		.data = &panic_on_oops,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "printk",
		.data = &console_printk,
		.maxlen = 4 * sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "printk_ratelimit",
		.data = &printk_ratelimit_state.interval,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "printk_ratelimit_burst",
		.data = &printk_ratelimit_state.burst,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "printk_delay",
		.data = &printk_delay_msec,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &ten_thousand,
	},
	{
		.procname = "dmesg_restrict",
		.data = &dmesg_restrict,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax_sysadmin,
		.extra1 = &zero,
		.extra2 = &one,
	},
	{
		.procname = "kptr_restrict",
		.data = &kptr_restrict,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax_sysadmin,
		.extra1 = &zero,
		.extra2 = &two,
	},
	{
		.procname = "ngroups_max",
		.data = &ngroups_max,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "cap_last_cap",
		.data = &cap_last_cap,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "randomize_va_space",
		.data = &randomize_va_space,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "max_lock_depth",
		.data = &max_lock_depth,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "poweroff_cmd",
		.data = &poweroff_cmd,
		.maxlen = POWEROFF_CMD_LEN,
		.mode = 0644,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "panic_on_warn",
		.data = &panic_on_warn,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &one,
	},
	{
		.procname = "timer_migration",
		.data = &sysctl_timer_migration,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = timer_migration_handler,
	},
	{},
};

constinit ctl_table vm_table[] = {
	{
		.procname = "overcommit_memory",
		.data = &sysctl_overcommit_memory,
		.maxlen = sizeof(sysctl_overcommit_memory),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &two,
	},
	{
		.procname = "overcommit_ratio",
		.data = &sysctl_overcommit_ratio,
		.maxlen = sizeof(sysctl_overcommit_ratio),
		.mode = 0644,
		.proc_handler = overcommit_ratio_handler,
	},
	{
		.procname = "overcommit_kbytes",
		.data = &sysctl_overcommit_kbytes,
		.maxlen = sizeof(sysctl_overcommit_kbytes),
		.mode = 0644,
		.proc_handler = overcommit_kbytes_handler,
	},
	{
		.procname = "page-cluster",
		.data = &page_cluster,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "dirty_background_ratio",
		.data = &dirty_background_ratio,
		.maxlen = sizeof(dirty_background_ratio),
		.mode = 0644,
		.proc_handler = dirty_background_ratio_handler,
		.extra1 = &zero,
		.extra2 = &one_hundred,
	},
	{
		.procname = "dirty_background_bytes",
		.data = &dirty_background_bytes,
		.maxlen = sizeof(dirty_background_bytes),
		.mode = 0644,
		.proc_handler = dirty_background_bytes_handler,
		.extra1 = &one_ul,
	},
	{
		.procname = "dirty_ratio",
		.data = &vm_dirty_ratio,
		.maxlen = sizeof(vm_dirty_ratio),
		.mode = 0644,
		.proc_handler = dirty_ratio_handler,
		.extra1 = &zero,
		.extra2 = &one_hundred,
	},
	{
		.procname = "dirty_bytes",
		.data = &vm_dirty_bytes,
		.maxlen = sizeof(vm_dirty_bytes),
		.mode = 0644,
		.proc_handler = dirty_bytes_handler,
		.extra1 = &dirty_bytes_min,
	},
	{
		.procname = "dirty_writeback_centisecs",
		.data = &dirty_writeback_interval,
		.maxlen = sizeof(dirty_writeback_interval),
		.mode = 0644,
		.proc_handler = dirty_writeback_centisecs_handler,
	},
	{
		.procname = "dirty_expire_centisecs",
		.data = &dirty_expire_interval,
		.maxlen = sizeof(dirty_expire_interval),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "dirtytime_expire_seconds",
		.data = &dirtytime_expire_interval,
		.maxlen = sizeof(dirtytime_expire_interval),
		.mode = 0644,
		.proc_handler = dirtytime_interval_handler,
		.extra1 = &zero,
	},
	{
		.procname = "nr_pdflush_threads",
		.mode = 0444,
		.proc_handler = nr_pdflush_threads_handler,
	},
	{
		.procname = "lowmem_reserve_ratio",
		.data = &sysctl_lowmem_reserve_ratio,
		.maxlen = sizeof(sysctl_lowmem_reserve_ratio),
		.mode = 0644,
		.proc_handler = lowmem_reserve_ratio_sysctl_handler,
	},
	{
		.procname = "drop_caches",
		.data = &sysctl_drop_caches,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = drop_caches_sysctl_handler,
		.extra1 = &one,
		.extra2 = &four,
	},
	{
		.procname = "min_free_kbytes",
		.data = &min_free_kbytes,
		.maxlen = sizeof(min_free_kbytes),
		.mode = 0644,
		.proc_handler = min_free_kbytes_sysctl_handler,
		.extra1 = &zero,
	},
	{
		.procname = "percpu_pagelist_fraction",
		.data = &percpu_pagelist_fraction,
		.maxlen = sizeof(percpu_pagelist_fraction),
		.mode = 0644,
		.proc_handler = percpu_pagelist_fraction_sysctl_handler,
		.extra1 = &zero,
	},
	{
		.procname = "max_map_count",
		.data = &sysctl_max_map_count,
		.maxlen = sizeof(sysctl_max_map_count),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "laptop_mode",
		.data = &laptop_mode,
		.maxlen = sizeof(laptop_mode),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "block_dump",
		.data = &block_dump,
		.maxlen = sizeof(block_dump),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "vfs_cache_pressure",
		.data = &sysctl_vfs_cache_pressure,
		.maxlen = sizeof(sysctl_vfs_cache_pressure),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "legacy_va_layout",
		.data = &sysctl_legacy_va_layout,
		.maxlen = sizeof(sysctl_legacy_va_layout),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
	},
	{
		.procname = "stat_interval",
		.data = &sysctl_stat_interval,
		.maxlen = sizeof(sysctl_stat_interval),
		.mode = 0644,
		.proc_handler = proc_dointvec_jiffies,
	},
	{
		.procname = "mmap_min_addr",
		.data = &dac_mmap_min_addr,
		.maxlen = sizeof(unsigned long),
		.mode = 0644,
		.proc_handler = mmap_min_addr_handler,
	},
	{
		.procname = "user_reserve_kbytes",
		.data = &sysctl_user_reserve_kbytes,
		.maxlen = sizeof(sysctl_user_reserve_kbytes),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "admin_reserve_kbytes",
		.data = &sysctl_admin_reserve_kbytes,
		.maxlen = sizeof(sysctl_admin_reserve_kbytes),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{},
};

constinit ctl_table fs_table[] = {
	{
		.procname = "inode-nr",
		.data = &inodes_stat,
		.maxlen = 2 * sizeof(long),
		.mode = 0444,
		.proc_handler = proc_nr_inodes,
	},
	{
		.procname = "inode-state",
		.data = &inodes_stat,
		.maxlen = 7 * sizeof(long),
		.mode = 0444,
		.proc_handler = proc_nr_inodes,
	},
	{
		.procname = "file-nr",
		.data = &files_stat,
		.maxlen = sizeof(files_stat),
		.mode = 0444,
		.proc_handler = proc_nr_files,
	},
	{
		.procname = "file-max",
		.data = &files_stat.max_files,
		.maxlen = sizeof(files_stat.max_files),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "nr_open",
		.data = &sysctl_nr_open,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &sysctl_nr_open_min,
		.extra2 = &sysctl_nr_open_max,
	},
	{
		.procname = "dentry-state",
		.data = &dentry_stat,
		.maxlen = 6 * sizeof(long),
		.mode = 0444,
		.proc_handler = proc_nr_dentry,
	},
	{
		.procname = "overflowuid",
		.data = &fs_overflowuid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &max_overflow_id,
	},
	{
		.procname = "overflowgid",
		.data = &fs_overflowgid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &max_overflow_id,
	},
	{ .procname = "epoll", .mode = 0555, .child = epoll_table },
	{
		.procname = "protected_symlinks",
		.data = &sysctl_protected_symlinks,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &one,
	},
	{
		.procname = "protected_hardlinks",
		.data = &sysctl_protected_hardlinks,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &one,
	},
	{
		.procname = "pipe-max-size",
		.data = &pipe_max_size,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = pipe_proc_fn,
		.extra1 = &pipe_min_size,
		.extra2 = &pipe_max_size_limit,
	},
	{},
};

constinit ctl_table debug_table[] = {
	{
		.procname = "exception-trace",
		.data = &show_unhandled_signals,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};
constinit ctl_table dev_table[] = { {} };

constinit ctl_table_poll hostname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait),
};
constinit ctl_table_poll domainname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait),
};

/* Indexed by uts_proc. */
constinit ctl_table uts_kern_table[] = {
	{
		.procname = "ostype",
		.data = init_uts_ns.name.sysname,
		.maxlen = sizeof(init_uts_ns.name.sysname),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "osrelease",
		.data = init_uts_ns.name.release,
		.maxlen = sizeof(init_uts_ns.name.release),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "version",
		.data = init_uts_ns.name.version,
		.maxlen = sizeof(init_uts_ns.name.version),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "hostname",
		.data = init_uts_ns.name.nodename,
		.maxlen = sizeof(init_uts_ns.name.nodename),
		.mode = 0644,
		.proc_handler = proc_do_uts_string,
		.poll = &hostname_poll,
	},
	{
		.procname = "domainname",
		.data = init_uts_ns.name.domainname,
		.maxlen = sizeof(init_uts_ns.name.domainname),
		.mode = 0644,
		.proc_handler = proc_do_uts_string,
		.poll = &domainname_poll,
	},
	{},
};

} // namespace

extern "C" {

constinit struct ctl_table sysctl_base_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = kern_table },
	{ .procname = "vm", .mode = 0555, .child = vm_table },
	{ .procname = "fs", .mode = 0555, .child = fs_table },
	{ .procname = "debug", .mode = 0555, .child = debug_table },
	{ .procname = "dev", .mode = 0555, .child = dev_table },
	{},
};

constinit struct ctl_table uts_root_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = uts_kern_table },
	{},
};

int sysctl_init(void)
{
	/* Nothing can go on without the base table. */
	(void)register_sysctl_table(sysctl_base_table);
	return 0;
}

void uts_proc_notify(enum uts_proc proc)
{
	proc_sys_poll_notify(uts_kern_table[proc].poll);
}

} // extern "C"

namespace {

int __init utsname_sysctl_init(void)
{
	(void)register_sysctl_table(uts_root_table);
	return 0;
}
device_initcall(utsname_sysctl_init);

} // namespace
