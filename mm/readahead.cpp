/*
 * Readahead: the per-file window state, the on-demand arithmetic that
 * recognises sequential streams (interleaved ones and those that resume
 * after a miss too) and grows their windows, the allocation and
 * submission of a window with its asynchronous marker, forced readahead
 * for the readahead and fadvise calls and for random-access files, and
 * the readahead system call.
 *
 * The state is updated without a lock: racing readers of one open file
 * only make the guesses worse.  Pages go into the cache under its tree
 * lock and a page already present is never replaced.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/list.h>
#include <vexor/pagemap.h>
#include <vexor/rcupdate.h>
#include <vexor/swap.h>

namespace {

/* Every window ends here, whatever the device asks for (2 MiB). */
constexpr unsigned long ra_ceiling = 512;

/* r rounded up to a power of two (r >= 1). */
unsigned long roundup_pow_of_two(unsigned long r)
{
	return r <= 1 ? 1 : 1UL << (32 - __builtin_clzl(r - 1));
}

/* The first window of a request of req pages. */
unsigned long init_ra_size(unsigned long req, unsigned long max)
{
	unsigned long n = roundup_pow_of_two(req);
	if (n <= max / 32)
		return 4 * n;
	if (n <= max / 4)
		return 2 * n;
	return max;
}

/* The window after one of cur pages: fast growth while small, then doubling. */
unsigned long next_ra_size(unsigned long cur, unsigned long max)
{
	unsigned long n = cur < max / 16 ? 4 * cur : 2 * cur;
	return n < max ? n : max;
}

/* Whether index holds a page (shadow entries of evicted pages do not count). */
bool page_present(struct address_space *mapping, pgoff_t index)
{
	rcu_read_lock();
	void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
	rcu_read_unlock();
	return entry && !radix_tree_exceptional_entry(entry);
}

/*
 * Reads the private list of new pages: through readpages when the mapping
 * has it, else page by page in ascending index order.  Read errors are
 * left to the reader, which finds the page not up to date.
 */
void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned int nr_pages)
{
	if (mapping->a_ops->readpages) {
		(void)mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		/* Whatever it did not take. */
		put_pages_list(pages);
		return;
	}
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			(void)mapping->a_ops->readpage(filp, page);
		put_page(page);
	}
	BUG_ON(!list_empty(pages));
}

/* Cached pages just before index: how far a stream already read reaches back. */
pgoff_t count_history_pages(struct address_space *mapping, pgoff_t index, unsigned long max)
{
	rcu_read_lock();
	pgoff_t head = page_cache_prev_hole(mapping, index - 1, max);
	rcu_read_unlock();
	return index - 1 - head;
}

/*
 * The decision of one access at index of req pages; marker_hit when the
 * reader found the asynchronous marker.  Returns the pages submitted.
 */
unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				 bool marker_hit, pgoff_t index, unsigned long req)
{
	const unsigned long max = max_sane_readahead(ra->ra_pages);

	if (!index)
		goto initial;

	/* The reader reached this window's marker or its end: the next window follows it. */
	if (index == ra->start + ra->size - ra->async_size || index == ra->start + ra->size) {
		ra->start += ra->size;
		ra->size = static_cast<unsigned int>(next_ra_size(ra->size, max));
		ra->async_size = ra->size;
		goto readit;
	}

	/* A marker of a window this state no longer describes: streams interleave on one file. */
	if (marker_hit) {
		rcu_read_lock();
		pgoff_t start = page_cache_next_hole(mapping, index + 1, max);
		rcu_read_unlock();
		if (!start || start - index > max)
			return 0;
		ra->start = start;
		ra->size = static_cast<unsigned int>(start - index + req);
		ra->size = static_cast<unsigned int>(next_ra_size(ra->size, max));
		ra->async_size = ra->size;
		goto readit;
	}

	if (req > max)
		goto initial;
	/* Right after where the last read ended: a sequential start (or a re-read of that page). */
	if (index - static_cast<pgoff_t>(static_cast<unsigned long long>(ra->prev_pos) >> PAGE_CACHE_SHIFT) <= 1UL)
		goto initial;

	/* Context: a stream whose state was lost shows as cached pages right before index. */
	{
		pgoff_t history = count_history_pages(mapping, index, max);
		if (history <= req)
			return __do_page_cache_readahead(mapping, filp, index, req, 0);
		/* The history reaches the start of the file: a long stream, trust it more. */
		if (history >= index)
			history *= 2;
		ra->start = index;
		ra->size = static_cast<unsigned int>(history + req < max ? history + req : max);
		ra->async_size = 1;
		goto readit;
	}

initial:
	ra->start = index;
	ra->size = static_cast<unsigned int>(init_ra_size(req, max));
	ra->async_size = ra->size > req ? ra->size - static_cast<unsigned int>(req) : ra->size;

readit:
	/* The marker would be this very page: take the next window in the same submission. */
	if (index == ra->start && ra->size == ra->async_size) {
		ra->async_size = static_cast<unsigned int>(next_ra_size(ra->size, max));
		ra->size += ra->async_size;
	}
	return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

} // namespace

extern "C" {

unsigned long max_sane_readahead(unsigned long nr)
{
	return nr < ra_ceiling ? nr : ra_ceiling;
}

unsigned int mapping_ra_pages(struct address_space *)
{
	return VM_READAHEAD_PAGES;
}

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = mapping_ra_pages(mapping);
	ra->prev_pos = -1;
}

unsigned long __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t index,
					unsigned long nr_to_read, unsigned long async_size)
{
	struct inode *inode = mapping->host;
	if (!inode)
		return 0;
	loff_t isize = i_size_read(inode);
	if (isize <= 0)
		return 0;
	const pgoff_t end_index = static_cast<pgoff_t>((static_cast<unsigned long long>(isize) - 1) >> PAGE_CACHE_SHIFT);

	LIST_HEAD(page_pool);
	unsigned int nr = 0;
	for (unsigned long i = 0; i < nr_to_read; i++) {
		pgoff_t at = index + i;
		if (at > end_index || at < index)
			break;
		if (page_present(mapping, at))
			continue;
		/* Readahead gives way under memory pressure: no retries, no warnings. */
		struct page *page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY |
						       __GFP_NOWARN);
		if (!page)
			break;
		page->index = at;
		list_add(&page->lru, &page_pool);
		if (i == nr_to_read - async_size)
			SetPageReadahead(page);
		nr++;
	}
	if (nr)
		read_pages(mapping, filp, &page_pool, nr);
	return nr;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t index,
			       unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;
	nr_to_read = max_sane_readahead(nr_to_read);
	while (nr_to_read) {
		unsigned long chunk = nr_to_read < ra_ceiling ? nr_to_read : ra_ceiling;
		(void)__do_page_cache_readahead(mapping, filp, index, chunk, 0);
		index += chunk;
		nr_to_read -= chunk;
	}
	return 0;
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t index, unsigned long req_count)
{
	if (!ra->ra_pages)
		return;
	/* Random access reads exactly what is asked. */
	if (filp && (filp->f_mode & FM_RANDOM)) {
		(void)force_page_cache_readahead(mapping, filp, index, req_count);
		return;
	}
	(void)ondemand_readahead(mapping, ra, filp, false, index, req_count);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t index, unsigned long req_count)
{
	if (!ra->ra_pages)
		return;
	/* The marker bit means reclaim's mark while the page is under writeback. */
	if (PageWriteback(page))
		return;
	ClearPageReadahead(page);
	(void)ondemand_readahead(mapping, ra, filp, true, index, req_count);
}

/*
 * Gives back a page that could not be inserted: private data a file
 * system's readpages attached is invalidated under the page lock.
 */
static void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
	if (PagePrivate(page)) {
		if (!trylock_page(page))
			BUG();
		page->mapping = mapping;
		do_invalidatepage(page, 0, PAGE_CACHE_SIZE);
		page->mapping = nullptr;
		unlock_page(page);
	}
	put_page(page);
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages,
		     int (*filler)(void *, struct page *), void *data)
{
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
			read_cache_pages_invalidate_page(mapping, page);
			continue;
		}
		put_page(page);
		int ret = filler(data, page);
		if (unlikely(ret)) {
			while (!list_empty(pages)) {
				struct page *victim = list_entry(pages->prev, struct page, lru);
				list_del(&victim->lru);
				read_cache_pages_invalidate_page(mapping, victim);
			}
			return ret;
		}
	}
	return 0;
}

long sys_readahead(unsigned int fd, unsigned long, unsigned long off_lo, unsigned long off_hi, size_t count)
{
	const loff_t offset = static_cast<loff_t>((static_cast<unsigned long long>(off_hi) << 32) | off_lo);
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = -EBADF;
	if (f.file->f_mode & FM_READ) {
		struct address_space *mapping = f.file->f_mapping;
		ret = -EINVAL;
		if (mapping && mapping->a_ops) {
			pgoff_t start = static_cast<pgoff_t>(static_cast<unsigned long long>(offset) >> PAGE_CACHE_SHIFT);
			pgoff_t end = static_cast<pgoff_t>(static_cast<unsigned long long>(offset + count - 1) >> PAGE_CACHE_SHIFT);
			ret = force_page_cache_readahead(mapping, f.file, start, end - start + 1);
		}
	}
	fdput(f);
	return ret;
}

} // extern "C"
