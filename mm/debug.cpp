/*
 * The diagnostic dump of a page descriptor: its counts, owner and index,
 * and its flags by name, for the page allocator's bad-page report and
 * the page-table checks.
 */
#include <vexor/mm.h>
#include <vexor/printk.h>

namespace {

struct flag_name {
	unsigned long mask;
	const char *name;
};

constexpr flag_name pageflag_names[] = {
	{ 1UL << 0, "locked" },		{ 1UL << 1, "error" },		{ 1UL << 2, "referenced" },
	{ 1UL << 3, "uptodate" },	{ 1UL << 4, "dirty" },		{ 1UL << 5, "lru" },
	{ 1UL << 6, "active" },		{ 1UL << 7, "slab" },		{ 1UL << 8, "owner_priv_1" },
	{ 1UL << 9, "arch_1" },		{ 1UL << 10, "reserved" },	{ 1UL << 11, "private" },
	{ 1UL << 12, "private_2" },	{ 1UL << 13, "writeback" },	{ 1UL << 14, "compound" },
	{ 1UL << 15, "swapcache" },	{ 1UL << 16, "mappedtodisk" },	{ 1UL << 17, "reclaim" },
	{ 1UL << 18, "swapbacked" },	{ 1UL << 19, "unevictable" },	{ 1UL << 20, "mlocked" },
};

/* Only the low bits are page flags; zone and section sit above them. */
constexpr unsigned long pageflags_mask = (1UL << 21) - 1;

void dump_flags(unsigned long flags)
{
	const char *delim = "";
	printk(KERN_EMERG "flags: %#lx(", flags);
	flags &= pageflags_mask;
	for (const auto &f : pageflag_names) {
		if ((flags & f.mask) != f.mask)
			continue;
		flags &= ~f.mask;
		pr_cont("%s%s", delim, f.name);
		delim = "|";
	}
	if (flags)
		pr_cont("%s%#lx", delim, flags);
	pr_cont(")\n");
}

} // namespace

extern "C" {

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
	printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", page, atomic_read(&page->_count),
	       page_mapcount(page), page->mapping, page->index);
	dump_flags(page->flags);
	if (reason)
		pr_alert("page dumped because: %s\n", reason);
	if (page->flags & badflags) {
		pr_alert("bad because of flags:\n");
		dump_flags(page->flags & badflags);
	}
}

void dump_page(struct page *page, const char *reason)
{
	dump_page_badflags(page, reason, 0);
}

} // extern "C"
