/*
 * Moving data between files and pipes by page references (fs/splice.cpp):
 * the descriptors of one splice, the producers that fill a pipe and the
 * consumers that empty one, and the direct file-to-file path of sendfile.
 */
#pragma once

#include <vexor/types.h>

struct file;
struct page;
struct pipe_buffer;
struct pipe_inode_info;
struct pipe_buf_operations;
struct iov_iter;

#define SPLICE_F_MOVE		0x01u	/* pages may be stolen */
#define SPLICE_F_NONBLOCK	0x02u	/* no waiting for the pipe */
#define SPLICE_F_MORE		0x04u	/* more data follows */
#define SPLICE_F_GIFT		0x08u	/* vmsplice: the pages are given to the pipe */
#define SPLICE_F_ALL		(SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

/* One splice, on its caller's stack. */
struct splice_desc {
	size_t total_len;		/* bytes still to move */
	unsigned int len;		/* the current step */
	unsigned int flags;
	union {
		struct file *file;	/* the destination */
		struct iov_iter *iter;	/* vmsplice to user memory */
		void *data;
	} u;
	loff_t pos;
	loff_t *opos;			/* sendfile's output position */
	size_t num_spliced;
	bool need_wakeup;		/* writers of the pipe should be woken */
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_word;
};

/* A page set on its way into a pipe. */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;			/* in use */
	unsigned int nr_pages_max;	/* capacity */
	unsigned int flags;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *spd, unsigned int i);
};

typedef int(splice_actor)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
typedef int(splice_direct_actor)(struct pipe_inode_info *pipe, struct splice_desc *sd);

#ifdef __cplusplus
extern "C" {
#endif

extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
[[nodiscard]] int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);

/* Called with the pipe locked; returns with it locked. */
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags);

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);

/* Writes a kernel buffer through the file's write path (fs/read_write.cpp). */
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);

long SyS_splice(int fd_in, unsigned long off_in, int fd_out, unsigned long off_out, size_t len, unsigned int flags);
long SyS_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, unsigned long iov, unsigned long nr_segs, unsigned int flags);

#ifdef __cplusplus
}
#endif
