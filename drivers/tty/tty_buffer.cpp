/*
 * Flip buffers: the chain of buffers a driver fills with received
 * characters (in interrupt context too) and the worker that hands them to
 * the line discipline.  One producer touches only the tail and publishes
 * with commit and next; one consumer advances the head.  Memory per port
 * is bounded by mem_limit.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_flip.h>

#include <asm/barrier.h>
#include <asm/cmpxchg.h>

namespace {

constexpr int TTYB_MIN_MEM_LIMIT = 256;

template <typename T>
inline T load_once(T *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

template <typename T>
inline void store_once(T *p, T v)
{
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

void tty_buffer_reset(struct tty_buffer *p, int size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

/* A buffer for size characters, never sleeping; none over the limit or without memory. */
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, int size)
{
	struct llist_node *free;
	struct tty_buffer *p;

	size = (size + TTYB_ALIGN - 1) & ~(TTYB_ALIGN - 1);
	if (size <= TTYB_SMALL) {
		free = llist_del_first(&port->buf.free);
		if (free) {
			p = llist_entry(free, struct tty_buffer, free);
			goto found;
		}
	}
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = static_cast<struct tty_buffer *>(kmalloc(sizeof(*p) + 2 * size, GFP_ATOMIC));
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add(size, &port->buf.mem_used);
	return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > TTYB_SMALL)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

/*
 * Room for size characters at the tail, with a flag array unless flags
 * is TTYB_NORMAL; a new tail is linked only after the old one's commit.
 */
int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail, *n;
	int left, change;

	if (b->flags & TTYB_NORMAL)
		left = 2 * b->size - b->used;
	else
		left = b->size - b->used;

	change = (b->flags & TTYB_NORMAL) && (~flags & TTYB_NORMAL);
	if (change || left < (int)size) {
		n = tty_buffer_alloc(port, (int)size);
		if (n) {
			n->flags = flags;
			buf->tail = n;
			store_once(&b->commit, b->used);
			smp_wmb();
			store_once(&b->next, n);
		} else if (change) {
			size = 0;
		} else {
			size = left;
		}
	}
	return (int)size;
}

/* A pty reader learns once that its closed peer's data has all been handed over. */
void check_other_closed(struct tty_struct *tty)
{
	unsigned long flags = load_once(&tty->flags), old;

	while (test_bit(TTY_OTHER_CLOSED, &flags) && !test_bit(TTY_OTHER_DONE, &flags)) {
		old = cmpxchg(&tty->flags, flags, flags | (1UL << TTY_OTHER_DONE));
		if (old == flags) {
			wake_up_interruptible(&tty->read_wait);
			break;
		}
		flags = old;
	}
}

int receive_buf(struct tty_ldisc *ld, struct tty_buffer *head, int count)
{
	unsigned char *p = char_buf_ptr(head, head->read);
	char *f = (head->flags & TTYB_NORMAL) ? nullptr : flag_buf_ptr(head, head->read);

	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	count = min_t(int, count, ld->tty->receive_space);
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

void flush_to_ldisc(struct work_item *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;
	struct tty_struct *tty = load_once(&port->internal_tty);
	struct tty_ldisc *disc;

	if (!tty)
		return;
	/* Halted or without a discipline: the data waits for the next push. */
	disc = tty_ldisc_ref(tty);
	if (!disc)
		return;

	mutex_lock(&buf->lock);
	for (;;) {
		struct tty_buffer *head = buf->head, *next;
		int count;

		/* A flush or an exclusive user wants the lock. */
		if (atomic_read(&buf->priority))
			break;

		next = load_once(&head->next);
		smp_rmb();
		count = load_once(&head->commit) - head->read;
		if (!count) {
			if (!next) {
				check_other_closed(tty);
				break;
			}
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}

		count = receive_buf(disc, head, count);
		if (!count)
			break;
		head->read += count;
	}
	mutex_unlock(&buf->lock);
	tty_ldisc_deref(disc);
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < TTYB_MIN_MEM_LIMIT)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);

	return max(space, 0);
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;
	struct llist_node *llist;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		/* The sentinel is part of the port; the rest go. */
		if (p->size > 0)
			kfree(p);
	}
	llist = llist_del_all(&buf->free);
	while (llist) {
		p = llist_entry(llist, struct tty_buffer, free);
		llist = llist->next;
		kfree(p);
	}

	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	atomic_set(&buf->mem_used, 0);
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf;
	struct tty_buffer *next;

	if (!port) {
		if (ld && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		return;
	}
	buf = &port->buf;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	while ((next = load_once(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	smp_rmb();
	buf->head->read = load_once(&buf->head->commit);
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	check_other_closed(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size)
{
	size_t copied = 0;

	do {
		int goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
		int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
		int space = __tty_buffer_request_room(port, goal, flags);
		struct tty_buffer *tb = port->buf.tail;

		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), flag, space);
		tb->used += space;
		copied += space;
		chars += space;
	} while (unlikely(size > copied));
	return (int)copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags,
				 size_t size)
{
	size_t copied = 0;

	do {
		int goal = min_t(size_t, size - copied, TTY_BUFFER_PAGE);
		int space = tty_buffer_request_room(port, goal);
		struct tty_buffer *tb = port->buf.tail;

		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		memcpy(flag_buf_ptr(tb, tb->used), flags, space);
		tb->used += space;
		copied += space;
		chars += space;
		flags += space;
	} while (unlikely(size > copied));
	return (int)copied;
}

int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
	struct tty_buffer *tb;

	if (!__tty_buffer_request_room(port, 1, flags))
		return 0;
	tb = port->buf.tail;
	if (~tb->flags & TTYB_NORMAL)
		*flag_buf_ptr(tb, tb->used) = flag;
	*char_buf_ptr(tb, tb->used++) = ch;
	return 1;
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);

	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;

		*chars = char_buf_ptr(tb, tb->used);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}

void tty_schedule_flip(struct tty_port *port)
{
	struct tty_buffer *tail = port->buf.tail;

	store_once(&tail->commit, tail->used);
	schedule_work(&port->buf.work);
}

void tty_flip_buffer_push(struct tty_port *port)
{
	tty_schedule_flip(port);
}

void tty_buffer_lock_exclusive(struct tty_port *port) __no_thread_safety_because("held until the unlock")
{
	atomic_inc(&port->buf.priority);
	mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port) __no_thread_safety_because("taken by the lock call")
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_set_lock_subclass(struct tty_port *port) {}

bool tty_buffer_restart_work(struct tty_port *port)
{
	return schedule_work(&port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

}
