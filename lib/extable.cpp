/*
 * Sorting and searching exception tables: arrays of (faulting instruction,
 * recovery address) entries ordered by instruction address.
 * Relies on sort().
 */
#include <vexor/extable.h>
#include <vexor/sort.h>

namespace {

int cmp_ex(const void *a, const void *b)
{
	const struct extable_entry *x = static_cast<const struct extable_entry *>(a);
	const struct extable_entry *y = static_cast<const struct extable_entry *>(b);
	/* Compare, not subtract: the addresses use all 32 bits. */
	if (x->insn > y->insn)
		return 1;
	if (x->insn < y->insn)
		return -1;
	return 0;
}

} // namespace

extern "C" {

void sort_extable(struct extable_entry *start, struct extable_entry *finish)
{
	sort(start, (size_t)(finish - start), sizeof(struct extable_entry), cmp_ex, nullptr);
}

const struct extable_entry *search_extable(const struct extable_entry *first, const struct extable_entry *last,
					   unsigned long value)
{
	while (first <= last) {
		const struct extable_entry *mid = first + ((last - first) >> 1);
		if (mid->insn < value)
			first = mid + 1;
		else if (mid->insn > value)
			last = mid - 1;
		else
			return mid;
	}
	return nullptr;
}

} // extern "C"
