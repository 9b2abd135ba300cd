/*
 * The entropy pools.  Unpredictable events are mixed into three pools of
 * state words; each pool keeps an estimate, in eighths of a bit, of how
 * much unpredictability it holds.  Output is drawn by hashing a pool with
 * SHA-1 and folding the hash; the output pools refill themselves from the
 * input pool.  Until the non-blocking pool has had more than 128 bits
 * credited, event input goes to it directly, so that early readers get
 * something better than the start-up seed.
 *
 * Each pool's lock (interrupts off) covers mixing and the hash pass; the
 * entropy count changes only by compare-and-exchange.  The interrupt path
 * only tries a pool's lock, so interrupt context never spins on a pool.
 */
#include "random.h"

#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cryptohash.h>
#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/percpu.h>
#include <vexor/poll.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/random.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/timekeeping.h>
#include <vexor/utsname.h>
#include <vexor/wait.h>

#include <asm/page.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/random.h>

namespace {

constexpr int entropy_shift = 3;
constexpr int extract_size = 10;
constexpr size_t sec_xfer_size = 512;

constexpr struct poolinfo poolinfo_table[2] = {
	/* input: 4096 bits, taps 104, 76, 51, 25, 1 */
	{ 12, 128, 512, 4096, 32768, 104, 76, 51, 25, 1 },
	/* output: 1024 bits, taps 26, 19, 14, 7, 1 */
	{ 10, 32, 128, 1024, 8192, 26, 19, 14, 7, 1 },
};

constexpr u32 twist_table[8] = {
	0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
	0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278,
};

/* Thresholds in bits, tuned through kernel.random in /proc/sys. */
int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 896;
int random_min_urandom_seed = 60;
int sysctl_poolsize = 4096;

/* Owners of open "random" and "urandom" files that asked for SIGIO. */
constinit struct fasync_struct *fasync;

constinit u32 input_pool_data[128];
constinit u32 blocking_pool_data[32];
constinit u32 nonblocking_pool_data[32];

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
DECLARE_WAIT_QUEUE_HEAD(urandom_init_wait);

constinit DEFINE_SPINLOCK(random_ready_list_lock);
constinit LIST_HEAD(random_ready_list);

/* The output pool that the input pool pushes to next. */
struct entropy_store *push_marker = &blocking_pool;

struct timer_rand_state {
	unsigned long last_time;
	long last_delta, last_delta2;
	unsigned int dont_count_entropy : 1;
};

/* The tick counter's start value, so that the first deltas are large. */
constexpr unsigned long initial_jiffies = 0xfffb6c20ul;

struct timer_rand_state input_timer_state = { initial_jiffies, 0, 0, 0 };

struct fast_pool {
	u32 pool[4];
	unsigned long last;
	u16 reg_idx;
	u8 count;
};

DEFINE_PER_CPU(struct fast_pool, irq_randomness);
DEFINE_PER_CPU(u32[MD5_DIGEST_WORDS], get_random_int_hash);
u32 random_int_secret[MD5_MESSAGE_WORDS];

constexpr u32 rol32(u32 w, unsigned int s)
{
	s &= 31;
	return s ? (w << s) | (w >> (32 - s)) : w;
}

constexpr int pool_size(const struct entropy_store *r)
{
	return r->poolinfo->poolfracbits;
}

int entropy_bits(const struct entropy_store *r)
{
	return __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED) >> entropy_shift;
}

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	const unsigned int wordmask = (unsigned int)r->poolinfo->poolwords - 1;
	const unsigned int tap1 = (unsigned int)r->poolinfo->tap1, tap2 = (unsigned int)r->poolinfo->tap2,
			   tap3 = (unsigned int)r->poolinfo->tap3, tap4 = (unsigned int)r->poolinfo->tap4,
			   tap5 = (unsigned int)r->poolinfo->tap5;
	unsigned int i = r->add_ptr;
	unsigned int rot = r->input_rotate;
	const auto *bytes = static_cast<const s8 *>(in);

	while (nbytes--) {
		u32 w = rol32((u32)(s32)*bytes++, rot);
		i = (i - 1) & wordmask;
		w ^= r->pool[i];
		w ^= r->pool[(i + tap1) & wordmask];
		w ^= r->pool[(i + tap2) & wordmask];
		w ^= r->pool[(i + tap3) & wordmask];
		w ^= r->pool[(i + tap4) & wordmask];
		w ^= r->pool[(i + tap5) & wordmask];
		r->pool[i] = (w >> 3) ^ twist_table[w & 7];
		/* A wrap of the add position rotates further, so words do not line up. */
		rot = (rot + (i ? 7 : 14)) & 31;
	}
	r->input_rotate = (u16)rot;
	r->add_ptr = (u16)i;
}

void process_random_ready_list()
{
	unsigned long flags;
	spin_lock_irqsave(&random_ready_list_lock, flags);
	struct random_ready_callback *rdy, *tmp;
	list_for_each_entry_safe(rdy, tmp, &random_ready_list, list) {
		list_del_init(&rdy->list);
		rdy->func(rdy);
	}
	spin_unlock_irqrestore(&random_ready_list_lock, flags);
}

/* How many bytes r may give; the count is debited by what it grants. */
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
	size_t ibytes;
	for (;;) {
		const int orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
		int entropy_count = orig;
		ibytes = nbytes;
		if (r->limit) {
			int have_bytes = entropy_count >> (entropy_shift + 3);
			have_bytes -= reserved;
			if (have_bytes < 0)
				have_bytes = 0;
			if (ibytes > (size_t)have_bytes)
				ibytes = (size_t)have_bytes;
		}
		if (ibytes < (size_t)min)
			ibytes = 0;
		if (unlikely(entropy_count < 0)) {
			pr_warn("random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
			WARN_ON(1);
			entropy_count = 0;
		}
		const size_t nfrac = ibytes << (entropy_shift + 3);
		if ((size_t)entropy_count > nfrac)
			entropy_count -= (int)nfrac;
		else
			entropy_count = 0;
		if (cmpxchg(&r->entropy_count, orig, entropy_count) == orig)
			break;
	}
	if (ibytes && entropy_bits(r) < random_write_wakeup_bits) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&fasync, SIGIO, POLL_OUT);
	}
	return ibytes;
}

/* One 10-byte block: hash the whole pool, stir the hash back in, fold it. */
void extract_buf(struct entropy_store *r, u8 *out)
{
	u32 hash[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];
	unsigned long flags;

	sha_init(hash);
	spin_lock_irqsave(&r->lock, flags);
	for (int i = 0; i < r->poolinfo->poolwords; i += 16)
		sha_transform(hash, r->pool + i, workspace);
	/* Backtracking protection: the next output depends on this one's hash. */
	_mix_pool_bytes(r, hash, sizeof(hash));
	spin_unlock_irqrestore(&r->lock, flags);
	memzero_explicit(workspace, sizeof(workspace));

	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= rol32(hash[2], 16);
	memcpy(out, hash, extract_size);
	memzero_explicit(hash, sizeof(hash));
}

void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[32];
	const int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
	int bytes = (int)nbytes;

	if (bytes < random_read_wakeup_bits / 8)
		bytes = random_read_wakeup_bits / 8;
	if (bytes > (int)sizeof(tmp))
		bytes = (int)sizeof(tmp);
	bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_bits / 8, rsvd_bytes);
	mix_pool_bytes(r, tmp, bytes);
	credit_entropy_bits(r, bytes * 8);
}

/* Refill an output pool from its source when it cannot cover nbytes. */
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	const int count = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
	if (!r->pull || (size_t)count >= (nbytes << (entropy_shift + 3)) || count > pool_size(r))
		return;
	if (r->limit == 0 && random_min_urandom_seed) {
		const unsigned long now = jiffies;
		if (time_before(now, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ))
			return;
		r->last_pulled = now;
	}
	_xfer_secondary_pool(r, nbytes);
}

void push_to_pool(struct work_item *work)
{
	struct entropy_store *r = container_of(work, struct entropy_store, push_work);
	_xfer_secondary_pool(r, (size_t)(random_read_wakeup_bits / 8));
}

ssize_t extract_entropy_user(struct entropy_store *r, user_ptr<> buf, size_t nbytes)
{
	ssize_t ret = 0;
	u8 tmp[extract_size];
	const bool large_request = nbytes > 256;

	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);
	while (nbytes) {
		if (large_request && need_resched()) {
			if (signal_pending(current)) {
				if (ret == 0)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		extract_buf(r, tmp);
		const size_t i = nbytes < (size_t)extract_size ? nbytes : (size_t)extract_size;
		if (copy_to_user(buf, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		buf = buf + i;
		ret += (ssize_t)i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

ssize_t random_read_common(bool nonblock, user_ptr<> buf, size_t nbytes)
{
	if (nbytes == 0)
		return 0;
	if (nbytes > sec_xfer_size)
		nbytes = sec_xfer_size;
	for (;;) {
		const ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
		if (n != 0)
			return n;
		if (nonblock)
			return -EAGAIN;
		(void)wait_event_interruptible(random_read_wait,
					       entropy_bits(&input_pool) >= random_read_wakeup_bits);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

ssize_t urandom_read_common(user_ptr<> buf, size_t nbytes)
{
	static bool warned;
	if (unlikely(!nonblocking_pool.initialized) && !warned) {
		warned = true;
		printk(KERN_NOTICE "random: %s urandom read with %d bits of entropy available\n", current->comm,
		       nonblocking_pool.entropy_total);
	}
	const size_t max = 0x7fffffffu >> (entropy_shift + 3);
	if (nbytes > max)
		nbytes = max;
	return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

/* Mixes count bytes of user memory into r, 64 at a time; credits nothing. */
int write_pool(struct entropy_store *r, user_ptr<const void> buffer, size_t count)
{
	u32 buf[16];

	while (count > 0) {
		const size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		count -= bytes;
		buffer = buffer + bytes;
		mix_pool_bytes(r, buf, (int)bytes);
		cond_resched();
	}
	return 0;
}

ssize_t random_read(struct file *file, user_ptr<> buf, size_t nbytes, loff_t *)
{
	return random_read_common(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(struct file *, user_ptr<> buf, size_t nbytes, loff_t *)
{
	return urandom_read_common(buf, nbytes);
}

ssize_t random_write(struct file *, user_ptr<const void> buffer, size_t count, loff_t *)
{
	int ret = write_pool(&blocking_pool, buffer, count);
	if (ret)
		return ret;
	ret = write_pool(&nonblocking_pool, buffer, count);
	if (ret)
		return ret;
	return (ssize_t)count;
}

unsigned int random_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	unsigned int mask = 0;
	if (entropy_bits(&input_pool) >= random_read_wakeup_bits)
		mask |= POLLIN | POLLRDNORM;
	if (entropy_bits(&input_pool) < random_write_wakeup_bits)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

/* A credit from user space, kept within what the estimate's arithmetic can take. */
void credit_entropy_bits_safe(struct entropy_store *r, int nbits)
{
	constexpr int nbits_max = (int)(~0u >> (entropy_shift + 1));
	if (nbits > nbits_max)
		nbits = nbits_max;
	if (nbits < -nbits_max)
		nbits = -nbits_max;
	credit_entropy_bits(r, nbits);
}

long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	user_ptr<int> p(arg);
	int ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		ent_count = entropy_bits(&input_pool);
		if (copy_to_user(p, &ent_count, sizeof(ent_count)))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&ent_count, p, sizeof(ent_count)))
			return -EFAULT;
		credit_entropy_bits_safe(&input_pool, ent_count);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int head[2];
		if (copy_from_user(head, p, sizeof(head)))
			return -EFAULT;
		if (head[0] < 0)
			return -EINVAL;
		const int ret = write_pool(&input_pool, user_ptr<const void>(arg + sizeof(head)), (size_t)(unsigned int)head[1]);
		if (ret < 0)
			return ret;
		credit_entropy_bits_safe(&input_pool, head[0]);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		__atomic_store_n(&input_pool.entropy_count, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&nonblocking_pool.entropy_count, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&blocking_pool.entropy_count, 0, __ATOMIC_RELAXED);
		return 0;
	default:
		return -EINVAL;
	}
}

int random_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &fasync);
}

int proc_do_entropy(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int entropy_count = __atomic_load_n(static_cast<int *>(table->data), __ATOMIC_RELAXED) >> entropy_shift;
	struct ctl_table fake_table = {};
	fake_table.data = &entropy_count;
	fake_table.maxlen = sizeof(entropy_count);
	return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

constinit unsigned char sysctl_bootid[16];
constinit DEFINE_SPINLOCK(bootid_spinlock);

/* A fresh UUID for an entry without data; the boot id, made at its first read, otherwise. */
int proc_do_uuid(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	unsigned char tmp_uuid[16];
	auto *uuid = static_cast<unsigned char *>(table->data);
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_lock(&bootid_spinlock);
		/* A made UUID always has the variant bit in byte 8. */
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock(&bootid_spinlock);
	}
	char buf[64];
	snprintf(buf, sizeof(buf), "%pU", uuid);
	struct ctl_table fake_table = {};
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

int min_read_thresh = 8, min_write_thresh = 0;
int max_read_thresh = 1024;	/* the output pools' size in bits */
int max_write_thresh = 4096;	/* the input pool's */

void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	struct {
		u32 jiffies;
		u32 cycles;
		u32 num;
	} sample;

	preempt_disable();
	sample.jiffies = (u32)jiffies;
	sample.cycles = random_get_entropy();
	sample.num = num;
	struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
	mix_pool_bytes(r, &sample, sizeof(sample));

	if (!state->dont_count_entropy) {
		long delta = (long)(sample.jiffies - state->last_time);
		state->last_time = sample.jiffies;
		long delta2 = delta - state->last_delta;
		state->last_delta = delta;
		long delta3 = delta2 - state->last_delta2;
		state->last_delta2 = delta2;
		if (delta < 0)
			delta = -delta;
		if (delta2 < 0)
			delta2 = -delta2;
		if (delta3 < 0)
			delta3 = -delta3;
		if (delta > delta2)
			delta = delta2;
		if (delta > delta3)
			delta = delta3;
		const int bits = fls((unsigned int)delta >> 1);
		credit_entropy_bits(r, bits < 11 ? bits : 11);
	}
	preempt_enable();
}

void fast_mix(struct fast_pool *f)
{
	u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];
	for (int round = 0; round < 2; round++) {
		a += b;
		c += d;
		b = rol32(b, 6);
		d = rol32(d, 27);
		d ^= a;
		b ^= c;
		a += b;
		c += d;
		b = rol32(b, 16);
		d = rol32(d, 14);
		d ^= a;
		b ^= c;
	}
	f->pool[0] = a;
	f->pool[1] = b;
	f->pool[2] = c;
	f->pool[3] = d;
	f->count++;
}

void init_std_data(struct entropy_store *r)
{
	const ktime_t now = ktime_get_real();
	r->last_pulled = jiffies;
	mix_pool_bytes(r, &now, sizeof(now));
	for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(u32)) {
		const u32 rv = random_get_entropy();
		mix_pool_bytes(r, &rv, sizeof(rv));
	}
	mix_pool_bytes(r, utsname(), sizeof(struct new_utsname));
}

int __init rand_initialize()
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
	return 0;
}
early_initcall(rand_initialize);

} // namespace

extern "C" {

/* A pool record at start-up: empty estimate, nothing credited yet. */
#define ENTROPY_STORE(var, info, data, source, limited)                                      \
	{                                                                                    \
		.poolinfo = (info), .pool = (data), .name = #var,     \
		.pull = (source),                                                            \
		.push_work = { WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(var##_pool.push_work.entry), \
			       push_to_pool },                                               \
		.last_pulled = 0, .lock = __SPIN_LOCK_UNLOCKED(var##_pool.lock), .add_ptr = 0, \
		.input_rotate = 0, .entropy_count = 0, .entropy_total = 0, .initialized = 0,  \
		.limit = (limited),                                                          \
	}

constinit struct entropy_store input_pool =
	ENTROPY_STORE(input, &poolinfo_table[0], input_pool_data, nullptr, 1);
constinit struct entropy_store blocking_pool =
	ENTROPY_STORE(blocking, &poolinfo_table[1], blocking_pool_data, &input_pool, 1);
constinit struct entropy_store nonblocking_pool =
	ENTROPY_STORE(nonblocking, &poolinfo_table[1], nonblocking_pool_data, &input_pool, 0);

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	unsigned long flags;
	spin_lock_irqsave(&r->lock, flags);
	_mix_pool_bytes(r, in, nbytes);
	spin_unlock_irqrestore(&r->lock, flags);
}

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
	const int capacity = pool_size(r);
	const int nfrac = nbits << entropy_shift;
	int entropy_count;

	if (!nbits)
		return;
	for (;;) {
		const int orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
		entropy_count = orig;
		if (nfrac < 0) {
			entropy_count += nfrac;
		} else {
			/*
			 * Credit only part of the remaining room at a time: the
			 * closer to full, the less each bit of input is worth.
			 */
			int pnfrac = nfrac;
			const unsigned int s = (unsigned int)r->poolinfo->poolbitshift + entropy_shift + 2;
			do {
				const unsigned int anfrac = (unsigned int)(pnfrac < capacity / 2 ? pnfrac : capacity / 2);
				const unsigned int add =
					((unsigned int)(capacity - entropy_count) * anfrac * 3) >> s;
				entropy_count += (int)add;
				pnfrac -= (int)anfrac;
			} while (unlikely(entropy_count < capacity - 2 && pnfrac));
		}
		if (unlikely(entropy_count < 0)) {
			pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
			WARN_ON(1);
			entropy_count = 0;
		} else if (entropy_count > capacity) {
			entropy_count = capacity;
		}
		if (cmpxchg(&r->entropy_count, orig, entropy_count) == orig)
			break;
	}

	r->entropy_total += nbits;
	if (!r->initialized && r->entropy_total > 128) {
		r->initialized = 1;
		r->entropy_total = 0;
		if (r == &nonblocking_pool) {
			prandom_reseed_late();
			process_random_ready_list();
			wake_up_all(&urandom_init_wait);
			printk(KERN_NOTICE "random: %s pool is initialized\n", r->name);
		}
	}

	if (r == &input_pool) {
		const int bits = entropy_count >> entropy_shift;
		if (bits >= random_read_wakeup_bits) {
			wake_up_interruptible(&random_read_wait);
			kill_fasync(&fasync, SIGIO, POLL_IN);
		}
		/* Plenty in the input pool: push some to the output pool that needs it. */
		if (bits > random_write_wakeup_bits && r->initialized &&
		    r->entropy_total >= 2 * random_read_wakeup_bits) {
			struct entropy_store *other = push_marker == &blocking_pool ? &nonblocking_pool : &blocking_pool;
			if (other->entropy_count <= 3 * pool_size(other) / 4)
				push_marker = other;
			if (push_marker->entropy_count <= 3 * pool_size(push_marker) / 4) {
				schedule_work(&push_marker->push_work);
				r->entropy_total = 0;
			}
		}
	}
}

ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	ssize_t ret = 0;
	u8 tmp[extract_size];
	auto *out = static_cast<u8 *>(buf);

	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	while (nbytes) {
		extract_buf(r, tmp);
		const size_t i = nbytes < (size_t)extract_size ? nbytes : (size_t)extract_size;
		memcpy(out, tmp, i);
		nbytes -= i;
		out += i;
		ret += (ssize_t)i;
	}
	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

void add_device_randomness(const void *buf, unsigned int size)
{
	const u32 time = random_get_entropy() ^ (u32)jiffies;
	unsigned long flags;

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&input_pool, buf, (int)size);
	_mix_pool_bytes(&input_pool, &time, sizeof(time));
	spin_unlock_irqrestore(&input_pool.lock, flags);

	spin_lock_irqsave(&nonblocking_pool.lock, flags);
	_mix_pool_bytes(&nonblocking_pool, buf, (int)size);
	_mix_pool_bytes(&nonblocking_pool, &time, sizeof(time));
	spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	/* Auto-repeat sends the same value again: it tells nothing new. */
	if (value == last_value)
		return;
	last_value = (unsigned char)value;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_interrupt_randomness(int irq, int irq_flags)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	const unsigned long now = jiffies;
	/* The interrupted address is not recorded for interrupts: take the caller's. */
	const u32 ip = (u32)(unsigned long)__builtin_return_address(0);
	const u32 cycles = random_get_entropy();

	fast_pool->pool[0] ^= cycles ^ (u32)irq;
	fast_pool->pool[1] ^= (u32)now;
	fast_pool->pool[2] ^= ip;
	fast_mix(fast_pool);

	if (fast_pool->count < 64 && !time_after(now, fast_pool->last + HZ))
		return;

	struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
	if (!spin_trylock(&r->lock))
		return;
	fast_pool->last = now;
	_mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool));
	spin_unlock(&r->lock);
	fast_pool->count = 0;
	/* One bit per spill: the timing of interrupts is only partly unknown. */
	credit_entropy_bits(r, 1);
	(void)irq_flags;
}

void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy)
{
	(void)wait_event_interruptible(random_write_wait, kthread_should_stop() ||
					       entropy_bits(&input_pool) <= random_write_wakeup_bits);
	mix_pool_bytes(&input_pool, buffer, (int)count);
	credit_entropy_bits(&input_pool, (int)entropy);
}

void get_random_bytes(void *buf, int nbytes)
{
	(void)extract_entropy(&nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}

/* The processor has no random instruction: the pool is all there is. */
void get_random_bytes_arch(void *buf, int nbytes)
{
	get_random_bytes(buf, nbytes);
}

void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	uuid_out[6] = (unsigned char)((uuid_out[6] & 0x0f) | 0x40);
	uuid_out[8] = (unsigned char)((uuid_out[8] & 0x3f) | 0x80);
}

int random_int_secret_init(void)
{
	get_random_bytes(random_int_secret, sizeof(random_int_secret));
	return 0;
}

unsigned int get_random_int(void)
{
	u32 *hash = get_cpu_var(get_random_int_hash);
	hash[0] += (u32)current->pid + (u32)jiffies + random_get_entropy();
	md5_transform(hash, random_int_secret);
	const unsigned int ret = hash[0];
	put_cpu_var(get_random_int_hash);
	return ret;
}

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	const unsigned long range = end - len - start;
	return (get_random_int() % range + start + PAGE_SIZE - 1) & PAGE_MASK;
}

/*
 * Loadable modules do not exist yet, so every callback's owner is built
 * in and cannot go away: there is nothing to pin.
 */
int add_random_ready_callback(struct random_ready_callback *rdy)
{
	if (nonblocking_pool.initialized)
		return -EALREADY;

	unsigned long flags;
	int err = -EALREADY;
	spin_lock_irqsave(&random_ready_list_lock, flags);
	if (!nonblocking_pool.initialized) {
		list_add(&rdy->list, &random_ready_list);
		err = 0;
	}
	spin_unlock_irqrestore(&random_ready_list_lock, flags);
	return err;
}

void del_random_ready_callback(struct random_ready_callback *rdy)
{
	unsigned long flags;
	spin_lock_irqsave(&random_ready_list_lock, flags);
	if (!list_empty(&rdy->list))
		list_del_init(&rdy->list);
	spin_unlock_irqrestore(&random_ready_list_lock, flags);
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

constinit struct ctl_table random_table[] = {
	{
		.procname = "poolsize",
		.data = &sysctl_poolsize,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "entropy_avail",
		.data = &input_pool.entropy_count,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_do_entropy,
	},
	{
		.procname = "read_wakeup_threshold",
		.data = &random_read_wakeup_bits,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &min_read_thresh,
		.extra2 = &max_read_thresh,
	},
	{
		.procname = "write_wakeup_threshold",
		.data = &random_write_wakeup_bits,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &min_write_thresh,
		.extra2 = &max_write_thresh,
	},
	{
		.procname = "urandom_min_reseed_secs",
		.data = &random_min_urandom_seed,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "boot_id",
		.data = &sysctl_bootid,
		.maxlen = 16,
		.mode = 0444,
		.proc_handler = proc_do_uuid,
	},
	{
		.procname = "uuid",
		.maxlen = 16,
		.mode = 0444,
		.proc_handler = proc_do_uuid,
	},
	{},
};

long sys_getrandom(unsigned long buf, unsigned long count, unsigned int flags)
{
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
		return -EINVAL;
	if (count > 0x7fffffffu)
		count = 0x7fffffffu;
	if (flags & GRND_RANDOM)
		return random_read_common(flags & GRND_NONBLOCK, user_ptr<>(buf), count);
	if (unlikely(!nonblocking_pool.initialized)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		(void)wait_event_interruptible(urandom_init_wait, nonblocking_pool.initialized);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
	return urandom_read_common(user_ptr<>(buf), count);
}

} // extern "C"
