/*
 * Access advice on an open file: normal, random or sequential access
 * change its readahead state; "will need" reads ahead now; "do not need"
 * starts write-out of the range and drops its clean pages.  The mode bit
 * changes under the file's f_lock; the window is written without a lock
 * (a racing reader sees either value).
 */
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/pagemap.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/writeback.h>

namespace {

enum advice {
	FADV_NORMAL = 0,
	FADV_RANDOM = 1,
	FADV_SEQUENTIAL = 2,
	FADV_WILLNEED = 3,
	FADV_DONTNEED = 4,
	FADV_NOREUSE = 5,
};

int fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	if (advice < FADV_NORMAL || advice > FADV_NOREUSE)
		return -EINVAL;

	/* The last byte: a length of 0, or one that overflows, means the end of the file. */
	unsigned long long endbyte;
	if (!len || static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(len) >
			    static_cast<unsigned long long>(~0ULL >> 1))
		endbyte = ~0ULL;
	else
		endbyte = static_cast<unsigned long long>(offset + len - 1);

	switch (advice) {
	case FADV_NORMAL:
		file->f_ra.ra_pages = mapping_ra_pages(mapping);
		spin_lock(&file->f_lock);
		file->f_mode &= ~FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case FADV_RANDOM:
		spin_lock(&file->f_lock);
		file->f_mode |= FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case FADV_SEQUENTIAL:
		file->f_ra.ra_pages = mapping_ra_pages(mapping) * 2;
		spin_lock(&file->f_lock);
		file->f_mode &= ~FM_RANDOM;
		spin_unlock(&file->f_lock);
		break;
	case FADV_WILLNEED: {
		const pgoff_t start = static_cast<pgoff_t>(static_cast<unsigned long long>(offset) >> PAGE_CACHE_SHIFT);
		const pgoff_t end = static_cast<pgoff_t>(endbyte >> PAGE_CACHE_SHIFT);
		unsigned long nr = end - start + 1;
		/* A count that wraps to 0 covers everything; readahead reads its ceiling of it. */
		if (!nr)
			nr = ~0UL;
		(void)force_page_cache_readahead(mapping, file, start, nr);
		break;
	}
	case FADV_DONTNEED: {
		/* No backing device reports write congestion yet: write-out always starts. */
		const loff_t last_byte = endbyte > (~0ULL >> 1) ? static_cast<loff_t>(~0ULL >> 1)
								 : static_cast<loff_t>(endbyte);
		(void)__filemap_fdatawrite_range(mapping, offset, last_byte, WB_SYNC_NONE);
		/* Only whole pages inside the range go. */
		const unsigned long long first = (static_cast<unsigned long long>(offset) + PAGE_CACHE_SIZE - 1) >>
						 PAGE_CACHE_SHIFT;
		/* A last page the range only partly covers stays too (the whole file's end aside). */
		unsigned long long last = endbyte >> PAGE_CACHE_SHIFT;
		if (endbyte != ~0ULL && ((endbyte + 1) & (PAGE_CACHE_SIZE - 1))) {
			if (!last)
				break;
			last--;
		}
		if (first > ~0UL || first > last)
			break;
		const pgoff_t start = static_cast<pgoff_t>(first);
		const pgoff_t end = last > ~0UL ? ~0UL : static_cast<pgoff_t>(last);
		unsigned long count = invalidate_mapping_pages(mapping, start, end);
		/* Pages still in other CPUs' LRU batches are pinned by them: drain and try again. */
		if (count < static_cast<unsigned long long>(end) - start + 1) {
			lru_add_drain_all();
			(void)invalidate_mapping_pages(mapping, start, end);
		}
		break;
	}
	case FADV_NOREUSE:
		break;
	}
	return 0;
}

} // namespace

extern "C" {

long sys_fadvise64_64(unsigned int fd, unsigned long, unsigned long off_lo, unsigned long off_hi,
		      unsigned long len_lo, unsigned long len_hi, int advice)
{
	const loff_t offset = static_cast<loff_t>((static_cast<unsigned long long>(off_hi) << 32) | off_lo);
	const loff_t len = static_cast<loff_t>((static_cast<unsigned long long>(len_hi) << 32) | len_lo);
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int ret = fadvise(f.file, offset, len, advice);
	fdput(f);
	return ret;
}

} // extern "C"
