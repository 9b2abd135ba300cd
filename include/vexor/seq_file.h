/*
 * Sequence files: an owner's iterator over records (start, next, stop,
 * show) read as one seekable text file.  seq_read formats records into a
 * kernel buffer that grows by doubling until one record fits, serves text
 * left over from a short read without calling the iterator again, and
 * rebuilds its state by walking from record 0 when the reader seeks.
 */
#pragma once

#include <stdarg.h>

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/types.h>

struct file;
struct path;
struct dentry;
struct inode;
struct seq_operations;
template <typename T> class user_ptr;

/* One per open file, the file's private data.  All fields under lock. */
struct seq_file {
	char *buf;			/* null until the first read or seek */
	size_t size;
	size_t from;			/* first byte of buf not yet copied out */
	size_t count;			/* bytes not yet copied out; == size: overflowed */
	size_t pad_until;		/* column seq_pad pads to */
	loff_t index;			/* record in buf, or the next one */
	loff_t read_pos;		/* file position buf corresponds to */
	u64 version;
	struct mutex lock;		/* serialises read, seek and the iterator */
	const struct seq_operations *op;
	int poll_event;
	void *private_data;		/* the owner's */
};

/*
 * The owner's iterator, called under seq_file.lock with no other lock of
 * ours held; start and stop bracket every run, and no copy to user space
 * happens between them, so an owner may hold its own lock from start to
 * stop.
 */
struct seq_operations {
	/* The record at *pos (any index accepted), null past the end, or an error pointer. */
	void *(*start)(struct seq_file *m, loff_t *pos);
	/* Ends a run; v is the last value start or next gave (null or an error included). */
	void (*stop)(struct seq_file *m, void *v);
	/* The record after v, *pos advanced; null at the end. */
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	/* Formats v: 0, a negative error, or SEQ_SKIP to drop what it wrote. */
	int (*show)(struct seq_file *m, void *v);
};

#define SEQ_SKIP 1
/* start's token for "the header line" of iterators that print one. */
#define SEQ_START_TOKEN ((void *)1)

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, user_ptr<void> buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);

[[nodiscard]] int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
				   size_t size);
int single_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
[[nodiscard]] int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);

/* Output: 0, or -1 with the buffer marked overflowed so that the record is retried in a bigger one. */
int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
int seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *m, const void *data, size_t len);
int seq_putc(struct seq_file *m, char c);
void seq_pad(struct seq_file *m, char c);
int seq_escape(struct seq_file *m, const char *s, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
/*
 * A path (from the task's root, from root, or within its file system)
 * with the characters of esc escaped: the length written, or -1 with the
 * record marked overflowed.  seq_path_root: 0, SEQ_SKIP outside root, or
 * an error other than ENAMETOOLONG (which only marks the overflow).
 */
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);

#ifdef __cplusplus
}
#endif

/* Where the record being shown starts in the buffer, for seq_pad's column. */
static inline void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }
static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

/*
 * For owners that format into a plain buffer: the free space (its size in
 * *bufp's return), then seq_commit with the bytes used, or a negative
 * number to mark the record overflowed.
 */
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}

static inline void seq_commit(struct seq_file *m, int num)
{
	if (num < 0)
		m->count = m->size;
	else if (m->buf && m->count + (size_t)num <= m->size)
		m->count += (size_t)num;
	else
		m->count = m->size;
}
