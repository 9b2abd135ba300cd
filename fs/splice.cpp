/*
 * Splice: moving data between files and pipes by handing page references
 * through the pipe's buffers instead of copying through user memory.
 *
 * Producers fill a pipe from a page set (splice_to_pipe): the page cache
 * of a file (generic_file_splice_read), private pages read through the
 * file's read path (default_file_splice_read), or pinned user pages
 * (vmsplice).  Consumers empty it through an actor per buffer
 * (__splice_from_pipe) or, for files with an iterator write, one
 * vectored write of the buffers' pages (iter_file_splice_write).  The
 * direct path of sendfile runs a file through the calling task's private
 * pipe, which has no open files and so never wakes anybody.
 *
 * Locks: the pipe mutex serialises each pipe; two pipes are locked in
 * address order (pipe_double_lock) and both are dropped before waiting.
 * Page locks are taken only to confirm or steal page-cache pages.
 */
#include <vexor/splice.h>

#include <vexor/bug.h>
#include <vexor/bvec.h>
#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/gup.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/namei.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/uio.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned int SPAGE = 4096;
constexpr int MSG_MORE_ = 0x8000;
constexpr int MSG_SENDPAGE_NOTLAST_ = 0x20000;

/* The next free slot of a pipe that has room. */
struct pipe_buffer *next_free_buf(struct pipe_inode_info *pipe)
{
	return pipe->bufs + ((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
}

void release_first_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
	pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
	pipe->nrbufs--;
}

void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

/*
 * A buffer that now shares its page with another pipe's buffer must not
 * take appended writes: they would land in bytes the other buffer still
 * holds (or will be given).
 */
void mark_unmergeable(struct pipe_buffer *buf)
{
	if (buf->ops->can_merge)
		buf->ops = &anon_pipe_buf_nomerge_ops;
}

void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

/* Writes to regular files hold the super block's writer level 1 so that a freeze waits for them. */
void file_start_write(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (S_ISREG(inode->i_mode))
		(void)__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, true);
}

void file_end_write(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (S_ISREG(inode->i_mode))
		__sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (PageUptodate(page))
		return 0;
	lock_page(page);
	int err = 0;
	/* Truncated under us: the data is gone, which ends the consumer's splice. */
	if (!page->mapping)
		err = -ENODATA;
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

/* Takes the page out of its file's cache so that the consumer may keep it; returns with it locked. */
int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	lock_page(page);
	struct address_space *mapping = page->mapping;
	if (mapping) {
		WARN_ON(!PageUptodate(page));
		wait_on_page_writeback(page);
		if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
			goto out_unlock;
		if (remove_mapping(mapping, page)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0;
		}
	}
out_unlock:
	unlock_page(page);
	return 1;
}

void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

/* User pages may be taken over only when they were given to the pipe. */
int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

} // namespace

extern "C" {

constinit const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	const unsigned int spd_pages = (unsigned int)spd->nr_pages;
	ssize_t ret = 0;
	bool do_wakeup = false;
	unsigned int page_nr = 0;

	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < pipe->buffers) {
			struct pipe_buffer *buf = next_free_buf(pipe);
			buf->page = spd->pages[page_nr];
			buf->offset = spd->partial[page_nr].offset;
			buf->len = spd->partial[page_nr].len;
			buf->private_word = spd->partial[page_nr].private_word;
			buf->ops = spd->ops;
			buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += buf->len;
			if (pipe->files)
				do_wakeup = true;
			if (!--spd->nr_pages)
				break;
			if (pipe->nrbufs < pipe->buffers)
				continue;
			break;
		}
		if (spd->flags & SPLICE_F_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			if (waitqueue_active(&pipe->wait))
				wake_up_interruptible_sync(&pipe->wait);
			kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);

	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
}

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int buffers = __atomic_load_n(&pipe->buffers, __ATOMIC_RELAXED);
	if (buffers <= PIPE_DEF_BUFFERS)
		return 0;
	auto *pages = static_cast<struct page **>(kmalloc(buffers * sizeof(struct page *), GFP_KERNEL));
	auto *partial = static_cast<struct partial_page *>(kmalloc(buffers * sizeof(struct partial_page), GFP_KERNEL));
	if (!pages || !partial) {
		kfree(pages);
		kfree(partial);
		return -ENOMEM;
	}
	spd->pages = pages;
	spd->partial = partial;
	spd->nr_pages_max = buffers;
	return 0;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

} // extern "C"

namespace {

ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				   unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &page_cache_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;

	pgoff_t index = (pgoff_t)(*ppos / SPAGE);
	unsigned int loff = (unsigned int)(*ppos % SPAGE);
	const unsigned int req_pages = (unsigned int)((len + loff + SPAGE - 1) / SPAGE);
	unsigned int nr_pages = min(req_pages, spd.nr_pages_max);

	/* The pages already cached in one look-up; readahead for the rest. */
	spd.nr_pages = (int)find_get_pages_contig(mapping, index, nr_pages, spd.pages);
	index += (pgoff_t)spd.nr_pages;
	if ((unsigned int)spd.nr_pages < nr_pages)
		page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - (unsigned int)spd.nr_pages);

	ssize_t error = 0;
	while ((unsigned int)spd.nr_pages < nr_pages) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
			if (!page)
				break;
			error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
			if (unlikely(error)) {
				put_page(page);
				if (error == -EEXIST) {
					error = 0;
					continue;
				}
				break;
			}
			/* Added locked: the read below needs it unlocked to lock it again. */
			unlock_page(page);
		}
		spd.pages[spd.nr_pages++] = page;
		index++;
	}

	index = (pgoff_t)(*ppos / SPAGE);
	nr_pages = (unsigned int)spd.nr_pages;
	spd.nr_pages = 0;
	unsigned int page_nr;
	for (page_nr = 0; page_nr < nr_pages; page_nr++) {
		if (!len)
			break;
		unsigned int this_len = (unsigned int)min(len, (size_t)(SPAGE - loff));
		struct page *page = spd.pages[page_nr];
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, &in->f_ra, in, page, index, req_pages - page_nr);
		if (!PageUptodate(page)) {
			lock_page(page);
			if (!page->mapping) {
				/* Truncated meanwhile: look it up (or make it) again. */
				unlock_page(page);
				page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
				if (!page) {
					error = -ENOMEM;
					break;
				}
				put_page(spd.pages[page_nr]);
				spd.pages[page_nr] = page;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
			} else {
				error = mapping->a_ops->readpage(in, page);
				if (unlikely(error)) {
					if (error == AOP_TRUNCATED_PAGE)
						error = 0;
					break;
				}
			}
		}
		/* The size may have changed while the page was read. */
		loff_t isize = i_size_read(mapping->host);
		pgoff_t end_index = (pgoff_t)((isize - 1) / SPAGE);
		if (unlikely(!isize || index > end_index))
			break;
		if (end_index == index) {
			unsigned int plen = (unsigned int)((isize - 1) % SPAGE) + 1;
			if (plen <= loff)
				break;
			this_len = min(this_len, plen - loff);
			len = this_len;
		}
		spd.partial[page_nr].offset = loff;
		spd.partial[page_nr].len = this_len;
		spd.partial[page_nr].private_word = 0;
		len -= this_len;
		loff = 0;
		spd.nr_pages++;
		index++;
	}
	while (page_nr < nr_pages)
		put_page(spd.pages[page_nr++]);
	in->f_ra.prev_pos = (loff_t)index * SPAGE;

	if (spd.nr_pages)
		error = splice_to_pipe(pipe, &spd);
	splice_shrink_spd(&spd);
	return error;
}

/* A vectored read into kernel pages through the file's iterator read. */
ssize_t kernel_readv(struct file *file, const struct kvec *vec, unsigned long vlen, loff_t pos)
{
	size_t total = 0;
	for (unsigned long i = 0; i < vlen; i++)
		total += vec[i].iov_len;
	struct iov_iter iter;
	(void)iov_iter_kvec(&iter, READ | ITER_KVEC, vec, vlen, total);
	return vfs_iter_read(file, &iter, &pos);
}

/* Called with the pipe locked; 1 when a buffer is there, 0 at the end, or an error. */
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

/* Called with the pipe locked; 1 when the pipe ran empty, 0 when done, or the actor's error. */
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	while (pipe->nrbufs) {
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		int ret = buf->ops->confirm(pipe, buf);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;
		buf->offset += (unsigned int)ret;
		buf->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;
		if (!buf->len) {
			release_first_buf(pipe, buf);
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	if (!file->f_op->sendpage)
		return -EINVAL;
	loff_t pos = sd->pos;
	int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE_ : 0;
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= MSG_SENDPAGE_NOTLAST_;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	const char *data = static_cast<const char *>(page_address(buf->page));
	loff_t tmp = sd->pos;
	return (int)__kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
}

int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
	return n == sd->len ? (int)n : -EFAULT;
}

long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
	auto splice_write = out->f_op->splice_write ? out->f_op->splice_write : default_file_splice_write;
	return splice_write(pipe, out, ppos, len, flags);
}

int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

} // namespace

extern "C" {

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	loff_t isize = i_size_read(in->f_mapping->host);
	if (unlikely(*ppos >= isize))
		return 0;
	loff_t left = isize - *ppos;
	if (unlikely(left < (loff_t)len))
		len = (size_t)left;
	ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
	if (ret > 0) {
		*ppos += ret;
		file_accessed(in);
	}
	return ret;
}

ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct kvec __vec[PIPE_DEF_BUFFERS];
	struct kvec *vec = __vec;
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &default_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;

	ssize_t res = -ENOMEM, error;
	if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
		vec = static_cast<struct kvec *>(kmalloc(spd.nr_pages_max * sizeof(struct kvec), GFP_KERNEL));
		if (!vec)
			goto shrink_ret;
	}

	{
		size_t offset = (size_t)(*ppos % SPAGE);
		const size_t nr_pages = (len + offset + SPAGE - 1) / SPAGE;
		for (size_t i = 0; i < nr_pages && i < spd.nr_pages_max && len; i++) {
			struct page *page = alloc_page(GFP_USER);
			error = -ENOMEM;
			if (!page)
				goto err;
			size_t this_len = min(len, (size_t)SPAGE - offset);
			vec[i].iov_base = page_address(page);
			vec[i].iov_len = this_len;
			spd.pages[i] = page;
			spd.nr_pages++;
			len -= this_len;
			offset = 0;
		}
	}

	res = kernel_readv(in, vec, (unsigned long)spd.nr_pages, *ppos);
	if (res < 0) {
		error = res;
		goto err;
	}
	error = 0;
	if (!res)
		goto err;

	{
		/* Each page is given what was read into it, counted from its start. */
		size_t left = (size_t)res;
		int used = 0;
		for (int i = 0; i < spd.nr_pages; i++) {
			size_t this_len = min(left, vec[i].iov_len);
			if (!this_len) {
				__free_page(spd.pages[i]);
				continue;
			}
			spd.pages[used] = spd.pages[i];
			spd.partial[used].offset = 0;
			spd.partial[used].len = (unsigned int)this_len;
			spd.partial[used].private_word = 0;
			used++;
			left -= this_len;
		}
		spd.nr_pages = used;
	}
	res = splice_to_pipe(pipe, &spd);
	if (res > 0)
		*ppos += res;

shrink_ret:
	if (vec != __vec)
		kfree(vec);
	splice_shrink_spd(&spd);
	return res;

err:
	for (int i = 0; i < spd.nr_pages; i++)
		put_page(spd.pages[i]);
	res = error;
	goto shrink_ret;
}

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	if (unlikely(!(in->f_mode & FM_READ)))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	auto splice_read = in->f_op->splice_read ? in->f_op->splice_read : default_file_splice_read;
	return splice_read(in, ppos, pipe, (size_t)ret, flags);
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;

	auto alloc_vecs = [](unsigned int n) -> struct bio_vec * {
		if (n > ~(size_t)0 / sizeof(struct bio_vec))
			return nullptr;
		return static_cast<struct bio_vec *>(kzalloc(n * sizeof(struct bio_vec), GFP_KERNEL));
	};
	unsigned int nbufs = pipe->buffers;
	struct bio_vec *array = alloc_vecs(nbufs);
	if (unlikely(!array))
		return -ENOMEM;

	ssize_t ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < pipe->buffers)) {
			kfree(array);
			nbufs = pipe->buffers;
			array = alloc_vecs(nbufs);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		/* One vector over the occupied buffers in ring order, as much as is wanted. */
		size_t left = sd.total_len;
		unsigned int n;
		for (n = 0; left && n < pipe->nrbufs; n++) {
			struct pipe_buffer *buf = pipe->bufs + ((pipe->curbuf + n) & (pipe->buffers - 1));
			size_t this_len = buf->len;
			if (this_len > left)
				this_len = left;
			int err = buf->ops->confirm(pipe, buf);
			if (unlikely(err)) {
				ret = err == -ENODATA ? 0 : err;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
		}

		struct iov_iter from;
		(void)iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos);
		if (ret <= 0)
			break;
		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		/* Release what was written whole; shorten the buffer written in part. */
		while (ret) {
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
			if ((size_t)ret >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				release_first_buf(pipe, buf);
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += (unsigned int)ret;
				buf->len -= (unsigned int)ret;
				ret = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	return ret;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	umode_t i_mode = file_inode(in)->i_mode;
	if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
		return -EINVAL;

	/* The task's own pipe: one reader and no files, so nothing ever waits on it or is woken. */
	struct pipe_inode_info *pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}

	ssize_t ret = 0, bytes = 0;
	size_t len = sd->total_len;
	const unsigned int flags = sd->flags;
	/* The output must not give up while the pipe holds data. */
	sd->flags &= ~SPLICE_F_NONBLOCK;
	const unsigned int more = sd->flags & SPLICE_F_MORE;

	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		ret = do_splice_to(in, &pos, pipe, len, flags);
		if (unlikely(ret <= 0))
			goto out_release;
		{
			const size_t read_len = (size_t)ret;
			sd->total_len = read_len;
			/* More follows when this step read less than the whole request. */
			if (read_len < len)
				sd->flags |= SPLICE_F_MORE;
			else if (!more)
				sd->flags &= ~SPLICE_F_MORE;
			ret = actor(pipe, sd);
			if (unlikely(ret <= 0)) {
				sd->pos = prev_pos;
				goto out_release;
			}
			bytes += ret;
			len -= (size_t)ret;
			sd->pos = pos;
			if ((size_t)ret < read_len) {
				sd->pos = prev_pos + ret;
				goto out_release;
			}
		}
	}
done:
	pipe->nrbufs = pipe->curbuf = 0;
	file_accessed(in);
	return bytes;

out_release:
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops) {
			const struct pipe_buf_operations *ops = buf->ops;
			buf->ops = nullptr;
			ops->release(pipe, buf);
		}
	}
	if (!bytes)
		bytes = ret;
	goto done;
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len, unsigned int flags)
{
	if (unlikely(!(out->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	int err = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(err < 0))
		return err;
	struct splice_desc sd = {};
	sd.pos = *ppos;
	sd.total_len = len;
	sd.flags = flags;
	sd.u.file = out;
	sd.opos = opos;
	ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

} // extern "C"

namespace {

/* Waits, without holding the lock on entry, until the input pipe has a buffer or no writers. */
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (__atomic_load_n(&pipe->nrbufs, __ATOMIC_RELAXED))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

/* Waits until the output pipe has room. */
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (__atomic_load_n(&pipe->nrbufs, __ATOMIC_RELAXED) < __atomic_load_n(&pipe->buffers, __ATOMIC_RELAXED))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= pipe->buffers) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
			 unsigned int flags)
{
	long ret = 0;
	bool input_wakeup = false;
retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;

	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			/* Both locks go before waiting on either pipe. */
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
		struct pipe_buffer *obuf = next_free_buf(opipe);
		if (len >= ibuf->len) {
			/* The whole buffer moves. */
			*obuf = *ibuf;
			ibuf->ops = nullptr;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			/* Part of it: both pipes now hold the page. */
			ibuf->ops->get(ipipe, ibuf);
			*obuf = *ibuf;
			obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
			mark_unmergeable(obuf);
			obuf->len = (unsigned int)len;
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);
	pipe_unlock(ipipe);
	pipe_unlock(opipe);

	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

/* Links the input's buffers into the output without consuming them. */
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	unsigned int i = 0;
	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
			break;
		struct pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
		ibuf->ops->get(ipipe, ibuf);
		struct pipe_buffer *obuf = next_free_buf(opipe);
		*obuf = *ibuf;
		obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
		mark_unmergeable(obuf);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
		i++;
	} while (len);
	if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
		ret = -EAGAIN;
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

long do_splice(struct file *in, unsigned long off_in, struct file *out, unsigned long off_out, size_t len,
	       unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	loff_t offset;
	long ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}
	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		if (off_out) {
			if (!(out->f_mode & FM_PWRITE))
				return -EINVAL;
			if (copy_from_user(&offset, user_ptr<const loff_t>(off_out), sizeof(offset)))
				return -EFAULT;
		} else {
			offset = out->f_pos;
		}
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		int err = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(err < 0))
			return err;
		file_start_write(out);
		ret = do_splice_from(ipipe, out, &offset, (size_t)err, flags);
		file_end_write(out);
		if (!off_out)
			out->f_pos = offset;
		else if (copy_to_user(user_ptr<loff_t>(off_out), &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->f_mode & FM_PREAD))
				return -EINVAL;
			if (copy_from_user(&offset, user_ptr<const loff_t>(off_in), sizeof(offset)))
				return -EFAULT;
		} else {
			offset = in->f_pos;
		}
		ret = do_splice_to(in, &offset, opipe, len, flags);
		if (!off_in)
			in->f_pos = offset;
		else if (copy_to_user(user_ptr<loff_t>(off_in), &offset, sizeof(offset)))
			ret = -EFAULT;
		return ret;
	}
	return -EINVAL;
}

/* Pins the pages of the user vectors: the number of pages collected, or the first error. */
int get_iovec_page_array(unsigned long uiov, unsigned long nr_vecs, struct page **pages,
			 struct partial_page *partial, unsigned int pipe_buffers)
{
	unsigned int buffers = 0;
	int error = 0;
	while (nr_vecs) {
		struct iovec entry;
		error = -EFAULT;
		if (copy_from_user(&entry, user_ptr<const struct iovec>(uiov), sizeof(entry)))
			break;
		size_t len = entry.iov_len;
		error = 0;
		if (unlikely(!len))
			break;
		error = -EFAULT;
		if (!access_ok(entry.iov_base, len))
			break;
		const unsigned long base = entry.iov_base.uaddr();
		unsigned long off = base % SPAGE;
		unsigned long npages = (off + len + SPAGE - 1) / SPAGE;
		if (npages > pipe_buffers - buffers)
			npages = pipe_buffers - buffers;
		error = get_user_pages_fast(base, (int)npages, 0, &pages[buffers]);
		if (unlikely(error <= 0))
			break;
		for (int i = 0; i < error; i++) {
			const size_t plen = min(len, (size_t)(SPAGE - off));
			partial[buffers].offset = (unsigned int)off;
			partial[buffers].len = (unsigned int)plen;
			partial[buffers].private_word = 0;
			off = 0;
			len -= plen;
			buffers++;
		}
		/* A vector not pinned whole ends the walk. */
		if (len)
			break;
		if ((unsigned long)error < npages || buffers == pipe_buffers)
			break;
		nr_vecs--;
		uiov += sizeof(struct iovec);
	}
	return buffers ? (int)buffers : error;
}

long vmsplice_to_pipe(struct file *file, unsigned long uiov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	struct page *pages[PIPE_DEF_BUFFERS];
	struct partial_page partial[PIPE_DEF_BUFFERS];
	struct splice_pipe_desc spd = {
		.pages = pages,
		.partial = partial,
		.nr_pages = 0,
		.nr_pages_max = PIPE_DEF_BUFFERS,
		.flags = flags,
		.ops = &user_page_pipe_buf_ops,
		.spd_release = spd_release_page,
	};
	if (splice_grow_spd(pipe, &spd))
		return -ENOMEM;
	spd.nr_pages = get_iovec_page_array(uiov, nr_segs, spd.pages, spd.partial, spd.nr_pages_max);
	long ret = spd.nr_pages <= 0 ? spd.nr_pages : splice_to_pipe(pipe, &spd);
	splice_shrink_spd(&spd);
	return ret;
}

long vmsplice_to_user(struct file *file, unsigned long uiov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	ssize_t ret = import_iovec(READ, user_ptr<const struct iovec>(uiov), (unsigned int)nr_segs,
				   ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret < 0)
		return ret;
	struct splice_desc sd = {};
	sd.total_len = iov_iter_count(&iter);
	sd.flags = flags;
	sd.u.iter = &iter;
	if (sd.total_len) {
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	kfree(iov);
	return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	long ret = ipipe_prep(ipipe, flags);
	if (!ret) {
		ret = opipe_prep(opipe, flags);
		if (!ret)
			ret = link_pipe(ipipe, opipe, len, flags);
	}
	return ret;
}

/* Looks up both ends with the access each needs, then runs fn on the two files. */
template <typename Fn>
long with_in_out(int fd_in, int fd_out, Fn &&fn)
{
	long error = -EBADF;
	struct fd in = fdget((unsigned int)fd_in);
	if (in.file) {
		if (in.file->f_mode & FM_READ) {
			struct fd out = fdget((unsigned int)fd_out);
			if (out.file) {
				if (out.file->f_mode & FM_WRITE)
					error = fn(in.file, out.file);
				fdput(out);
			}
		}
		fdput(in);
	}
	return error;
}

} // namespace

extern "C" {

long SyS_splice(int fd_in, unsigned long off_in, int fd_out, unsigned long off_out, size_t len, unsigned int flags)
{
	if (unlikely(!len))
		return 0;
	return with_in_out(fd_in, fd_out, [&](struct file *in, struct file *out) {
		return do_splice(in, off_in, out, off_out, len, flags);
	});
}

long SyS_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (unlikely(!len))
		return 0;
	return with_in_out(fdin, fdout, [&](struct file *in, struct file *out) {
		return do_tee(in, out, len, flags);
	});
}

long sys_vmsplice(int fd, unsigned long iov, unsigned long nr_segs, unsigned int flags)
{
	if (unlikely(nr_segs > UIO_MAXIOV))
		return -EINVAL;
	if (unlikely(!nr_segs))
		return 0;
	long error = -EBADF;
	struct fd f = fdget((unsigned int)fd);
	if (f.file) {
		if (f.file->f_mode & FM_WRITE)
			error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
		else if (f.file->f_mode & FM_READ)
			error = vmsplice_to_user(f.file, iov, nr_segs, flags);
		fdput(f);
	}
	return error;
}

long sys_splice(int fd_in, unsigned long off_in, int fd_out, unsigned long off_out, size_t len, unsigned int flags)
	__attribute__((alias("SyS_splice")));
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) __attribute__((alias("SyS_tee")));

} // extern "C"
