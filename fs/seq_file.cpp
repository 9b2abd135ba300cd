/*
 * Sequence files.  The buffer holds the text of the record at m->index
 * (from on), or of several records when a read asked for more; a read
 * that ends inside a record leaves the rest in the buffer for the next.
 * A seek to another position walks the records from 0 (traverse), since
 * only the owner knows how records map to bytes.
 */
#include <vexor/seq_file.h>

#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/d_path.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kernel.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>

#include <asm/uaccess.h>

namespace {

constexpr size_t SEQ_FIRST_SIZE = 4096;

/* Big buffers fall back to virtual memory instead of waiting for high-order pages. */
char *seq_buf_alloc(size_t size)
{
	void *buf = kmalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (!buf && size > SEQ_FIRST_SIZE)
		buf = vmalloc(size);
	return static_cast<char *>(buf);
}

void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

/* Drops the buffer that overflowed and gets one twice its size; -EAGAIN to retry, -ENOMEM. */
int seq_grow(struct seq_file *m)
{
	kvfree(m->buf);
	m->count = 0;
	m->size <<= 1;
	m->buf = seq_buf_alloc(m->size);
	return m->buf ? -EAGAIN : -ENOMEM;
}

/* Rebuilds from, count and index for the file position offset. */
int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0, index;
	int error = 0;
	void *p;

	m->version = 0;
	index = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->size = SEQ_FIRST_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &index);
	while (p) {
		error = (int)PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			return seq_grow(m);
		}
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	m->op->stop(m, p);
	m->index = index;
	return error;
}

/* traverse, retried while the buffer grows; on failure the state is reset to position 0. */
int seq_traverse_to(struct seq_file *m, loff_t offset)
{
	int err;
	while ((err = traverse(m, offset)) == -EAGAIN)
		;
	if (err) {
		m->read_pos = 0;
		m->version = 0;
		m->index = 0;
		m->count = 0;
	}
	return err;
}

} // namespace

extern "C" {

int seq_open(struct file *file, const struct seq_operations *op)
{
	WARN_ON(file->private_data);
	auto *p = static_cast<struct seq_file *>(kzalloc(sizeof(struct seq_file), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	/* Positions past a record boundary mean nothing to pwrite. */
	file->f_version = 0;
	file->f_mode &= ~FM_PWRITE;
	return 0;
}

ssize_t seq_read(struct file *file, user_ptr<void> buf, size_t size, loff_t *ppos)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	size_t copied = 0;
	loff_t pos;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->f_version;

	if (unlikely(*ppos != m->read_pos)) {
		err = seq_traverse_to(m, *ppos);
		if (err)
			goto done;
		m->read_pos = *ppos;
	}

	if (!m->buf) {
		m->size = SEQ_FIRST_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
	}
	/* Text left over from the last read goes first. */
	if (m->count) {
		n = min(m->count, size);
		if (copy_to_user(buf + copied, m->buf + m->from, n)) {
			err = -EFAULT;
			goto done;
		}
		m->count -= n;
		m->from += n;
		size -= n;
		copied += n;
		if (!m->count) {
			m->from = 0;
			m->index++;
		}
		if (!size)
			goto done;
	}
	/* At least one record, in a buffer big enough for it. */
	m->from = 0;
	pos = m->index;
	p = m->op->start(m, &pos);
	while (1) {
		err = (int)PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto fill;
		m->op->stop(m, p);
		kvfree(m->buf);
		m->count = 0;
		m->size <<= 1;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf) {
			err = -ENOMEM;
			goto done;
		}
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;
fill:
	/* More records while the reader wants more; one that does not fit waits for the next read. */
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (seq_has_overflowed(m) || err) {
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	n = min(m->count, size);
	if (copy_to_user(buf + copied, m->buf, n)) {
		err = -EFAULT;
		goto done;
	}
	copied += n;
	m->count -= n;
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;
done:
	if (!copied) {
		copied = (size_t)err;
	} else {
		*ppos += (loff_t)copied;
		m->read_pos += (loff_t)copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return (ssize_t)copied;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			retval = seq_traverse_to(m, offset);
			if (retval) {
				file->f_pos = 0;
				break;
			}
			retval = offset;
			m->read_pos = offset;
		}
		file->f_pos = offset;
		break;
	default:
		break;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	kvfree(m->buf);
	kfree(m);
	return 0;
}

int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p;
	char c;

	for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = (char)('0' + ((c & 0300) >> 6));
			*p++ = (char)('0' + ((c & 070) >> 3));
			*p++ = (char)('0' + (c & 07));
			continue;
		}
		seq_set_overflow(m);
		return -1;
	}
	m->count = (size_t)(p - m->buf);
	return 0;
}

int seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		if (len >= 0 && m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return 0;
		}
	}
	seq_set_overflow(m);
	return -1;
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = seq_vprintf(m, fmt, args);
	va_end(args);
	return ret;
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

/*
 * Paths in records: built at the end of the free space, then moved to
 * its start by mangle_path with the escapes, so the record needs no
 * buffer of its own.
 */
int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;
	if (size) {
		char *p = d_path(path, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc) { return seq_path(m, &file->f_path, esc); }

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;
	if (size) {
		char *p = __d_path(path, root, buf, (int)size);
		/* Outside root: the record is skipped, nothing written. */
		if (!p)
			return SEQ_SKIP;
		res = IS_ERR(p) ? (int)PTR_ERR(p) : 0;
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			res = end ? (int)(end - buf) : -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	/* Too long is an overflow, which the reader retries with a bigger buffer. */
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;
	if (size) {
		char *p = dentry_path(dentry, buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

namespace {

void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(struct seq_file *, void *) {}

} // namespace

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	auto *op = static_cast<struct seq_operations *>(kmalloc(sizeof(struct seq_operations), GFP_KERNEL));
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_data = data;
	else
		kfree(op);
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	char *buf = seq_buf_alloc(size);
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	kfree(static_cast<struct seq_file *>(file->private_data)->private_data);
	return seq_release(inode, file);
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<struct seq_file *>(f->private_data)->private_data = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

int seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

int seq_puts(struct seq_file *m, const char *s) { return seq_write(m, s, strlen(s)); }

void seq_pad(struct seq_file *m, char c)
{
	if (m->count < m->pad_until)
		seq_printf(m, "%*s", (int)(m->pad_until - m->count), "");
	if (c)
		seq_putc(m, c);
}

int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num)
{
	if (m->count + 2 >= m->size)
		goto overflow;
	if (delimiter)
		m->buf[m->count++] = delimiter;
	if (num < 10) {
		m->buf[m->count++] = (char)(num + '0');
		return 0;
	}
	{
		int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num);
		if (!len)
			goto overflow;
		m->count += (size_t)len;
	}
	return 0;
overflow:
	seq_set_overflow(m);
	return -1;
}

int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num)
{
	if (num < 0) {
		if (m->count + 3 >= m->size) {
			seq_set_overflow(m);
			return -1;
		}
		if (delimiter)
			m->buf[m->count++] = delimiter;
		/* The magnitude of the most negative value, without signed overflow. */
		return seq_put_decimal_ull(m, '-', 0ULL - (unsigned long long)num);
	}
	return seq_put_decimal_ull(m, delimiter, (unsigned long long)num);
}

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	for (lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	auto *node = static_cast<struct hlist_node *>(v);
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return head->first;
	return node->next;
}

/* The RCU forms are for lists changed under RCU; the caller holds the read section. */
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = hlist_first_rcu(head); node; node = hlist_next_rcu(node))
		if (pos-- == 0)
			return node;
	return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	auto *node = static_cast<struct hlist_node *>(v);
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return hlist_first_rcu(head);
	return hlist_next_rcu(node);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
	unsigned int c;
	for_each_possible_cpu(c) {
		for (struct hlist_node *node = per_cpu_ptr(head, c)->first; node; node = node->next) {
			if (pos-- == 0) {
				*cpu = (int)c;
				return node;
			}
		}
	}
	return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
	auto *node = static_cast<struct hlist_node *>(v);
	++*pos;
	if (node->next)
		return node->next;
	for (unsigned int c = cpumask_next(*cpu, cpu_possible_mask); c < nr_cpu_ids;
	     c = cpumask_next((int)c, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, c);
		if (bucket->first) {
			*cpu = (int)c;
			return bucket->first;
		}
	}
	return nullptr;
}

} // extern "C"
